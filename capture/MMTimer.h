#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// Receives the ticks of an MMTimer, on the timer's own thread.
class MMTimerCallback {
public:
    virtual int OnTimer(int32_t arg) = 0;

protected:
    ~MMTimerCallback() = default;
};

// A timer that calls its callback every period on one thread of its own. Ticks
// never overlap; after a slow tick the timer does not try to catch up.
class MMTimer {
public:
    MMTimer() = default;
    ~MMTimer();
    MMTimer(const MMTimer&) = delete;
    MMTimer& operator=(const MMTimer&) = delete;

    // Stops a running timer first. `periodic` 0 fires once. -1 (with
    // "Failed to create timer." on standard output) when the period is 0 or no
    // timer could be made.
    int Start(int periodic, unsigned periodMs, MMTimerCallback* callback);
    // Returns once the timer thread has acknowledged the request, within about
    // one period plus 10 ms; after it no further tick comes. Does nothing when
    // no timer runs. Must not be called from the callback.
    void Stop();

    enum { kRunning = 0, kStopRequested = 1, kStopAcknowledged = 2 };

private:
    struct Cell;
    struct CellFree {
        void operator()(Cell* cell) const;
    };

    // Called on the timer thread at each deadline; false ends the thread.
    bool Tick();

    MMTimerCallback* m_callback = nullptr;
    std::atomic<int32_t> m_state{kRunning};
    std::unique_ptr<Cell, CellFree> m_id; // the timer thread; null when no timer exists
};
