#pragma once

#include <cstdint>

// Local wall-clock time to the millisecond.
struct OS_TimeVal {
    int32_t tv_sec;  // seconds since 1970-01-01 00:00 UTC (low 32 bits)
    int32_t tv_usec; // microseconds within the second, a multiple of 1000
};

void OS_Sleep(unsigned milliseconds);
void OS_SleepSeconds(unsigned seconds);
int OS_GetTimeOfDay(OS_TimeVal* tv);
// Milliseconds since 1970, from the same reading as OS_GetTimeOfDay.
int64_t OS_NowMs();
// Microseconds on a clock that only ever moves forward at a steady rate and
// is never set (not the wall clock): for measuring intervals. Its origin is
// arbitrary but fixed for the life of the machine's session.
int64_t OS_MonotonicUs();
