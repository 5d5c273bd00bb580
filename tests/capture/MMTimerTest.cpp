#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MMTimer.h"

namespace {
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Records when each tick starts; can make one tick slow.
class Recorder : public MMTimerCallback {
public:
    int OnTimer(int32_t arg) override
    {
        int inFlight = ++m_inFlight;
        if (inFlight > m_maxInFlight)
            m_maxInFlight = inFlight;
        size_t n;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ticks.push_back(Clock::now());
            n = m_ticks.size();
        }
        m_args += arg;
        if (n == m_slowTick)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_slowMs));
        --m_inFlight;
        return 0;
    }
    std::vector<Clock::time_point> Ticks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks;
    }
    size_t Count() { return Ticks().size(); }
    bool WaitFor(size_t n, int timeoutMs = 5000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Count() < n && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Count() >= n;
    }

    size_t m_slowTick = 0; // 1-based tick that sleeps m_slowMs
    int m_slowMs = 0;
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_maxInFlight{0};
    std::atomic<int> m_args{0};

private:
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_ticks;
};
} // namespace

TEST(MMTimerTest, TicksAtTheFramePeriod)
{
    for (int fps : {25, 30}) {
        SCOPED_TRACE(fps);
        const unsigned period = 1000 / fps;
        Recorder rec;
        MMTimer timer;
        auto t0 = Clock::now();
        ASSERT_EQ(timer.Start(1, period, &rec), 0);
        ASSERT_TRUE(rec.WaitFor(16));
        timer.Stop();
        std::vector<Clock::time_point> t = rec.Ticks();
        // Never early, and on average on the period (a lost tick would add a whole period).
        EXPECT_GE(MsSince(t0, t[0]), period - 1.0);
        double mean = MsSince(t[0], t[15]) / 15;
        EXPECT_GE(mean, period - 1.0);
        EXPECT_LE(mean, period * 1.2);
        EXPECT_EQ(rec.m_args, 0);
    }
}

TEST(MMTimerTest, StopIsPromptFinalAndIdempotent)
{
    Recorder rec;
    MMTimer timer;
    timer.Stop(); // no timer yet: nothing happens
    ASSERT_EQ(timer.Start(1, 200, &rec), 0);
    ASSERT_TRUE(rec.WaitFor(1));
    auto t0 = Clock::now();
    timer.Stop();
    EXPECT_LE(MsSince(t0, Clock::now()), 200 + 10 + 150);
    size_t n = rec.Count();
    t0 = Clock::now();
    timer.Stop();
    EXPECT_LE(MsSince(t0, Clock::now()), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_EQ(rec.Count(), n);
}

TEST(MMTimerTest, StartOnARunningTimerReplacesIt)
{
    Recorder first;
    Recorder second;
    MMTimer timer;
    ASSERT_EQ(timer.Start(1, 10, &first), 0);
    ASSERT_TRUE(first.WaitFor(2));
    ASSERT_EQ(timer.Start(1, 10, &second), 0);
    size_t n = first.Count();
    ASSERT_TRUE(second.WaitFor(5));
    EXPECT_EQ(first.Count(), n);
    // The destructor stops the timer.
}

TEST(MMTimerTest, SlowTickNeitherOverlapsNorCatchesUp)
{
    Recorder rec;
    rec.m_slowTick = 2;
    rec.m_slowMs = 200;
    MMTimer timer;
    ASSERT_EQ(timer.Start(1, 10, &rec), 0);
    ASSERT_TRUE(rec.WaitFor(10));
    timer.Stop();
    EXPECT_EQ(rec.m_maxInFlight, 1);
    std::vector<Clock::time_point> t = rec.Ticks();
    // The slow tick overran about 20 deadlines; they are lost, not fired in a burst.
    auto slowEnd = t[1] + std::chrono::milliseconds(200);
    int soon = 0;
    for (size_t i = 2; i < t.size(); i++) {
        EXPECT_GE(t[i], slowEnd);
        if (t[i] < slowEnd + std::chrono::milliseconds(25))
            soon++;
    }
    EXPECT_LE(soon, 4);
}

TEST(MMTimerTest, OneShotAndBadPeriod)
{
    Recorder rec;
    MMTimer timer;
    EXPECT_EQ(timer.Start(1, 0, &rec), -1);
    timer.Stop();

    ASSERT_EQ(timer.Start(0, 20, &rec), 0);
    ASSERT_TRUE(rec.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(rec.Count(), 1u);
    auto t0 = Clock::now();
    timer.Stop(); // a fired one-shot timer still stops
    EXPECT_LE(MsSince(t0, Clock::now()), 200);
}
