#include "OS_Thread.h"

#include <new>
#include <process.h>
#include <windows.h>

struct OS_Thread::Cell {
    HANDLE handle;
};

namespace {
unsigned __stdcall ThreadEntry(void* arg)
{
    static_cast<OS_Thread*>(arg)->Run();
    return 0;
}
} // namespace

OS_Thread::~OS_Thread()
{
    if (m_cell) {
        CloseHandle(m_cell->handle);
        delete m_cell;
    }
}

int OS_Thread::Start()
{
    m_cell = new (std::nothrow) Cell;
    if (!m_cell)
        return -1;
    const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadEntry, this, 0, nullptr);
    if (handle == 0) {
        delete m_cell;
        m_cell = nullptr;
        return -1;
    }
    m_cell->handle = reinterpret_cast<HANDLE>(handle);
    return 0;
}

void OS_Thread::Join(OS_Thread* t)
{
    if (!t || !t->m_cell)
        return;
    WaitForSingleObject(t->m_cell->handle, INFINITE);
    CloseHandle(t->m_cell->handle);
    delete t->m_cell;
    t->m_cell = nullptr;
}
