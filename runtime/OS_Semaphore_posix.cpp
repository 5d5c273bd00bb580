#include "OS_Semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct OS_Semaphore::Cell {
    std::mutex lock;
    std::condition_variable available;
    int count = 0;
};

OS_Semaphore::~OS_Semaphore()
{
    delete m_cell;
}

int OS_Semaphore::Create(int initialCount)
{
    if (m_cell || initialCount < 0 || initialCount > kMaxCount)
        return m_cell ? 0 : -1;
    m_cell = new (std::nothrow) Cell;
    if (!m_cell)
        return -1;
    m_cell->count = initialCount;
    return 0;
}

int OS_Semaphore::Wait()
{
    if (!m_cell)
        return -1;
    std::unique_lock<std::mutex> guard(m_cell->lock);
    m_cell->available.wait(guard, [this] { return m_cell->count > 0; });
    --m_cell->count;
    return 0;
}

int OS_Semaphore::TimedWait(unsigned milliseconds)
{
    if (!m_cell)
        return -1;
    std::unique_lock<std::mutex> guard(m_cell->lock);
    if (!m_cell->available.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                    [this] { return m_cell->count > 0; }))
        return -1;
    --m_cell->count;
    return 0;
}

void OS_Semaphore::Post()
{
    if (!m_cell)
        return;
    {
        std::lock_guard<std::mutex> guard(m_cell->lock);
        if (m_cell->count >= kMaxCount)
            return;
        ++m_cell->count;
    }
    m_cell->available.notify_one();
}
