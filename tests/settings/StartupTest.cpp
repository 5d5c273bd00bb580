#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogLines.h"
#include "OS_Log.h"
#include "Startup.h"
#include "StringConv.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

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

// Reasons are shown to the user in a Chinese message: no English in them.
bool HasLatinLetters(const std::string& text)
{
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
    return false;
}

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

    // A longer key that begins with the same letters is another key.
    ASSERT_TRUE(WriteFile("default.cfg", "video.folders_old=/old/\nvideo.folder=/real/\n"));
    EXPECT_EQ(0, LoadConfig());
    EXPECT_EQ("/real/", g_videoFolder);

    // A line far into the file counts.
    std::string big;
    while (big.size() < 8190)
        big += "# a comment line of the settings file\n";
    ASSERT_TRUE(WriteFile("default.cfg", big + "video.folder=/far/\n"));
    EXPECT_EQ(0, LoadConfig());
    EXPECT_EQ("/far/", g_videoFolder);
}

// A FIFO in the settings file's place is not waited on: start-up goes on
// with the default folder, and the log says why.
TEST_F(StartupFiles, LoadConfigRefusesAFifo)
{
    FifoPartner fifo("default.cfg");
    ASSERT_TRUE(fifo.Made());
    LogLines lines;
    int result = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(fifo.ReturnsAlone([&] { result = LoadConfig(); })) << "start-up waited on a FIFO";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, result);
    EXPECT_EQ("", g_videoFolder);
    EXPECT_TRUE(lines.Has(LOG_ERROR, "default.cfg is a FIFO, not a regular file")) << lines.Text(LOG_DEBUG);
}

// Saving the output folder: the settings file before, the file after, and
// whether saving succeeds. Every byte besides the folder's own line stays.
TEST_F(StartupFiles, SaveVideoFolderChangesOnlyItsLine)
{
    // 100 Chinese characters (300 bytes), and the longest path the system takes.
    std::string chinese = "/";
    for (int i = 0; i < 100; ++i)
        chinese += "录";
    chinese += "/";
    std::string longest = "/";
    while (longest.size() < 4096)
        longest += "一个很长的目录名/";
    longest.resize(4096, 'd');
    std::string big = "# 很多行\n";
    while (big.size() < 9000)
        big += "filler.line=0123456789\n";
    std::string tooBig = "video.folder=/big/\n";
    while (tooBig.size() <= 1024 * 1024)
        tooBig += "filler.line=0123456789\n";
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
        {"a longer key before", true, "video.folders_old=/o/\nvideo.folder=/old/\n", "/v/", 0,
         "video.folders_old=/o/\nvideo.folder=/v/\n"},
        {"file missing", false, "", "/v/", 0, "video.folder=/v/\n"},
        {"100 Chinese characters", true, "x=1\nvideo.folder=/old/\n", chinese, 0, "x=1\nvideo.folder=" + chinese + "\n"},
        {"4096 bytes", true, "x=1\nvideo.folder=/old/\n", longest, 0, "x=1\nvideo.folder=" + longest + "\n"},
        {"key past the first 8 KiB", true, big + "video.folder=/old/\n", "/v/", 0, big + "video.folder=/v/\n"},
        {"longer than a path can be", true, "x=1\nvideo.folder=/old/\n", longest + "/", -1,
         "x=1\nvideo.folder=/old/\n"},
        {"line break in the name", true, "x=1\n", "/a\nb/", -1, "x=1\n"},
        {"file over 1 MiB", true, tooBig, "/v/", -1, tooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("default.cfg");
        if (c.exists) {
            ASSERT_TRUE(WriteFile("default.cfg", c.before));
        }
        std::string reason;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, SaveVideoFolder(c.folder, reason));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result == 0, reason.empty()) << reason;
        EXPECT_FALSE(HasLatinLetters(reason)) << reason;
        EXPECT_EQ(c.after, ReadFile("default.cfg"));
        if (c.result == 0) {
            EXPECT_EQ(0, LoadConfig());
            EXPECT_EQ(c.folder, g_videoFolder);
        }
    }
}

