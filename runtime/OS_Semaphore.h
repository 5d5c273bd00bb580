#pragma once

// Counting semaphore whose count never exceeds OS_Semaphore::kMaxCount.
class OS_Semaphore {
public:
    static constexpr int kMaxCount = 5000;

    OS_Semaphore() = default;
    ~OS_Semaphore();
    OS_Semaphore(const OS_Semaphore&) = delete;
    OS_Semaphore& operator=(const OS_Semaphore&) = delete;

    int Create(int initialCount);
    int Wait();
    // 0 when a unit was taken within the time, -1 on time-out or without a semaphore.
    int TimedWait(unsigned milliseconds);
    // A post past the maximum count is ignored.
    void Post();

private:
    struct Cell;
    Cell* m_cell = nullptr;
};
