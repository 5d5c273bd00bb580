#include "OS_Mutex.h"

#include <new>
#include <windows.h>

// A Windows mutex is re-entrant for its owner, and ReleaseMutex from another
// thread fails without effect.
struct OS_Mutex::Cell {
    HANDLE handle;
};

OS_Mutex::~OS_Mutex()
{
    if (m_cell) {
        CloseHandle(m_cell->handle);
        delete m_cell;
    }
}

int OS_Mutex::Create()
{
    if (m_cell)
        return 0;
    Cell* cell = new (std::nothrow) Cell;
    if (!cell)
        return -1;
    cell->handle = CreateMutexA(nullptr, FALSE, nullptr);
    if (!cell->handle) {
        delete cell;
        return -1;
    }
    m_cell = cell;
    return 0;
}

int OS_Mutex::Lock()
{
    if (!m_cell)
        return -1;
    WaitForSingleObject(m_cell->handle, INFINITE);
    return 0;
}

int OS_Mutex::TryLock()
{
    if (!m_cell)
        return -1;
    const DWORD rc = WaitForSingleObject(m_cell->handle, 1);
    return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 0 : -1;
}

void OS_Mutex::Unlock()
{
    if (m_cell)
        ReleaseMutex(m_cell->handle);
}