// A settings file that cannot be read, or is not a regular file, is
// reported (in Chinese to the user, in English in the log) and left alone.
TEST_F(StartupFiles, SaveVideoFolderReportsAnUnusableFile)
{
    ASSERT_TRUE(WriteFile("target.cfg", "video.folder=/target/\n"));
    struct Case {
        const char* name;
        std::function<void()> make;
        mode_t type;
        const char* logged;
    } cases[] = {
        {"a folder in its place", [] { ASSERT_EQ(0, mkdir("default.cfg", 0755)); }, S_IFDIR, "is a folder"},
        {"a link into a missing folder", [] { ASSERT_EQ(0, symlink("missing/default.cfg", "default.cfg")); },
         S_IFLNK, "symbolic link"},
        {"a link to another file", [] { ASSERT_EQ(0, symlink("target.cfg", "default.cfg")); }, S_IFLNK,
         "symbolic link"},
        {"a FIFO", [] {}, S_IFIFO, "is a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // Made for every case: only where it stands in the file's place is it read.
        FifoPartner fifo(c.type == S_IFIFO ? "default.cfg" : "fifo");
        ASSERT_TRUE(fifo.Made());
        LogLines lines;
        std::string reason;
        int result = 0;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(fifo.ReturnsAlone([&] { result = SaveVideoFolder("/v/", reason); })) << "waited on a FIFO";
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, result);
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(HasLatinLetters(reason)) << reason;
        EXPECT_TRUE(lines.Has(LOG_ERROR, c.logged)) << lines.Text(LOG_DEBUG);
        struct stat st;
        EXPECT_NE(0, stat("missing", &st));
        ASSERT_EQ(0, lstat("default.cfg", &st));
        EXPECT_EQ(c.type, st.st_mode & S_IFMT); // still what it was
        EXPECT_EQ("video.folder=/target/\n", ReadFile("target.cfg"));
        EXPECT_TRUE(rmdir("default.cfg") == 0 || unlink("default.cfg") == 0);
        unlink("fifo");
        EXPECT_EQ(1, std::distance(fs::directory_iterator("."), fs::directory_iterator()));
    }
    if (geteuid() != 0) { // permissions bind every user but root
        ASSERT_TRUE(WriteFile("default.cfg", "video.folder=/old/\n"));
        ASSERT_EQ(0, chmod("default.cfg", 0000));
        std::string reason;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, SaveVideoFolder("/v/", reason));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ("没有权限", reason);
        ASSERT_EQ(0, chmod("default.cfg", 0644));
        EXPECT_EQ("video.folder=/old/\n", ReadFile("default.cfg"));
    }
}

// A full disk: the save fails with the cause in Chinese, and the settings
// file keeps every byte. Needs the right to mount a small file system.
TEST_F(StartupFiles, SaveVideoFolderOnAFullDiskKeepsTheFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string disk = m_dir.Path() + "/disk";
    ASSERT_EQ(0, mkdir(disk.c_str(), 0755));
    int code = -1;
    RunCommand({"mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk}, &code);
    ASSERT_EQ(0, code) << "cannot mount a tmpfs";
    struct Unmount {
        std::string dir;
        ~Unmount() { RunCommand({"umount", "-l", dir}); }
    } unmount{disk};
    ASSERT_EQ(0, chdir(disk.c_str()));

    // One page of settings, the rest of the disk filled.
    std::string before = "# 设置\nvideo.folder=/old/\n";
    while (before.size() < 4000)
        before += "other.key=0123456789\n";
    ASSERT_TRUE(WriteFile("default.cfg", before));
    ASSERT_FALSE(WriteFile("filler", std::string(64 * 1024, 'f')));
    std::string reason;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, SaveVideoFolder("/" + std::string(200, 'n') + "/", reason));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("磁盘空间不足", reason);
    EXPECT_EQ(before, ReadFile("default.cfg"));
    EXPECT_EQ((std::set<std::string>{"default.cfg", "filler"}), [] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator("."))
            names.insert(entry.path().filename().string());
        return names;
    }());
    ASSERT_EQ(0, chdir(m_dir.Path().c_str()));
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
