#include "OS_Time.h"

#include <windows.h>

void OS_Sleep(unsigned milliseconds)
{
    Sleep(milliseconds);
}

void OS_SleepSeconds(unsigned seconds)
{
    OS_Sleep(seconds * 1000u);
}

int OS_GetTimeOfDay(OS_TimeVal* tv)
{
    if (!tv)
        return -1;
    // 100 ns units since 1601-01-01 UTC.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    constexpr unsigned long long kTicksTo1970 = 116444736000000000ULL;
    const unsigned long long ms = (ticks.QuadPart - kTicksTo1970) / 10000ULL;
    tv->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(ms / 1000ULL));
    tv->tv_usec = static_cast<int32_t>(ms % 1000ULL) * 1000;
    return 0;
}

int64_t OS_NowMs()
{
    OS_TimeVal tv;
    OS_GetTimeOfDay(&tv);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t OS_MonotonicUs()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart) : 0;
    }();
    LARGE_INTEGER counter;
    if (frequency == 0 || !QueryPerformanceCounter(&counter))
        return static_cast<int64_t>(GetTickCount64()) * 1000;
    const int64_t c = counter.QuadPart;
    return c / frequency * 1000000 + c % frequency * 1000000 / frequency;
}
