#pragma once

#include <cstdint>

// Millisecond stop-watch with a base added to every reading.
class OS_StopWatch {
public:
    void Start(int64_t baseMs);
    // 0 before Start; otherwise the milliseconds since Start plus the base.
    int64_t Elapsed() const;

private:
    int64_t m_start = 0;
    int64_t m_base = 0;
};
