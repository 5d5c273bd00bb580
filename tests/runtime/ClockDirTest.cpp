#include <climits>
#include <cstdlib>
#include <string>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OS_Dir.h"
#include "OS_StopWatch.h"
#include "OS_Time.h"

namespace {

TEST(OS_Time, TimeValIsWholeMillisecondsOfNow)
{
    for (int i = 0; i < 200; ++i) {
        OS_TimeVal tv;
        ASSERT_EQ(0, OS_GetTimeOfDay(&tv));
        EXPECT_EQ(0, tv.tv_usec % 1000);
        EXPECT_GE(tv.tv_usec, 0);
        EXPECT_LT(tv.tv_usec, 1000000);
        EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(time(nullptr)), 1.0);
    }
    const int64_t a = OS_NowMs();
    OS_Sleep(20);
    const int64_t b = OS_NowMs();
    EXPECT_GE(b - a, 19);
    EXPECT_LT(b - a, 500);
}

TEST(OS_StopWatch, ZeroBeforeStartThenCountsFromBase)
{
    OS_StopWatch w;
    EXPECT_EQ(0, w.Elapsed());
    w.Start(1000);
    const int64_t first = w.Elapsed();
    EXPECT_GE(first, 1000);
    EXPECT_LT(first, 1050);
    OS_Sleep(30);
    EXPECT_GE(w.Elapsed(), 1029);
    w.Start(0);
    EXPECT_LT(w.Elapsed(), 50);
}

// The stop-watch must read the monotonic clock, not the wall clock, so that a
// clock step during a recording never moves its time line.
TEST(OS_StopWatch, ReadsTheMonotonicClock)
{
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t expected = static_cast<int64_t>(mono.tv_sec) * 1000000 + mono.tv_nsec / 1000;
    const int64_t ours = OS_MonotonicUs();
    EXPECT_GE(ours, expected);
    EXPECT_LT(ours - expected, 50000);

    OS_StopWatch w;
    EXPECT_EQ(0, w.ElapsedAtUs(ours));
    w.Start(2000);
    const int64_t start = OS_MonotonicUs();
    // An instant given on the monotonic clock maps onto the watch's line.
    EXPECT_NEAR(2000000.0 + 250000.0, static_cast<double>(w.ElapsedAtUs(start + 250000)), 5000.0);
    EXPECT_NEAR(static_cast<double>(w.ElapsedUs()) / 1000.0, static_cast<double>(w.Elapsed()), 2.0);
}

TEST(OS_Dir, DirOfPathFollowsTheSeparatorChoice)
{
    struct Case {
        const char* path;
        bool backslashes;
        const char* dir;
    } cases[] = {
        {"D:\\Tools\\app.exe", true, "D:\\Tools\\"},
        {"D:\\Tools\\app.exe", false, "D:/Tools/"},
        {"D:/Tools/app.exe", true, "D:\\Tools\\"},
        {"/opt/q/bin/Quorvix", false, "/opt/q/bin/"},
        {"app.exe", true, ""},
        {"", false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.dir, OS_DirOfPath(c.path, c.backslashes)) << c.path;
}

TEST(OS_Dir, ModuleDirIsCachedAndUsesSlash)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string expected(exe);
    expected.erase(expected.rfind('/') + 1);

    const std::string& first = OS_GetModuleDir(true);
    EXPECT_EQ(expected, first);
    const std::string& second = OS_GetModuleDir(false);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(expected, second);

    char before[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(before, sizeof(before)));
    ASSERT_EQ(0, OS_SetCurrentDir("/"));
    EXPECT_EQ(-1, OS_SetCurrentDir("/no/such/folder/here"));
    ASSERT_EQ(0, OS_SetCurrentDir(before));
}

} // namespace
