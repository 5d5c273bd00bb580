#include "OS_Time.h"

#include <cerrno>
#include <time.h>

void OS_Sleep(unsigned milliseconds)
{
    timespec left;
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void OS_SleepSeconds(unsigned seconds)
{
    OS_Sleep(seconds * 1000u);
}

int OS_GetTimeOfDay(OS_TimeVal* tv)
{
    if (!tv)
        return -1;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec));
    tv->tv_usec = static_cast<int32_t>(now.tv_nsec / 1000000) * 1000;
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
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
