// The real program controlled from outside its windows: the signals that ask
// a program to end (shutdown, logout, Ctrl+C), and the commands a user binds
// to keys in the desktop's settings ("Quorvix --start", "--stop", "--toggle")
// or gives by starting the program a second time.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// What a command line printed and its exit code.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

double Duration(const fs::path& file)
{
    const std::string text = RunCommand(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()});
    return std::atof(text.c_str());
}

// How often `text` holds `part`.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A copy of the program with a runtime folder of its own, so that its
// command socket meets no other test's program.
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
        m_socket = m_runtime + "/quorvix-" + std::to_string(getuid()) + ".sock";
    }

    void TearDown() override
    {
        m_program.Kill();
        m_player.Kill();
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

    // Runs "Quorvix ARGS" to its end.
    Outcome Run(const std::vector<std::string>& args, int timeoutMs = 40000)
    {
        Outcome outcome;
        TempDir dir;
        TestProcess p;
        if (!p.Start(Argv(args), m_root.Path(), dir.Path() + "/out", dir.Path() + "/err"))
            return outcome;
        if (!p.Wait(timeoutMs, &outcome.code))
            outcome.code = -1;
        outcome.out = ReadFile(dir.Path() + "/out");
        outcome.err = ReadFile(dir.Path() + "/err");
        return outcome;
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
    std::string m_socket;
    TestProcess m_program;
    TestProcess m_player;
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
        EXPECT_FALSE(fs::exists(m_socket));
    }
}

TEST_F(ControlledProgram, CommandsWithoutARunningInstanceOrWithBadArgumentsSaySo)
{
    for (const char* command : {"--start", "--stop", "--toggle"}) {
        SCOPED_TRACE(command);
        const Outcome o = Run({command});
        EXPECT_EQ(1, o.code);
        EXPECT_EQ("", o.out);
        EXPECT_EQ("Quorvix: no running instance to take the command (no socket at " + m_socket + ")\n", o.err);
    }
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "Quorvix: unknown argument \"--bogus\"\n"},
        {{"recording.avi"}, "Quorvix: unknown argument \"recording.avi\"\n"},
        {{"--start", "--stop"}, "Quorvix: only one of --start, --stop and --toggle at a time\n"},
        {{"-platform"}, "Quorvix: the option -platform needs a value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome o = Run(c.args);
        EXPECT_EQ(2, o.code);
        EXPECT_EQ("", o.out);
        EXPECT_EQ(0u, o.err.find(c.message)) << o.err;
        EXPECT_NE(std::string::npos, o.err.find("Usage: Quorvix [--start | --stop | --toggle]\n")) << o.err;
    }
    const Outcome help = Run({"--help"});
    EXPECT_EQ(0, help.code);
    EXPECT_EQ(0u, help.out.find("Usage: Quorvix [--start | --stop | --toggle]\n")) << help.out;
    // None of them started a program.
    EXPECT_FALSE(fs::exists(m_appDir + "quorvix.log.txt"));
    EXPECT_EQ("", RunCommand({"xdotool", "search", "--onlyvisible", "--name", kModeTitle}));
}

