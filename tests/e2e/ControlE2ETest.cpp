// The real program controlled from outside its windows: the signals that ask
// a program to end (shutdown, logout, Ctrl+C).

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "AviRepair.h"
#include "ProgramWindows.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

const char* kModeTitle = "选择工作模式";
const char* kScreenTitle = "录制桌面";

double Duration(const fs::path& file)
{
    const std::string text = RunCommand(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()});
    return std::atof(text.c_str());
}

// A copy of the program in a folder of its own.
class ControlledProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_appDir = m_root.Path() + "/app/";
        m_clips = m_root.Path() + "/clips/";
        m_runtime = m_root.Path() + "/runtime";
        CopyProgramFolder(QUORVIX_BIN, m_appDir);
        ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + m_clips + "\n"));
        ASSERT_EQ(0, mkdir(m_runtime.c_str(), 0700));
    }

    void TearDown() override
    {
        m_program.Kill();
    }

    std::vector<std::string> Argv(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {"env", "XDG_RUNTIME_DIR=" + m_runtime, m_appDir + "Quorvix"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Starts the program as a user starts it, without arguments.
    bool Start(TestProcess& program, const std::string& name = "out")
    {
        return program.Start(Argv({}), m_root.Path(), m_root.Path() + "/" + name + ".txt");
    }

    // Screen mode chosen with the mouse and F3 pressed, as a user starts a
    // recording; the recorder window, once its file holds some seconds' data.
    std::string RecordWithF3()
    {
        const std::string mode = FindVisibleWindow(kModeTitle, m_program.Pid());
        if (mode.empty())
            return "";
        const std::string window = ChooseMode(mode, "188", "120", kScreenTitle);
        if (window.empty())
            return "";
        RunCommand({"xdotool", "key", "F3"});
        if (!WaitFor(20000, [&] { return Recordings(m_clips).size() == 1; }))
            return "";
        WaitFor(20000, [&] { return fs::file_size(Recordings(m_clips)[0]) > 100 * 1000; });
        return window;
    }

    std::string Log() const { return ReadFile(m_appDir + "quorvix.log.txt"); }

    TempDir m_root;
    std::string m_appDir;
    std::string m_clips;
    std::string m_runtime;
    TestProcess m_program;
};

// Each signal that asks a program to end, during a recording and at the mode
// window: the program finishes the file and exits with 0, as when its window
// is closed. The signal is sent again every 20 ms until the program has
// ended, so that more of it arrive while the file is being finished.
TEST_F(ControlledProgram, EndSignalsFinishTheRecordingAndEndTheProgram)
{
    struct Case {
        const char* name;
        int signal;
        bool recording;
    } cases[] = {
        {"SIGTERM", SIGTERM, true},
        {"SIGINT", SIGINT, true},
        {"SIGHUP", SIGHUP, true},
        {"SIGTERM", SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.recording ? " during a recording" : " at the mode window"));
        fs::remove_all(m_clips);
        fs::remove(m_appDir + "quorvix.log.txt");
        ASSERT_TRUE(Start(m_program));
        if (c.recording) {
            ASSERT_FALSE(RecordWithF3().empty()) << Log();
        } else {
            ASSERT_FALSE(FindVisibleWindow(kModeTitle, m_program.Pid()).empty());
        }

        const pid_t pid = m_program.Pid();
        int code = -1;
        ASSERT_TRUE(WaitFor(30000, [&] {
            kill(pid, c.signal); // not reaped before Wait says it ended
            return m_program.Wait(20, &code);
        })) << Log();
        EXPECT_EQ(0, code) << ReadFile(m_root.Path() + "/out.txt");
        const std::string log = Log();
        if (c.recording) {
            EXPECT_NE(std::string::npos, log.find(std::string(c.name) + ": ending the program, the recording is finished first"))
                << log;
            const std::vector<fs::path> files = Recordings(m_clips);
            ASSERT_EQ(1u, files.size());
            EXPECT_NE(std::string::npos, log.find("screen recording stopped: " + files[0].string())) << log;
            // Finished: the header holds the lengths and the index is there,
            // so it has its length without a repair.
            EXPECT_EQ(0, AviRepair::Inspect(files[0].string()));
            EXPECT_GT(Duration(files[0]), 1.0);
        } else {
            EXPECT_NE(std::string::npos, log.find(std::string(c.name) + ": ending the program\n")) << log;
            EXPECT_TRUE(Recordings(m_clips).empty());
        }
    }
}

} // namespace
