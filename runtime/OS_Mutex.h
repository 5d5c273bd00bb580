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
