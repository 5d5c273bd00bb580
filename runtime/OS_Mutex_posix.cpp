#include "OS_Mutex.h"

#include <atomic>
#include <new>
#include <pthread.h>
#include <time.h>

namespace {
// One per living thread: its address names the thread that holds a lock.
thread_local char t_self;
} // namespace

// The holder is kept beside the system lock, so that Unlock from another
// thread returns without calling into it: unlocking a mutex one does not hold
// is an error (EPERM for a recursive one), and thread checkers report it.
struct OS_Mutex::Cell {
    pthread_mutex_t handle;
    std::atomic<const char*> owner{nullptr}; // written only by the holder
    int depth = 0;                           // the holder's only
};

OS_Mutex::~OS_Mutex()
{
    if (m_cell) {
        pthread_mutex_destroy(&m_cell->handle);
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
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        // A recursive mutex also checks the owner, so a stray Unlock fails harmlessly.
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0)
            rc = pthread_mutex_init(&cell->handle, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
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
    pthread_mutex_lock(&m_cell->handle);
    if (m_cell->depth++ == 0)
        m_cell->owner.store(&t_self, std::memory_order_relaxed);
    return 0;
}

int OS_Mutex::TryLock()
{
    if (!m_cell)
        return -1;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    if (pthread_mutex_timedlock(&m_cell->handle, &deadline) != 0)
        return -1;
    if (m_cell->depth++ == 0)
        m_cell->owner.store(&t_self, std::memory_order_relaxed);
    return 0;
}

void OS_Mutex::Unlock()
{
    // Only the holder stores its own name, so no other thread finds its name here.
    if (!m_cell || m_cell->owner.load(std::memory_order_relaxed) != &t_self)
        return;
    if (--m_cell->depth == 0)
        m_cell->owner.store(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&m_cell->handle);
}

