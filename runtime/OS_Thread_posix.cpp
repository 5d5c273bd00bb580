#include "OS_Thread.h"

#include <new>
#include <pthread.h>

struct OS_Thread::Cell {
    pthread_t handle;
};

namespace {
void* ThreadEntry(void* arg)
{
    static_cast<OS_Thread*>(arg)->Run();
    return nullptr;
}
} // namespace

OS_Thread::~OS_Thread()
{
    if (m_cell) {
        pthread_detach(m_cell->handle);
        delete m_cell;
    }
}

int OS_Thread::Start()
{
    m_cell = new (std::nothrow) Cell;
    if (!m_cell)
        return -1;
    if (pthread_create(&m_cell->handle, nullptr, ThreadEntry, this) != 0) {
        delete m_cell;
        m_cell = nullptr;
        return -1;
    }
    return 0;
}

void OS_Thread::Join(OS_Thread* t)
{
    if (!t || !t->m_cell)
        return;
    pthread_join(t->m_cell->handle, nullptr);
    delete t->m_cell;
    t->m_cell = nullptr;
}