// The commands reach the running instance's recorder window: a start at the
// mode window opens the screen recorder; a start while recording and a stop
// while idle do nothing and say so; a stopped file is finished at once.
TEST_F(ControlledProgram, CommandsStartAndStopTheRunningInstance)
{
    ASSERT_TRUE(Start(m_program));
    ASSERT_FALSE(FindVisibleWindow(kModeTitle, m_program.Pid()).empty());

    Outcome o = Run({"--stop"});
    EXPECT_EQ(0, o.code) << o.err;
    EXPECT_EQ("Quorvix: not recording, nothing to stop\n", o.out);

    o = Run({"--start"});
    ASSERT_EQ(0, o.code) << o.err << Log();
    std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    const fs::path first = files[0];
    EXPECT_EQ("Quorvix: recording started: " + first.string() + "\n", o.out);
    EXPECT_FALSE(FindVisibleWindow(kScreenTitle, m_program.Pid()).empty());
    EXPECT_EQ("", RunCommand({"xdotool", "search", "--onlyvisible", "--name", kModeTitle}));

    o = Run({"--start"});
    EXPECT_EQ(0, o.code) << o.err;
    EXPECT_EQ("Quorvix: already recording: " + first.string() + "\n", o.out);

    ASSERT_TRUE(WaitFor(20000, [&] { return fs::file_size(first) > 100 * 1000; }));
    o = Run({"--stop"});
    EXPECT_EQ(0, o.code) << o.err;
    EXPECT_EQ("Quorvix: recording stopped: " + first.string() + "\n", o.out);
    EXPECT_EQ(0, AviRepair::Inspect(first.string()));
    EXPECT_GT(Duration(first), 0.5);

    // The next recording starts in a new second, so it gets a name of its own.
    const time_t stopped = time(nullptr);
    ASSERT_TRUE(WaitFor(3000, [&] { return time(nullptr) != stopped; }));
    o = Run({"--toggle"});
    ASSERT_EQ(0, o.code) << o.err;
    files = Recordings(m_clips);
    ASSERT_EQ(2u, files.size());
    const fs::path second = files[0] == first ? files[1] : files[0];
    EXPECT_EQ("Quorvix: recording started: " + second.string() + "\n", o.out);
    ASSERT_TRUE(WaitFor(20000, [&] { return fs::file_size(second) > 100 * 1000; }));
    o = Run({"--toggle"});
    EXPECT_EQ(0, o.code) << o.err;
    EXPECT_EQ("Quorvix: recording stopped: " + second.string() + "\n", o.out);
    EXPECT_EQ(0, AviRepair::Inspect(second.string()));

    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("command from the command line: stop -> idle\n")) << log;
    EXPECT_NE(std::string::npos, log.find("command from the command line: toggle -> stopped " + second.string()))
        << log;
    EXPECT_TRUE(m_program.Running());
}

// The lines of `text` that begin with a log entry's time stamp, each with its
// level tag as the terminal shows it ("... WRN  ...", not "... [WRN]  ...");
// from a log file only those of the levels in `tags`.
std::vector<std::string> StampedLines(const std::string& text, const std::vector<std::string>& tags = {})
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD hh:mm:ss "
        if (line.size() < 20 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' ||
            line[16] != ':' || line[19] != ' ')
            continue;
        if (tags.empty()) {
            lines.push_back(line);
            continue;
        }
        for (const std::string& tag : tags) {
            if (line.compare(19, tag.size() + 3, " [" + tag + "]") == 0) {
                lines.push_back(line.substr(0, 20) + tag + line.substr(20 + tag.size() + 2));
                break;
            }
        }
    }
    return lines;
}

// Run from a terminal, the program shows there each warning and error of its
// log once, and none of its information or its traces of every picture and
// sound block, which the log file keeps.
TEST_F(ControlledProgram, TheTerminalShowsEachWarningAndErrorOnce)
{
    // An unknown screen setting: a warning at the start.
    ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + m_clips + "\nscreen.backend = nonsense\n"));
    const std::string out = m_root.Path() + "/stdout.txt";
    const std::string err = m_root.Path() + "/stderr.txt";
    // The toolkit writes its messages to standard error as on a terminal,
    // not to the system's log.
    std::vector<std::string> argv = Argv({});
    argv.insert(argv.begin() + 1, "QT_FORCE_STDERR_LOGGING=1");
    ASSERT_TRUE(m_program.Start(argv, m_root.Path(), out, err));
    ASSERT_FALSE(FindVisibleWindow(kModeTitle, m_program.Pid()).empty()) << ReadFile(err);
    Outcome o = Run({"--start"});
    ASSERT_EQ(0, o.code) << o.err << Log();
    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    ASSERT_TRUE(WaitFor(20000, [&] { return fs::file_size(files[0]) > 100 * 1000; }));
    o = Run({"--stop"});
    EXPECT_EQ(0, o.code) << o.err;
    const pid_t pid = m_program.Pid();
    int code = -1;
    ASSERT_TRUE(WaitFor(30000, [&] {
        kill(pid, SIGTERM);
        return m_program.Wait(20, &code);
    }));
    EXPECT_EQ(0, code);

    const std::string log = Log();
    const std::string terminal = ReadFile(out) + ReadFile(err);
    // The file has the detail: information, and a line for every packet.
    EXPECT_GT(Count(log, " [DBG]  codec     save a video packet"), 10u) << log;
    EXPECT_NE(std::string::npos, log.find(" [INF]  ------------ * program start * -----------\n"));
    // The terminal has the log's warnings and errors, each once, and no other entry.
    // (Two threads may reach the terminal and the file in different orders.)
    std::vector<std::string> shown = StampedLines(terminal);
    std::vector<std::string> logged = StampedLines(log, {"FTL", "ERR", "WRN"});
    std::sort(shown.begin(), shown.end());
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, shown) << terminal;
    EXPECT_EQ(1u, Count(terminal, "screen.backend=nonsense in the settings file is neither x11 nor wayland"))
        << terminal;
    for (const char* entry : {"program start", "output folder: ", "screen recording started", "save a video packet",
                              "screen recording stopped"}) {
        EXPECT_EQ(std::string::npos, terminal.find(entry)) << entry << " in\n" << terminal;
    }
}

