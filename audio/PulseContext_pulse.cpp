#include "PulseContext_pulse.h"

#include <pulse/rtclock.h>

PulseContext::~PulseContext()
{
    Disconnect();
}

void PulseContext::OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* expired)
{
    *static_cast<bool*>(expired) = true;
}

bool PulseContext::Good() const
{
    return m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
}

const char* PulseContext::LastError() const
{
    const int error = m_context ? pa_context_errno(m_context) : m_error;
    return pa_strerror(error != 0 ? error : m_error);
}

int PulseContext::Connect(const char* clientName, int timeoutMs)
{
    Disconnect();
    m_error = PA_ERR_INTERNAL;
    m_loop = pa_mainloop_new();
    if (!m_loop)
        return -1;
    m_context = pa_context_new(pa_mainloop_get_api(m_loop), clientName);
    if (!m_context) {
        Disconnect();
        return -1;
    }
    m_error = 0;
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
    if (!ready) {
        const int error = pa_context_errno(m_context);
        Disconnect();
        m_error = error != 0 ? error : PA_ERR_TIMEOUT;
        return -1;
    }
    return 0;
}

void PulseContext::Disconnect()
{
    if (m_context) {
        m_error = pa_context_errno(m_context);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    if (m_loop) {
        pa_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

int PulseContext::Iterate()
{
    if (!m_loop)
        return -1;
    return pa_mainloop_iterate(m_loop, 1, nullptr) < 0 ? -1 : 0;
}

void PulseContext::Wakeup()
{
    if (m_loop)
        pa_mainloop_wakeup(m_loop);
}

bool PulseContext::WaitUntil(bool (*done)(void*), void* arg, int timeoutMs)
{
    if (!m_loop || !m_context)
        return false;
    bool expired = false;
    pa_mainloop_api* api = pa_mainloop_get_api(m_loop);
    pa_time_event* timer = pa_context_rttime_new(
        m_context, pa_rtclock_now() + pa_usec_t(timeoutMs) * PA_USEC_PER_MSEC, OnDeadline, &expired);
    bool ok = false;
    for (;;) {
        if (done(arg)) {
            ok = true;
            break;
        }
        if (expired || !timer || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || Iterate() != 0)
            break;
    }
    if (timer)
        api->time_free(timer);
    return ok;
}

bool PulseContext::WaitOperation(pa_operation* op, int timeoutMs)
{
    if (!op)
        return false;
    const bool ok = WaitUntil(
        [](void* o) { return pa_operation_get_state(static_cast<pa_operation*>(o)) != PA_OPERATION_RUNNING; }, op,
        timeoutMs);
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}
