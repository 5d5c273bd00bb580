// The real program started where something it relies on is missing or broken:
// it says so and ends cleanly, or carries on with what it has, never crashing.
//
// Covered elsewhere and not repeated here: a log path that is a folder
// (StartupE2ETest, UnopenableLogIsReportedAndFails), a program folder its user
// may not write (StartupE2ETest, ProgramPlaces), no camera in camera mode and an
// output folder that cannot be made (RecorderE2ETest,
// CameraModeWithoutACameraRefusesToRecord and
// AnUnwritableFolderRefusesTheStartAndStaysIdle).

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramWindows.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

const char* kModeTitle = "选择工作模式";
const char* kScreenTitle = "录制桌面";

// A tmpfs mounted read-only (with a folder made before) for as long as it
// lives. Needs the right to mount (root); Mounted() says whether it worked.
class ReadOnlyFileSystem {
public:
    explicit ReadOnlyFileSystem(const std::string& dir, const std::string& inside)
        : m_dir(dir)
    {
        fs::create_directories(dir);
        int code = -1;
        RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", dir}, &code);
        if (code != 0)
            return;
        m_mounted = true;
        fs::create_directories(dir + "/" + inside);
        RunCommand({"mount", "-o", "remount,ro", dir}, &code);
        m_readOnly = code == 0;
    }
    ~ReadOnlyFileSystem()
    {
        if (m_mounted)
            RunCommand({"umount", "-l", m_dir});
    }
    bool Mounted() const { return m_mounted && m_readOnly; }

private:
    std::string m_dir;
    bool m_mounted = false;
    bool m_readOnly = false;
};

class HostileSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_appDir = m_root.Path() + "/app/";
        CopyProgramFolder(QUORVIX_BIN, m_appDir);
    }
    void TearDown() override { m_program.Kill(); }

    std::string Log() const { return ReadFile(m_appDir + "quorvix.log.txt"); }
    std::string Err() const { return ReadFile(m_root.Path() + "/stderr.txt"); }

    TempDir m_root;
    std::string m_appDir;
    TestProcess m_program;
};

TEST_F(HostileSetup, MissingServersAndUnwritableOutputAreMetSafely)
{
    enum Outcome {
        kExitsWithMessage,  // non-zero exit of its own (no signal), a line on standard error, no window
        kRecordsWithoutSound, // the screen recorder opens and records pictures alone
        kRefusesToRecord,     // the screen recorder opens; a start is refused with a message box
    };
    struct Case {
        const char* name;
        std::vector<std::string> env; // arguments of env(1) before the program
        Outcome outcome;
        const char* message; // on standard error, or in the log
        bool readOnlyOutput;
    };
    const std::string noSocket = "unix:" + m_root.Path() + "/no-such-socket";
    const std::string readOnlyDir = m_root.Path() + "/ro";
    const Case cases[] = {
        {"no X server (DISPLAY unset)", {"-u", "DISPLAY"}, kExitsWithMessage,
         "Quorvix: cannot connect to the X server (DISPLAY=not set)", false},
        {"an X server that is not there", {"DISPLAY=:73"}, kExitsWithMessage,
         "Quorvix: cannot connect to the X server (DISPLAY=:73)", false},
        {"no sound server", {"PULSE_SERVER=" + noSocket}, kRecordsWithoutSound,
         "failed to open stereo device! \n", false},
        {"an output folder on a read-only file system", {}, kRefusesToRecord, "screen recorder: cannot write",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_appDir + "quorvix.log.txt");
        std::string clips = m_root.Path() + "/clips/";
        std::unique_ptr<ReadOnlyFileSystem> readOnly;
        if (c.readOnlyOutput) {
            readOnly = std::make_unique<ReadOnlyFileSystem>(readOnlyDir, "clips");
            if (!readOnly->Mounted()) {
                ADD_FAILURE() << "cannot mount a read-only file system here";
                continue;
            }
            clips = readOnlyDir + "/clips/";
        }
        ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + clips + "\n"));

        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(m_appDir + "Quorvix");
        ASSERT_TRUE(m_program.Start(argv, m_root.Path(), m_root.Path() + "/stdout.txt", m_root.Path() + "/stderr.txt"));

        if (c.outcome == kExitsWithMessage) {
            int code = 0;
            ASSERT_TRUE(m_program.Wait(30000, &code)) << Err();
            EXPECT_NE(0, code) << Err();
            EXPECT_LT(code, 128) << "ended by a signal: " << Err();
            EXPECT_NE(std::string::npos, Err().find(c.message)) << Err();
            // Said once on the terminal, by the line above: the log's entry stays in the file.
            EXPECT_EQ(std::string::npos, Err().find(" ERR  cannot connect to the X server")) << Err();
            EXPECT_NE(std::string::npos, Log().find("cannot connect to the X server")) << Log();
            EXPECT_EQ("", RunCommand({"xdotool", "search", "--onlyvisible", "--name", kModeTitle}));
            continue;
        }

        // Screen mode, chosen with the mouse (the lower of the two buttons).
        const std::string mode = FindWindow(kModeTitle);
        ASSERT_FALSE(mode.empty()) << Err();
        const std::string window = ChooseMode(mode, "188", "120", kScreenTitle);
        ASSERT_FALSE(window.empty()) << Err() << Log();
        RunCommand({"xdotool", "key", "F3"});

        if (c.outcome == kRecordsWithoutSound) {
            // Both sound boxes are disabled: neither input could be opened.
            EXPECT_NE(std::string::npos, Log().find(c.message)) << Log();
            EXPECT_NE(std::string::npos, Log().find("failed to open microphone device! \n")) << Log();
            ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(clips).empty(); })) << Log();
            WaitFor(3000, [] { return false; });
            RunCommand({"xdotool", "key", "F4"});
            ASSERT_TRUE(WaitFor(20000, [&] { return Log().find("screen recording stopped") != std::string::npos; }))
                << Log();
            const std::vector<fs::path> files = Recordings(clips);
            ASSERT_EQ(1u, files.size());
            int code = -1;
            EXPECT_EQ("", RunCommand({"ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-"}, &code,
                                     60000));
            EXPECT_EQ(0, code);
            const std::string frames =
                RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", files[0].string()});
            EXPECT_GT(std::atoi(frames.c_str()), 25) << frames;
        } else {
            const std::string box = FindWindow("无法开始录制", 20000);
            ASSERT_FALSE(box.empty()) << Log();
            RunCommand({"xdotool", "windowfocus", "--sync", box});
            RunCommand({"xdotool", "key", "Return"});
            EXPECT_NE(std::string::npos, Log().find(c.message)) << Log();
            EXPECT_TRUE(Recordings(clips).empty());
        }

        // Closing the window still ends the program cleanly.
        RunCommand({"xdotool", "windowfocus", "--sync", window});
        RunCommand({"xdotool", "key", "Escape"});
        int exitCode = -1;
        EXPECT_TRUE(m_program.Wait(20000, &exitCode));
        EXPECT_EQ(0, exitCode) << Err();
    }
}

} // namespace
