#include "PulseContext_pulse.h"

#include <pulse/rtclock.h>

PulseContext::~PulseContext()
{
    Disconnect();
}

void PulseContext::OnState(pa_context*, void* self)
{
    static_cast<PulseContext*>(self)->Signal();
}

void PulseContext::OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* deadline)
{
    Deadline* d = static_cast<Deadline*>(deadline);
    d->expired = true;
    pa_threaded_mainloop_signal(d->loop, 0);
}

bool PulseContext::Good() const
{
    return m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
}

int PulseContext::Connect(const char* clientName, int timeoutMs)
{
    Disconnect();
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return -1;
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), clientName);
    if (!m_context) {
        Disconnect();
        return -1;
    }
    pa_context_set_state_callback(m_context, OnState, this);
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        Disconnect();
        return -1;
    }
    Lock();
    bool ready = false;
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        ready = WaitUntil(
            [](void* c) {
                const pa_context_state_t s = pa_context_get_state(static_cast<pa_context*>(c));
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            },
            m_context, timeoutMs);
        ready = ready && pa_context_get_state(m_context) == PA_CONTEXT_READY;
    }
    Unlock();
    if (!ready) {
        Disconnect();
        return -1;
    }
    return 0;
}

void PulseContext::Disconnect()
{
    if (m_context) {
        if (m_loop)
            Lock();
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
        if (m_loop)
            Unlock();
    }
    if (m_loop) {
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

bool PulseContext::WaitUntil(bool (*done)(void*), void* arg, int timeoutMs)
{
    Deadline deadline{m_loop, false};
    pa_time_event* timer =
        pa_context_rttime_new(m_context, pa_rtclock_now() + pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC, OnDeadline,
                              &deadline);
    bool ok = false;
    for (;;) {
        if (done(arg)) {
            ok = true;
            break;
        }
        if (deadline.expired || !timer || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
            break;
        pa_threaded_mainloop_wait(m_loop);
    }
    if (timer)
        pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
    return ok;
}

bool PulseContext::WaitOperation(pa_operation* op, int timeoutMs)
{
    if (!op)
        return false;
    // An operation is marked done only after its last callback returned, so
    // the callbacks' own signal comes too early: its state change wakes us.
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        m_loop);
    const bool ok = WaitUntil(
        [](void* o) { return pa_operation_get_state(static_cast<pa_operation*>(o)) != PA_OPERATION_RUNNING; }, op,
        timeoutMs);
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return ok;
}
