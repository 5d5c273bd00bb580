#include "OS_Semaphore.h"

#include <new>
#include <windows.h>

struct OS_Semaphore::Cell {
    HANDLE handle;
};

OS_Semaphore::~OS_Semaphore()
{
    if (m_cell) {
        CloseHandle(m_cell->handle);
        delete m_cell;
    }
}

int OS_Semaphore::Create(int initialCount)
{
    if (m_cell)
        return 0;
    Cell* cell = new (std::nothrow) Cell;
    if (!cell)
        return -1;
    // The system refuses a negative count or one above the maximum.
    cell->handle = CreateSemaphoreA(nullptr, initialCount, kMaxCount, nullptr);
    if (!cell->handle) {
        delete cell;
        return -1;
    }
    m_cell = cell;
    return 0;
}

int OS_Semaphore::Wait()
{
    if (!m_cell)
        return -1;
    return WaitForSingleObject(m_cell->handle, INFINITE) == WAIT_OBJECT_0 ? 0 : -1;
}

int OS_Semaphore::TimedWait(unsigned milliseconds)
{
    if (!m_cell)
        return -1;
    return WaitForSingleObject(m_cell->handle, milliseconds) == WAIT_OBJECT_0 ? 0 : -1;
}

void OS_Semaphore::Post()
{
    if (m_cell)
        ReleaseSemaphore(m_cell->handle, 1, nullptr); // refused past the maximum
}
