#pragma once

#include <cstdint>

// Millisecond stop-watch with a base added to every reading. It runs on the
// monotonic clock, so setting the system's time never moves its readings.
class OS_StopWatch {
public:
    void Start(int64_t baseMs);
    // 0 before Start; otherwise the milliseconds since Start plus the base.
    int64_t Elapsed() const;
    // The same reading in microseconds (base included).
    int64_t ElapsedUs() const;
    // The reading the stop-watch had, or will have, at the monotonic instant
    // `monotonicUs` (a value of OS_MonotonicUs), in microseconds with the
    // base; 0 before Start.
    int64_t ElapsedAtUs(int64_t monotonicUs) const;
    // The monotonic instant (OS_MonotonicUs) of Start; 0 before it.
    int64_t StartedAtUs() const { return m_started ? m_startUs : 0; }

private:
    bool m_started = false;
    int64_t m_startUs = 0;
    int64_t m_baseMs = 0;
};
