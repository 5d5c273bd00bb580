#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "InstallerSystem.h"
#include "TestProcess.h"

namespace {
class RunToolTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_temp.Path();
        ASSERT_FALSE(m_root.empty());
        m_dir = m_root + "/app dir/";
        ASSERT_EQ(0, mkdir(m_dir.c_str(), 0700));
    }

    // A tool that records its working directory and arguments, one per line.
    void WriteTool(const std::string& dir, const std::string& name, int exitCode)
    {
        const std::string path = dir + name;
        std::ofstream out(path);
        out << "#!/bin/sh\n"
            << "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" << m_root << "/record.txt\"\n"
            << "exit " << exitCode << "\n";
        out.close();
        ASSERT_EQ(0, chmod(path.c_str(), 0700));
    }

    std::string Record() const
    {
        std::ifstream in(m_root + "/record.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir m_temp;
    std::string m_root;
    std::string m_dir;
};
} // namespace

TEST_F(RunToolTest, RunsInItsDirectoryWithArgumentsAndReturnsTheExitCode)
{
    WriteTool(m_dir, "devcon_64.exe", 7);
    char before[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(before, sizeof(before)));

    testing::internal::CaptureStdout();
    const int rc = RunTool(m_dir, "devcon_64.exe", "install win7_64\\zv2.inf  zv_hook_display_driver2");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(7, rc);
    // The record exists as soon as RunTool returns: the tool was waited for.
    EXPECT_EQ(m_root + "/app dir\ninstall\nwin7_64\\zv2.inf\nzv_hook_display_driver2\n", Record());

    char after[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(after, sizeof(after)));
    EXPECT_STREQ(before, after);
}

TEST_F(RunToolTest, ZeroExitCode)
{
    WriteTool(m_dir, "devcon_32.exe", 0);
    EXPECT_EQ(0, RunTool(m_dir, "devcon_32.exe", "remove zv_hook_display_driver2"));
    EXPECT_EQ(m_root + "/app dir\nremove\nzv_hook_display_driver2\n", Record());
}

TEST_F(RunToolTest, MissingToolReportsTheSystemError)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, RunTool(m_dir, "devcon_64.exe", "remove zv_hook_display_driver2"));
    EXPECT_EQ("CreateProcess failed (" + std::to_string(ENOENT) + ")\n",
              testing::internal::GetCapturedStdout());
}

TEST_F(RunToolTest, MissingWorkingDirectoryIsAFailure)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, RunTool(m_root + "/absent/", "devcon_64.exe", "x"));
    EXPECT_EQ("CreateProcess failed (" + std::to_string(ENOENT) + ")\n",
              testing::internal::GetCapturedStdout());
}

TEST_F(RunToolTest, CommandLineLongerThan255IsRefusedWithoutRunning)
{
    const std::string args = "install win7_64\\zv2.inf zv_hook_display_driver2";
    // "<dir>devcon_64.exe" in quotes, a blank and the arguments
    const size_t room = 255 - 3 - std::string("devcon_64.exe").size() - args.size();
    std::string fits = m_dir + std::string(room - m_dir.size() - 1, 'd') + "/";
    ASSERT_EQ(room, fits.size());
    ASSERT_EQ(0, mkdir(fits.c_str(), 0700));
    WriteTool(fits, "devcon_64.exe", 3);
    EXPECT_EQ(3, RunTool(fits, "devcon_64.exe", args));

    std::string tooLong = m_dir + std::string(room - m_dir.size(), 'e') + "/";
    ASSERT_EQ(room + 1, tooLong.size());
    ASSERT_EQ(0, mkdir(tooLong.c_str(), 0700));
    WriteTool(tooLong, "devcon_64.exe", 4);
    std::remove((m_root + "/record.txt").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, RunTool(tooLong, "devcon_64.exe", args));
    EXPECT_EQ("CreateProcess failed (" + std::to_string(ENAMETOOLONG) + ")\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ("", Record());
}
