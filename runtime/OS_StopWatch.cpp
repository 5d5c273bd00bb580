#include "OS_StopWatch.h"

#include "OS_Time.h"

void OS_StopWatch::Start(int64_t baseMs)
{
    m_baseMs = baseMs;
    m_startUs = OS_MonotonicUs();
    m_started = true;
}

int64_t OS_StopWatch::Elapsed() const
{
    return ElapsedUs() / 1000;
}

int64_t OS_StopWatch::ElapsedUs() const
{
    return ElapsedAtUs(OS_MonotonicUs());
}

int64_t OS_StopWatch::ElapsedAtUs(int64_t monotonicUs) const
{
    if (!m_started)
        return 0;
    return monotonicUs - m_startUs + m_baseMs * 1000;
}
