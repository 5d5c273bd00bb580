#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "OS_Mutex.h"
#include "OS_Semaphore.h"
#include "OS_Thread.h"

namespace {

using Clock = std::chrono::steady_clock;

class FnThread : public OS_Thread {
public:
    explicit FnThread(std::function<void()> fn) : m_fn(std::move(fn)) {}
    void Run() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

TEST(OS_Thread, RunsBodyAndJoinsTwice)
{
    std::atomic<int> ran{0};
    FnThread t([&] { ran++; });
    ASSERT_EQ(0, t.Start());
    OS_Thread::Join(&t);
    EXPECT_EQ(1, ran.load());
    OS_Thread::Join(&t); // second join returns at once
    OS_Thread::Join(nullptr);
    // The object can run again after a join.
    ASSERT_EQ(0, t.Start());
    OS_Thread::Join(&t);
    EXPECT_EQ(2, ran.load());
}

TEST(OS_Thread, JoinOnIdleReturns)
{
    FnThread t([] {});
    OS_Thread::Join(&t);
}

TEST(OS_Mutex, EmptyObjectFailsWithoutBlocking)
{
    OS_Mutex m;
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, m.Lock());
    EXPECT_EQ(-1, m.TryLock());
    m.Unlock();
    EXPECT_LT(MsSince(t0), 50.0);
}

TEST(OS_Mutex, ReentrantAndTryLockFromOtherThread)
{
    OS_Mutex m;
    ASSERT_EQ(0, m.Create());
    ASSERT_EQ(0, m.Lock());
    ASSERT_EQ(0, m.Lock()); // same thread again

    int other = 0;
    double waited = 0;
    auto tryFromOther = [&] {
        FnThread t([&] {
            const auto t0 = Clock::now();
            other = m.TryLock();
            waited = MsSince(t0);
            if (other == 0)
                m.Unlock();
        });
        t.Start();
        OS_Thread::Join(&t);
    };

    tryFromOther();
    EXPECT_EQ(-1, other);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 100.0);

    m.Unlock();
    tryFromOther(); // still held once
    EXPECT_EQ(-1, other);

    m.Unlock();
    tryFromOther();
    EXPECT_EQ(0, other);
}

TEST(OS_Mutex, UnlockFromNonOwnerHasNoEffect)
{
    OS_Mutex m;
    ASSERT_EQ(0, m.Create());
    ASSERT_EQ(0, m.Lock());
    FnThread stray([&] { m.Unlock(); });
    stray.Start();
    OS_Thread::Join(&stray);
    int other = 0;
    FnThread t([&] { other = m.TryLock(); });
    t.Start();
    OS_Thread::Join(&t);
    EXPECT_EQ(-1, other);
    m.Unlock();
}

TEST(OS_Semaphore, CountsWaitsAndTimesOut)
{
    OS_Semaphore empty;
    EXPECT_EQ(-1, empty.Wait());
    EXPECT_EQ(-1, empty.TimedWait(10));
    empty.Post();

    OS_Semaphore s;
    ASSERT_EQ(0, s.Create(1));
    EXPECT_EQ(0, s.Wait());
    auto t0 = Clock::now();
    EXPECT_EQ(-1, s.TimedWait(30));
    EXPECT_GE(MsSince(t0), 29.0);

    FnThread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.Post();
    });
    poster.Start();
    EXPECT_EQ(0, s.TimedWait(2000));
    OS_Thread::Join(&poster);
}

TEST(OS_Semaphore, CountStopsAtMaximum)
{
    OS_Semaphore s;
    ASSERT_EQ(0, s.Create(OS_Semaphore::kMaxCount - 1));
    s.Post();
    s.Post(); // refused
    for (int i = 0; i < OS_Semaphore::kMaxCount; ++i)
        ASSERT_EQ(0, s.TimedWait(0)) << i;
    EXPECT_EQ(-1, s.TimedWait(0));
    OS_Semaphore tooMany;
    EXPECT_EQ(-1, tooMany.Create(OS_Semaphore::kMaxCount + 1));
    EXPECT_EQ(-1, tooMany.Wait());
}

} // namespace
