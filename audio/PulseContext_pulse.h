#pragma once

#include <pulse/pulseaudio.h>

// A connection to the sound server on a threaded main loop of its own.
// Every call on the context or its streams, and every wait, happens with the
// main loop's lock held (Lock/Unlock); callbacks run on the main loop's thread
// with the lock held and wake waiters with Signal().
class PulseContext {
public:
    PulseContext() = default;
    ~PulseContext(); // disconnects
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    // Connects to the server the environment names, never starting one,
    // waiting at most `timeoutMs`. 0, or -1 (everything released).
    int Connect(const char* clientName, int timeoutMs);
    // Releases the context and stops and frees the main loop. Must be called
    // without the lock, after the owner's streams are gone.
    void Disconnect();

    pa_context* Context() const { return m_context; }
    pa_threaded_mainloop* Loop() const { return m_loop; }
    void Lock() { pa_threaded_mainloop_lock(m_loop); }
    void Unlock() { pa_threaded_mainloop_unlock(m_loop); }
    void Signal() { pa_threaded_mainloop_signal(m_loop, 0); }
    bool Good() const;

    // With the lock held: waits until `done(arg)` holds, the context fails or
    // `timeoutMs` passes. true when `done` held.
    bool WaitUntil(bool (*done)(void*), void* arg, int timeoutMs);
    // With the lock held: waits for `op` to finish and releases it. true when
    // it finished in time (its callback has then run).
    bool WaitOperation(pa_operation* op, int timeoutMs);

private:
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool expired;
    };
    static void OnState(pa_context* c, void* self);
    static void OnDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* deadline);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};
