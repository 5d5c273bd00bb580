// The real Quorvix program started as a user starts it, on the test X server.

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

const char* kTitle = "选择工作模式";

std::string FindWindow(const char* title)
{
    std::string id;
    WaitFor(30000, [&] {
        id = RunCommand({"xdotool", "search", "--onlyvisible", "--name", title});
        id = id.substr(0, id.find('\n'));
        return !id.empty();
    });
    return id;
}

// A copy of the program in its own folder, started from another folder.
class ProgramCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_appDir = m_root.Path() + "/app/";
        m_elsewhere = m_root.Path() + "/elsewhere";
        fs::create_directories(m_appDir);
        fs::create_directories(m_elsewhere);
        fs::copy_file(QUORVIX_BIN, m_appDir + "Quorvix");
        const fs::path skin = fs::path(QUORVIX_BIN).parent_path() / "default.skin";
        if (fs::exists(skin))
            fs::copy_file(skin, m_appDir + "default.skin");
    }

    // Started in the plain "C" locale, as from a session without locale
    // settings: the title must still reach X11 as UTF-8.
    bool Start()
    {
        return m_program.Start({"env", "-u", "LANG", "LC_ALL=C", m_appDir + "Quorvix"}, m_elsewhere,
                               m_root.Path() + "/stdout.txt", m_root.Path() + "/stderr.txt");
    }

    // Dismisses the mode window as a user would (Escape) and returns the exit code.
    int CloseWithEscape(const std::string& id)
    {
        RunCommand({"xdotool", "windowfocus", "--sync", id});
        RunCommand({"xdotool", "key", "Escape"});
        int code = -1;
        if (!m_program.Wait(20000, &code))
            return -1;
        return code;
    }

    TempDir m_root;
    std::string m_appDir;
    std::string m_elsewhere;
    TestProcess m_program;
};

TEST_F(ProgramCopy, ShowsTheModeWindowAndLogsBesideItself)
{
    ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = /tmp/clips/\n"));
    ASSERT_TRUE(Start());
    const std::string id = FindWindow(kTitle);
    ASSERT_FALSE(id.empty()) << ReadFile(m_root.Path() + "/stderr.txt");

    const std::string info = RunCommand({"xwininfo", "-id", id});
    EXPECT_NE(std::string::npos, info.find("Width: 376")) << info;
    EXPECT_NE(std::string::npos, info.find("Height: 164")) << info;
    // Not resizable: the size hints pin both the smallest and the largest size.
    const std::string hints = RunCommand({"xprop", "-id", id, "WM_NORMAL_HINTS"});
    EXPECT_NE(std::string::npos, hints.find("minimum size: 376 by 164")) << hints;
    EXPECT_NE(std::string::npos, hints.find("maximum size: 376 by 164")) << hints;

    EXPECT_EQ(0, CloseWithEscape(id));

    const std::string log = ReadFile(m_appDir + "quorvix.log.txt");
    EXPECT_NE(std::string::npos, log.find(" [INF]  ------------ * program start * -----------\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" [INF]  output folder: /tmp/clips/\n")) << log;
    EXPECT_FALSE(fs::exists(m_elsewhere + "/quorvix.log.txt"));

    // A second start without settings appends, and falls back to the "video" folder beside the program.
    fs::remove(m_appDir + "default.cfg");
    ASSERT_TRUE(Start());
    const std::string again = FindWindow(kTitle);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(0, CloseWithEscape(again));
    const std::string log2 = ReadFile(m_appDir + "quorvix.log.txt");
    EXPECT_EQ(0u, log2.find(log));
    EXPECT_NE(std::string::npos, log2.find("output folder: " + m_appDir + "video/\n", log.size())) << log2;
    EXPECT_FALSE(fs::exists(m_appDir + "video")); // created only when a recording starts
}

TEST_F(ProgramCopy, UnopenableLogIsReportedAndFails)
{
    ASSERT_EQ(0, mkdir((m_appDir + "quorvix.log.txt").c_str(), 0755));
    ASSERT_TRUE(Start());
    int code = 0;
    ASSERT_TRUE(m_program.Wait(20000, &code));
    EXPECT_NE(0, code);
    const std::string err = ReadFile(m_root.Path() + "/stderr.txt");
    EXPECT_NE(std::string::npos, err.find(m_appDir + "quorvix.log.txt")) << err;
    EXPECT_NE(std::string::npos, err.find("Is a directory")) << err;
    EXPECT_EQ("", RunCommand({"xdotool", "search", "--onlyvisible", "--name", kTitle}));
}

} // namespace
