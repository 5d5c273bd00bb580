#pragma once

#include <pulse/pulseaudio.h>

// A connection to the sound server on a main loop of its own that has no
// thread: whoever uses the connection drives the loop, one thread at a time
// (the opener while it connects and sets up, then the capture thread that
// reads the stream). Callbacks run on that thread, inside Iterate and the
// waits, with no lock held. Wakeup is the one call another thread may make.
class PulseContext {
public:
    PulseContext() = default;
    ~PulseContext(); // disconnects
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    // Connects to the server the environment names, never starting one,
    // waiting at most `timeoutMs`. 0, or -1 (everything released).
    int Connect(const char* clientName, int timeoutMs);
    // Releases the context and frees the loop, after the owner's streams are
    // gone and no thread drives the loop any more.
    void Disconnect();

    pa_context* Context() const { return m_context; }
    bool Good() const;
    // Why the last Connect failed, or why the context failed since, in the
    // sound server's words ("Connection refused", "Timeout", …).
    const char* LastError() const;

    // Runs the loop once: waits until something happens (server data, a
    // timer, Wakeup) and dispatches it. 0, or -1 when the loop can no longer run.
    int Iterate();
    // From any thread: makes a waiting Iterate return.
    void Wakeup();

    // Drives the loop until `done(arg)` holds, the context fails or
    // `timeoutMs` passes. true when `done` held.
    bool WaitUntil(bool (*done)(void*), void* arg, int timeoutMs);
    // Drives the loop until `op` finishes and releases it. true when it
    // finished in time (its callbacks have then run).
    bool WaitOperation(pa_operation* op, int timeoutMs);

private:
    static void OnDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* expired);

    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    int m_error = 0; // a PA_ERR_ code kept past the context
};