// A start the window refuses shows its message there; the command waits for
// it to be dismissed, without holding up the window, then says the start
// failed.
TEST_F(ControlledProgram, ARefusedStartIsReportedOnceTheWindowSaidWhy)
{
    // A folder below a plain file can be made by nobody.
    ASSERT_TRUE(WriteFile(m_root.Path() + "/blocker", "x"));
    ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + m_root.Path() + "/blocker/sub/\n"));
    ASSERT_TRUE(Start(m_program));
    ASSERT_FALSE(FindVisibleWindow(kModeTitle, m_program.Pid()).empty());

    TestProcess command;
    ASSERT_TRUE(command.Start(Argv({"--start"}), m_root.Path(), m_root.Path() + "/start.txt",
                              m_root.Path() + "/start.err"));
    const std::string box = FindVisibleWindow("无法开始录制", m_program.Pid(), 30000);
    ASSERT_FALSE(box.empty()) << Log();
    EXPECT_TRUE(command.Running());
    // The window still answers while its message is open.
    const Outcome busy = Run({"--start"});
    EXPECT_EQ(1, busy.code);
    EXPECT_EQ("Quorvix: the recorder is busy with a start or a stop: try again\n", busy.err) << Log();

    RunCommand({"xdotool", "windowfocus", "--sync", box});
    RunCommand({"xdotool", "key", "Return"});
    int code = -1;
    ASSERT_TRUE(command.Wait(20000, &code));
    EXPECT_EQ(1, code);
    EXPECT_EQ("Quorvix: the recording did not start (a message in the recorder window says why, or a region is "
              "being picked)\n",
              ReadFile(m_root.Path() + "/start.err"));
    EXPECT_TRUE(m_program.Running());
}

