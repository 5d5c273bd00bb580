#include <string>
#include <sys/stat.h>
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

// Saving the output folder: the settings file before, the file after, and
// whether saving succeeds. Every byte besides the folder's own line stays.
TEST_F(StartupFiles, SaveVideoFolderChangesOnlyItsLine)
{
    const std::string longFolder = "/" + std::string(250, 'd') + "/";
    std::string big = "video.folder=/big/\n";
    while (big.size() < 9000)
        big += "filler.line=0123456789\n";
    struct Case {
        const char* name;
        bool exists;
        std::string before;
        std::string folder;
        int result;
        std::string after;
    } cases[] = {
        {"key present", true, "# 设置\nx=1\nvideo.folder = /old/\n\ny=2\n", "/新 目录/", 0,
         "# 设置\nx=1\nvideo.folder=/新 目录/\n\ny=2\n"},
        {"key absent", true, "x=1\n# end", "/v/", 0, "x=1\n# end\nvideo.folder=/v/\n"},
        {"CR LF file", true, "x=1\r\nvideo.folder=/old/\r\n# c\r\n", "/v/", 0, "x=1\r\nvideo.folder=/v/\r\n# c\r\n"},
        {"CR LF file, key absent", true, "x=1\r\n", "/v/", 0, "x=1\r\nvideo.folder=/v/\r\n"},
        {"file missing", false, "", "/v/", 0, "video.folder=/v/\n"},
        {"name too long", true, "x=1\nvideo.folder=/old/\n", longFolder, -1, "x=1\nvideo.folder=/old/\n"},
        {"file too large", true, big, "/v/", -1, big},
    };
    for (const Case& c : cases) {
        unlink("default.cfg");
        if (c.exists) {
            ASSERT_TRUE(WriteFile("default.cfg", c.before));
        }
        std::string reason;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, SaveVideoFolder(c.folder, reason)) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result == 0, reason.empty()) << c.name << ": " << reason;
        EXPECT_EQ(c.after, ReadFile("default.cfg")) << c.name;
    }
}

// A settings file that cannot be written or read is reported and left alone.
TEST_F(StartupFiles, SaveVideoFolderReportsAnUnusableFile)
{
    struct Case {
        const char* name;
        void (*make)();
        mode_t type;
    } cases[] = {
        {"a folder in its place", [] { ASSERT_EQ(0, mkdir("default.cfg", 0755)); }, S_IFDIR},
        {"a link into a missing folder", [] { ASSERT_EQ(0, symlink("missing/default.cfg", "default.cfg")); }, S_IFLNK},
    };
    for (const Case& c : cases) {
        c.make();
        std::string reason;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, SaveVideoFolder("/v/", reason)) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(reason.empty()) << c.name;
        struct stat st;
        EXPECT_NE(0, stat("missing", &st)) << c.name;
        ASSERT_EQ(0, lstat("default.cfg", &st)) << c.name;
        EXPECT_EQ(c.type, st.st_mode & S_IFMT) << c.name; // still what it was
        EXPECT_TRUE(rmdir("default.cfg") == 0 || unlink("default.cfg") == 0) << c.name;
    }
    if (geteuid() != 0) { // permissions bind every user but root
        ASSERT_TRUE(WriteFile("default.cfg", "video.folder=/old/\n"));
        ASSERT_EQ(0, chmod("default.cfg", 0444));
        std::string reason;
        EXPECT_EQ(-1, SaveVideoFolder("/v/", reason));
        EXPECT_EQ("video.folder=/old/\n", ReadFile("default.cfg"));
    }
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
