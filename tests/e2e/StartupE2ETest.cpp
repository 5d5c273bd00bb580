// The real Quorvix program started as a user starts it, on the test X server.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

const char* kTitle = "选择工作模式";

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
    int CloseWithEscape(const std::string& id) { return DismissWithEscape(m_program, id); }

    TempDir m_root;
    std::string m_appDir;
    std::string m_elsewhere;
    TestProcess m_program;
};

TEST_F(ProgramCopy, ShowsTheModeWindowAndLogsBesideItself)
{
    ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = /tmp/clips/\n"));
    ASSERT_TRUE(Start());
    const std::string id = FindVisibleWindow(kTitle, m_program.Pid());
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
    const std::string again = FindVisibleWindow(kTitle, m_program.Pid());
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(0, CloseWithEscape(again));
    const std::string log2 = ReadFile(m_appDir + "quorvix.log.txt");
    EXPECT_EQ(0u, log2.find(log));
    EXPECT_NE(std::string::npos, log2.find("output folder: " + m_appDir + "video/\n", log.size())) << log2;
    EXPECT_FALSE(fs::exists(m_appDir + "video")); // created only when a recording starts
}

// A log path that is not a regular file is refused at once with the cause,
// never waited on (a FIFO would hold start-up until something read it).
TEST_F(ProgramCopy, UnopenableLogIsReportedAndFails)
{
    const std::string log = m_appDir + "quorvix.log.txt";
    struct Case {
        const char* name;
        bool fifo;
        const char* reason;
    } cases[] = {
        {"a folder", false, "Is a directory"},
        {"a FIFO", true, "not a regular file but a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(log);
        fs::remove(m_root.Path() + "/stderr.txt");
        std::unique_ptr<FifoPartner> fifo;
        if (c.fifo) {
            fifo = std::make_unique<FifoPartner>(log);
            ASSERT_TRUE(fifo->Made());
        } else {
            ASSERT_EQ(0, mkdir(log.c_str(), 0755));
        }
        ASSERT_TRUE(Start());
        int code = 0;
        const bool ended = m_program.Wait(20000, &code);
        if (!ended && fifo) {
            fifo->Release(); // lets a program that waits on the FIFO go on, to be stopped
        }
        ASSERT_TRUE(ended) << "start-up waits";
        EXPECT_EQ(1, code);
        const std::string err = ReadFile(m_root.Path() + "/stderr.txt");
        EXPECT_NE(std::string::npos, err.find("Quorvix: cannot open the log file \"" + log + "\": " + c.reason)) << err;
        EXPECT_EQ("", RunCommand({"xdotool", "search", "--onlyvisible", "--name", kTitle}));
    }
}

// A FIFO in the settings file's place is not read (reading it would wait for
// a writer before any window shows): the program starts with the default
// folder and the log says why.
TEST_F(ProgramCopy, SettingsFifoIsRefusedAndTheProgramStarts)
{
    FifoPartner fifo(m_appDir + "default.cfg");
    ASSERT_TRUE(fifo.Made());
    ASSERT_TRUE(Start());
    const std::string id = FindVisibleWindow(kTitle, m_program.Pid(), 20000);
    if (id.empty()) {
        fifo.Release(); // lets a program that waits on the FIFO go on, to be stopped
    }
    ASSERT_FALSE(id.empty()) << "start-up waits on the FIFO";
    EXPECT_EQ(0, CloseWithEscape(id));
    const std::string log = ReadFile(m_appDir + "quorvix.log.txt");
    EXPECT_NE(std::string::npos, log.find(" [ERR]  settings file " + m_appDir + "default.cfg is a FIFO, not a regular file"))
        << log;
    EXPECT_NE(std::string::npos, log.find(" [INF]  output folder: " + m_appDir + "video/\n")) << log;
}

// A log that grows past 10 MB is set aside as "quorvix.log.1.txt", replacing
// an older one, and a new one is begun: at start-up when it is larger
// already, and while the program runs as soon as an entry takes it past.
TEST_F(ProgramCopy, LargeLogIsSetAside)
{
    const uintmax_t limit = 10 * 1024 * 1024;
    struct Case {
        const char* name;
        uintmax_t size;
        bool rotated;
    } cases[] = {
        {"a log well under 10 MB is appended to", limit - 64 * 1024, false},
        {"a log over 10 MB is set aside at start-up", limit + 100, true},
        {"a log just under 10 MB is set aside once the run's entries take it past", limit - 100, true},
    };
    const std::string log = m_appDir + "quorvix.log.txt";
    const std::string previous = m_appDir + "quorvix.log.1.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(log, "the old log\n"));
        fs::resize_file(log, c.size); // sparse
        ASSERT_TRUE(WriteFile(previous, "an older log\n"));
        ASSERT_TRUE(Start());
        const std::string id = FindVisibleWindow(kTitle, m_program.Pid());
        ASSERT_FALSE(id.empty()) << ReadFile(m_root.Path() + "/stderr.txt");
        EXPECT_EQ(0, CloseWithEscape(id));

        if (c.rotated) {
            EXPECT_GT(fs::file_size(previous), limit); // the older one is replaced
            EXPECT_LT(fs::file_size(previous), limit + 4096);
            std::ifstream in(previous, std::ios::binary);
            std::string first;
            std::getline(in, first);
            EXPECT_EQ("the old log", first);
            const std::string fresh = ReadFile(log);
            EXPECT_LT(fresh.size(), 64u * 1024);
            EXPECT_EQ(std::string::npos, fresh.find("the old log"));
            EXPECT_EQ(20u, fresh.find("[INF]  the previous log is kept as " + previous + "\n")) << fresh;
            // Every line of the run is in one of the two files.
            in.seekg(static_cast<std::streamoff>(c.size < limit ? c.size : limit));
            const std::string ran = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + fresh;
            for (const char* line : {"------------ * program start * -----------\n", "settings: ", "output folder: "})
                EXPECT_NE(std::string::npos, ran.find(line)) << line;
        } else {
            EXPECT_EQ("an older log\n", ReadFile(previous));
            EXPECT_GT(fs::file_size(log), c.size);
            std::ifstream in(log, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(c.size));
            std::string appended((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(std::string::npos, appended.find("program start"));
        }
        fs::remove(log);
        fs::remove(previous);
    }
}

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Where a copy of the program keeps its files, by where it is laid out and
// whether its user may write there. The program runs as an ordinary user
// whose home folder is empty but for what the case puts there.
TEST(ProgramPlaces, FilesGoBesideAWritableCopyElseToTheUsersFolders)
{
    const fs::path built = fs::path(QUORVIX_BIN).parent_path();
    struct Case {
        const char* name;
        bool prefix;    // bin/Quorvix with its data in share/quorvix/; else all in one folder
        bool writable;  // the program's folders belong to its user
        bool xdgSet;    // XDG_CONFIG_HOME and XDG_STATE_HOME name folders of their own
        bool settings;  // a settings file names the output folder
        bool videosSet; // the user's folders file names a videos folder
    } cases[] = {
        {"a copy in a writable folder", false, true, false, false, true},
        {"a copy in a read-only folder", false, false, true, true, false},
        {"installed in a read-only prefix", true, false, false, false, false},
        {"installed in the user's own prefix", true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
        const std::string top = root.Path() + "/";
        const std::string bin = top + (c.prefix ? "prefix/bin/" : "app/");
        const std::string data = c.prefix ? top + "prefix/share/quorvix/" : bin;
        fs::create_directories(bin);
        fs::create_directories(data);
        fs::copy_file(QUORVIX_BIN, bin + "Quorvix");
        fs::copy_file(built / "default.skin", data + "default.skin");
        fs::copy_file(built / "shutter.wav", data + "shutter.wav");
        const std::string tree = top + (c.prefix ? "prefix" : "app");
        ReadOnlyFolders readOnly;
        if (c.writable) {
            ASSERT_TRUE(GiveToTestUser(tree));
        } else {
            ASSERT_TRUE(readOnly.Add(tree, true));
        }

        const std::string home = top + "home";
        const std::string runtime = top + "runtime";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
        const std::string configHome = c.xdgSet ? top + "conf" : home + "/.config";
        const std::string stateHome = c.xdgSet ? top + "state" : home + "/.local/state";
        if (c.xdgSet) {
            ASSERT_EQ(0, mkdir(configHome.c_str(), 0755));
            ASSERT_EQ(0, mkdir(stateHome.c_str(), 0755));
        }
        if (c.videosSet) {
            fs::create_directories(configHome);
            ASSERT_TRUE(WriteFile(configHome + "/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/影片\"\n"));
        }
        if (c.settings) {
            fs::create_directories(configHome + "/quorvix");
            ASSERT_TRUE(WriteFile(configHome + "/quorvix/default.cfg", "video.folder = /tmp/片段/\n"));
        }
        for (const std::string& dir : {home, runtime, configHome, stateHome}) {
            if (fs::exists(dir)) {
                ASSERT_TRUE(GiveToTestUser(dir)) << dir;
            }
        }
        const auto before = ListTree(tree);

        std::vector<std::string> argv = AsTestUser();
        const std::vector<std::string> env = {"env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME",
                                              "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime};
        argv.insert(argv.end(), env.begin(), env.end());
        if (c.xdgSet) {
            argv.push_back("XDG_CONFIG_HOME=" + configHome);
            argv.push_back("XDG_STATE_HOME=" + stateHome);
        }
        argv.push_back(bin + "Quorvix");
        TestProcess program;
        ASSERT_TRUE(program.Start(argv, home, top + "stdout.txt", top + "stderr.txt"));
        const std::string id = FindVisibleWindow(kTitle, program.Pid());
        ASSERT_FALSE(id.empty()) << ReadFile(top + "stderr.txt");
        EXPECT_EQ(0, DismissWithEscape(program, id)) << ReadFile(top + "stderr.txt");

        const bool portable = c.writable && !c.prefix;
        const std::string configDir = portable ? bin : configHome + "/quorvix/";
        const std::string stateDir = portable ? bin : stateHome + "/quorvix/";
        std::string output = portable ? bin + "video/" : home + "/Videos/Quorvix/";
        if (!portable && c.videosSet)
            output = home + "/影片/Quorvix/";
        if (c.settings)
            output = "/tmp/片段/";
        const std::string log = ReadFile(stateDir + "quorvix.log.txt");
        EXPECT_NE(std::string::npos, log.find(" [INF]  ------------ * program start * -----------\n")) << log;
        EXPECT_NE(std::string::npos, log.find("settings: " + configDir + "default.cfg, data: " + data + "\n"))
            << log;
        EXPECT_NE(std::string::npos, log.find("style sheet: " + data + "default.skin\n")) << log;
        EXPECT_NE(std::string::npos, log.find("output folder: " + output + "\n")) << log;
        EXPECT_FALSE(fs::exists(output)); // created only when a recording starts
        if (portable)
            continue;
        EXPECT_EQ(before, ListTree(tree)); // nothing written into the program's folders
        for (const std::string& dir : {configDir, stateDir}) {
            struct stat st;
            ASSERT_EQ(0, stat(dir.c_str(), &st)) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
            if (!(c.settings && dir == configDir)) {
                EXPECT_EQ(0700u, st.st_mode & 07777) << dir; // made by the program
            }
            EXPECT_EQ(TestUserId(), st.st_uid) << dir;
        }
        if (!c.xdgSet) {
            EXPECT_EQ(0700u, ModeOf(home + "/.local") & 07777);
        }
    }
}

} // namespace
