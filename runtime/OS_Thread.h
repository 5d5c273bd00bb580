#pragma once

// Base of every worker thread. A subclass supplies Run() and its own stop flag;
// its stop operation sets the flag, wakes the thread if it may wait, then Join()s.
class OS_Thread {
public:
    OS_Thread() = default;
    virtual ~OS_Thread();
    OS_Thread(const OS_Thread&) = delete;
    OS_Thread& operator=(const OS_Thread&) = delete;

    // Starts a thread that calls Run(). 0, or -1 when no thread could be made.
    int Start();
    // Waits for the thread to end and releases it; does nothing when none runs.
    static void Join(OS_Thread* t);

    virtual void Run() = 0;

private:
    struct Cell;
    Cell* m_cell = nullptr;
};
