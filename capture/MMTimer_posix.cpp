/*
 * Runs the timer on one POSIX thread that sleeps until absolute monotonic deadlines and ticks
 * after each. Start makes the cell and its thread; Stop and the thread then meet through m_state,
 * where a request is followed by an acknowledgement. A running thread uses its cell to the end, so
 * the cell is freed only after the join.
 */
#include "MMTimer.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <pthread.h>
#include <time.h>

#include "OS_Time.h"

struct MMTimer::Cell {
    MMTimer* timer;
    pthread_t thread;
    int64_t periodNs;
    bool periodic;

    static void* Entry(void* arg);
    void Loop();
};

void MMTimer::CellFree::operator()(Cell* cell) const
{
    delete cell;
}

namespace {
constexpr int64_t kNsPerSec = 1000000000;

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

void SleepUntil(int64_t deadlineNs)
{
    timespec ts;
    ts.tv_sec = time_t(deadlineNs / kNsPerSec);
    ts.tv_nsec = long(deadlineNs % kNsPerSec);
    // The deadline is absolute, so a sleep broken by a signal resumes with the same value and does
    // not grow longer.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
} // namespace

void* MMTimer::Cell::Entry(void* arg)
{
    static_cast<Cell*>(arg)->Loop();
    return nullptr;
}

void MMTimer::Cell::Loop()
{
    int64_t deadline = NowNs() + periodNs;
    bool fired = false;
    for (;;) {
        SleepUntil(deadline);
        if (fired) {
            // A one-shot timer that has fired only answers the stop request.
            if (timer->m_state.load() == kStopRequested) {
                timer->m_state.store(kStopAcknowledged);
                return;
            }
        } else if (!timer->Tick()) {
            return;
        }
        if (!periodic)
            fired = true;
        // The next deadline on the original grid that still lies ahead: a slow
        // tick loses the deadlines it overran instead of causing a burst.
        deadline += periodNs;
        // With a period of 10 ms, a deadline of 20 and now at 47, (27 / 10 + 1) * 10 adds 30 and
        // the next tick comes at 50.
        int64_t now = NowNs();
        if (deadline <= now)
            deadline += ((now - deadline) / periodNs + 1) * periodNs;
    }
}

int MMTimer::Start(int periodic, unsigned periodMs, MMTimerCallback* callback)
{
    Stop();
    m_callback = callback;
    // Must come before the thread exists: its first tick reads the state, which an earlier Stop
    // left acknowledged.
    m_state.store(kRunning);
    std::unique_ptr<Cell, CellFree> cell(periodMs > 0 ? new (std::nothrow) Cell : nullptr);
    if (cell) {
        cell->timer = this;
        cell->periodNs = int64_t(periodMs) * 1000000;
        cell->periodic = periodic != 0;
        if (pthread_create(&cell->thread, nullptr, Cell::Entry, cell.get()) != 0)
            cell.reset();
    }
    if (!cell) {
        printf("Failed to create timer.\n");
        fflush(stdout);
        return -1;
    }
    m_id = std::move(cell);
    return 0;
}

void MMTimer::Stop()
{
    if (!m_id)
        return;
    m_state.store(kStopRequested);
    while (m_state.load() != kStopAcknowledged)
        OS_Sleep(10);
    // The acknowledgement is stored shortly before the thread returns, so the join is still needed
    // before the cell goes.
    pthread_join(m_id->thread, nullptr);
    m_id.reset();
}
