#pragma once

// Re-entrant lock. Nothing exists until Create(); without it every operation
// fails at once (-1) or does nothing.
class OS_Mutex {
public:
    OS_Mutex() = default;
    ~OS_Mutex();
    OS_Mutex(const OS_Mutex&) = delete;
    OS_Mutex& operator=(const OS_Mutex&) = delete;

    int Create();
    int Lock();
    // Waits at most 1 ms. 0 when obtained, -1 otherwise.
    int TryLock();
    // Has no effect from a thread that does not hold the lock.
    void Unlock();

private:
    struct Cell;
    Cell* m_cell = nullptr;
};

// Holds a lock for the scope it is declared in: taken on construction, given
// back on every way out. A lock that was never created is not taken
// (Locked() is false then), as OS_Mutex::Lock fails at once for it.
class OS_MutexLock {
public:
    explicit OS_MutexLock(OS_Mutex& mutex)
        : m_mutex(mutex)
        , m_locked(mutex.Lock() == 0)
    {
    }
    ~OS_MutexLock()
    {
        if (m_locked)
            m_mutex.Unlock();
    }
    OS_MutexLock(const OS_MutexLock&) = delete;
    OS_MutexLock& operator=(const OS_MutexLock&) = delete;

    bool Locked() const { return m_locked; }

private:
    OS_Mutex& m_mutex;
    bool m_locked;
};
