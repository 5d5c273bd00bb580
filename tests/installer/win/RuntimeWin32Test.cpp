#include <string>
#include <windows.h>

#include <gtest/gtest.h>

#include "OS_Dir.h"
#include "OS_StopWatch.h"
#include "OS_Time.h"

TEST(OS_DirWin32, ModuleDirUsesBackslashesAndIsCached)
{
    char module[512];
    const DWORD n = GetModuleFileNameA(nullptr, module, sizeof(module));
    ASSERT_GT(n, 0u);
    const std::string path(module, n);
    const std::string expected = path.substr(0, path.rfind('\\') + 1);

    const std::string& dir = OS_GetModuleDir(true);
    EXPECT_EQ(expected, dir);
    EXPECT_EQ('\\', dir.back());
    EXPECT_EQ(std::string::npos, dir.find('/'));
    // The first answer is kept whatever later callers ask for.
    EXPECT_EQ(expected, OS_GetModuleDir(false));
    EXPECT_EQ(&dir, &OS_GetModuleDir(false));
}

TEST(OS_DirWin32, SetCurrentDir)
{
    char before[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(sizeof(before), before), 0u);
    ASSERT_EQ(0, OS_SetCurrentDir("C:\\windows\\"));
    char now[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(sizeof(now), now), 0u);
    EXPECT_STRCASEEQ("C:\\windows", now);
    EXPECT_EQ(-1, OS_SetCurrentDir("C:\\no such folder\\"));
    EXPECT_EQ(0, OS_SetCurrentDir(before));
}

TEST(OS_TimeWin32, WallClockInMilliseconds)
{
    OS_TimeVal tv;
    ASSERT_EQ(0, OS_GetTimeOfDay(&tv));
    EXPECT_EQ(0, tv.tv_usec % 1000);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_EQ(-1, OS_GetTimeOfDay(nullptr));

    // Against the C library's clock, seconds since 1970 in UTC.
    const int64_t libc = static_cast<int64_t>(time(nullptr)) * 1000;
    EXPECT_NEAR(static_cast<double>(libc), static_cast<double>(OS_NowMs()), 2000.0);

    OS_StopWatch watch;
    EXPECT_EQ(0, watch.Elapsed());
    watch.Start(1000);
    OS_Sleep(50);
    const int64_t e = watch.Elapsed();
    EXPECT_GE(e, 1040);
    EXPECT_LT(e, 1000 + 2000);
}
