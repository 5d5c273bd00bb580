#include "OS_Mutex.h"

#include <new>
#include <pthread.h>
#include <time.h>

struct OS_Mutex::Cell {
    pthread_mutex_t handle;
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
    return pthread_mutex_timedlock(&m_cell->handle, &deadline) == 0 ? 0 : -1;
}

void OS_Mutex::Unlock()
{
    if (m_cell)
        pthread_mutex_unlock(&m_cell->handle);
}
