#include "OS_StopWatch.h"

#include "OS_Time.h"

void OS_StopWatch::Start(int64_t baseMs)
{
    m_base = baseMs;
    m_start = OS_NowMs();
}

int64_t OS_StopWatch::Elapsed() const
{
    if (m_start == 0)
        return 0;
    return OS_NowMs() - m_start + m_base;
}