// Started a second time, the program hands over to the running one, which
// brings its window forward, and ends: no second recorder takes the keys,
// the log or the output folder.
TEST_F(ControlledProgram, ASecondStartBringsTheRunningWindowForwardAndEnds)
{
    ASSERT_TRUE(Start(m_program));
    const std::string mode = FindVisibleWindow(kModeTitle, m_program.Pid());
    ASSERT_FALSE(mode.empty());
    const std::string window = ChooseMode(mode, "188", "120", kScreenTitle);
    ASSERT_FALSE(window.empty()) << Log();
    ASSERT_TRUE(m_player.Start({"ffplay", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=320x240:rate=25", "-noborder", "-left", "600", "-top", "300", "-an"},
                               "", m_root.Path() + "/ffplay.txt"));
    const std::string player = FindWindow("testsrc2");
    ASSERT_FALSE(player.empty());
    RunCommand({"xdotool", "windowfocus", "--sync", player});
    ASSERT_EQ(player + "\n", RunCommand({"xdotool", "getwindowfocus"}));

    TestProcess second;
    ASSERT_TRUE(Start(second, "second"));
    int code = -1;
    ASSERT_TRUE(second.Wait(30000, &code)) << "the second start runs on";
    EXPECT_EQ(0, code);
    EXPECT_EQ("Quorvix: already running: its window is brought forward\n", ReadFile(m_root.Path() + "/second.txt"));
    EXPECT_TRUE(WaitFor(10000, [&] { return RunCommand({"xdotool", "getwindowfocus"}) == window + "\n"; }))
        << RunCommand({"xdotool", "getwindowfocus"});

    EXPECT_EQ(window + "\n", RunCommand({"xdotool", "search", "--onlyvisible", "--name", kScreenTitle}));
    EXPECT_EQ("", RunCommand({"xdotool", "search", "--onlyvisible", "--name", kModeTitle}));
    const std::string log = Log();
    EXPECT_EQ(1u, Count(log, "program start")) << log;
    EXPECT_EQ(1u, Count(log, "command from the command line: show -> shown\n")) << log;
    // F3 still reaches the one recorder.
    RunCommand({"xdotool", "key", "F3"});
    EXPECT_TRUE(WaitFor(20000, [&] { return Recordings(m_clips).size() == 1; })) << Log();
}

// An instance killed outright leaves its socket behind: a command finds
// nobody there and says so, and the next start replaces it and answers.
TEST_F(ControlledProgram, ASocketLeftByAKilledInstanceIsReplaced)
{
    ASSERT_TRUE(Start(m_program));
    ASSERT_FALSE(FindVisibleWindow(kModeTitle, m_program.Pid()).empty());
    ASSERT_TRUE(fs::exists(m_socket));
    kill(m_program.Pid(), SIGKILL);
    int code = -1;
    ASSERT_TRUE(m_program.Wait(10000, &code));
    ASSERT_EQ(128 + SIGKILL, code);
    ASSERT_TRUE(fs::is_socket(m_socket));

    const Outcome o = Run({"--start"});
    EXPECT_EQ(1, o.code);
    EXPECT_EQ("Quorvix: no running instance to take the command (the socket " + m_socket +
                  " was left by an instance that ended)\n",
              o.err);

    ASSERT_TRUE(Start(m_program, "out2"));
    ASSERT_FALSE(FindVisibleWindow(kModeTitle, m_program.Pid()).empty()) << ReadFile(m_root.Path() + "/out2.txt");
    EXPECT_NE(std::string::npos,
              Log().find("commands from the command line on " + m_socket +
                         " (replaced the socket of an instance that ended)\n"))
        << Log();
    const Outcome stop = Run({"--stop"});
    EXPECT_EQ(0, stop.code) << stop.err;
    EXPECT_EQ("Quorvix: not recording, nothing to stop\n", stop.out);
}

// A connected local socket to `path`, or -1.
int ConnectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The instance answers only its own user, and a command goes only to an
// instance of its own user: root, who may open any socket, is turned away by
// an ordinary user's instance, and that user's command line does not talk to
// a socket root put in its place.
TEST_F(ControlledProgram, OnlyTheSameUserIsAnswered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    ASSERT_TRUE(GiveToTestUser(m_root.Path()));
    const std::string userSocket = m_runtime + "/quorvix-" + std::to_string(kTestUser) + ".sock";
    std::vector<std::string> argv = AsTestUser();
    const std::vector<std::string> program = Argv({});
    argv.insert(argv.end(), program.begin(), program.end());
    ASSERT_TRUE(m_program.Start(argv, m_root.Path(), m_root.Path() + "/out.txt"));
    ASSERT_FALSE(FindVisibleWindow(kModeTitle, m_program.Pid()).empty()) << ReadFile(m_root.Path() + "/out.txt");
    ASSERT_TRUE(WaitFor(10000, [&] { return fs::is_socket(userSocket); }));

    const int fd = ConnectTo(userSocket);
    ASSERT_GE(fd, 0);
    // Turned away at once: the command may not even get through.
    ssize_t sent = send(fd, "stop\n", 5, MSG_NOSIGNAL);
    (void)sent;
    std::string answer;
    char chunk[64];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ("denied\n", answer);
    EXPECT_NE(std::string::npos,
              Log().find("command server: a program of another user (uid 0) sent a command: denied\n"))
        << Log();
    EXPECT_TRUE(m_program.Running());
    m_program.Kill();

    // Root's socket where the user's instance would listen.
    fs::remove(userSocket);
    const int fake = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    userSocket.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(0, bind(fake, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, chmod(userSocket.c_str(), 0666));
    ASSERT_EQ(0, listen(fake, 4));
    argv = AsTestUser();
    const std::vector<std::string> command = Argv({"--stop"});
    argv.insert(argv.end(), command.begin(), command.end());
    TempDir out;
    ASSERT_TRUE(GiveToTestUser(out.Path()));
    TestProcess client;
    ASSERT_TRUE(client.Start(argv, m_root.Path(), out.Path() + "/out", out.Path() + "/err"));
    int code = -1;
    ASSERT_TRUE(client.Wait(20000, &code));
    close(fake);
    EXPECT_EQ(1, code);
    EXPECT_EQ("Quorvix: the running instance did not answer (the socket " + userSocket +
                  " is another user's (uid 0))\n",
              ReadFile(out.Path() + "/err"));
}

} // namespace
