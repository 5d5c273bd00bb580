#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Startup.h"
#include "StringConv.h"
#include "TestProcess.h"

namespace {

// Runs in a temporary folder made the current directory, as start-up does
// with the program's directory.
class StartupFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, getcwd(m_before, sizeof(m_before)));
        ASSERT_EQ(0, chdir(m_dir.Path().c_str()));
        g_videoFolder.clear();
    }
    void TearDown() override { ASSERT_EQ(0, chdir(m_before)); }

    TempDir m_dir;
    char m_before[4096];
};

TEST_F(StartupFiles, LoadConfigSetsTheFolderOnlyWhenTheKeyIsThere)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, LoadConfig()); // no file
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("", g_videoFolder);

    ASSERT_TRUE(WriteFile("default.cfg", "other=1\n"));
    EXPECT_EQ(0, LoadConfig());
    EXPECT_EQ("", g_videoFolder);

    ASSERT_TRUE(WriteFile("default.cfg", "video.folder = /srv/clips   \n"));
    EXPECT_EQ(0, LoadConfig());
    EXPECT_EQ("/srv/clips", g_videoFolder); // no separator is added
    EXPECT_EQ("video.folder = /srv/clips   \n", ReadFile("default.cfg"));

    ASSERT_TRUE(WriteFile("default.cfg", "video.folder=/视频/录像/\n"));
    EXPECT_EQ(0, LoadConfig());
    EXPECT_EQ("/视频/录像/", g_videoFolder); // byte for byte
    EXPECT_EQ(QString::fromUtf8("/视频/录像/"), ToQString(g_videoFolder));
    EXPECT_EQ(g_videoFolder, FromQString(ToQString(g_videoFolder)));
}

TEST_F(StartupFiles, LoadStyleSheetReadsTheWholeFileOrNothing)
{
    EXPECT_TRUE(LoadStyleSheet().isEmpty());
    ASSERT_TRUE(WriteFile("default.skin", ""));
    EXPECT_TRUE(LoadStyleSheet().isEmpty());
    const std::string sheet = "QToolButton#btnScreen { color: #223344; } /* 录制 */\n";
    ASSERT_TRUE(WriteFile("default.skin", sheet));
    EXPECT_EQ(QString::fromUtf8(sheet.c_str()), LoadStyleSheet());
}

} // namespace
