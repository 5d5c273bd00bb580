// Recordings made on a Wayland desktop as a user makes them: the real program
// started from its own folder on the test desktop (Qt's Wayland platform, the
// desktop's screen cast portal, PipeWire and its PulseAudio server), screen
// mode chosen with the mouse, F3 and F4 pressed in its window, and the files
// it wrote checked by decoding them: every picture period filled, the moving
// client's pixels where they are on the screen, the sound, sound and picture
// together, the portal asked once and its permission kept, and what the user
// is told when the portal is missing, the dialog is cancelled or the sharing
// ends.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingChecks.h"
#include "SceneColours.h"
#include "FlashBeep.h"
#include "TestProcess.h"
#include "WaylandDesktop.h"
#include "e2e/ProgramWindows.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kModeTitle = "选择工作模式";
constexpr const char* kRecorderTitle = "录制桌面";
constexpr const char* kSceneTitle = "quorvix-test-scene";
constexpr int kScreenW = 1280;
constexpr int kScreenH = 720;

double MeanVolume(const fs::path& file, const std::string& dir)
{
    RunCommand({"sh", "-c",
                "ffmpeg -v info -i '" + file.string() + "' -map 0:a -af volumedetect -f null - 2>&1 | grep mean_volume > '" +
                    dir + "/vol.txt'"},
               nullptr, 60000);
    const std::string volume = ReadFile(dir + "/vol.txt");
    const size_t at = volume.find("mean_volume:");
    return at == std::string::npos ? -1000 : std::atof(volume.c_str() + at + 12);
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The desktop's portal with global shortcuts (test_portal.cpp) on a bus of
// its own, which hands screen sharing on to the desktop's real portal: a
// program started on that bus records as on the desktop's own, and its F3
// and F4 are bound at the portal. `options` go to test_portal.
class ShortcutsPortal {
public:
    explicit ShortcutsPortal(const std::vector<std::string>& options = {})
    {
        const char* desktopBus = getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!m_bus.Ready() || !desktopBus)
            return;
        std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + m_bus.Address(), PORTAL_BIN,
                                         std::string("--forward=") + desktopBus};
        argv.insert(argv.end(), options.begin(), options.end());
        m_ready = m_process.Start(argv, "", m_dir.Path() + "/portal.txt") &&
                  WaitFor(10000, [&] { return Output().find("ready\n") != std::string::npos; });
    }
    bool Ready() const { return m_ready; }
    // The environment of a program that uses this portal.
    std::string Env() const { return "DBUS_SESSION_BUS_ADDRESS=" + m_bus.Address(); }
    // What it was asked: "session PATH", "bind ID DESCRIPTION TRIGGER", "closed PATH".
    std::string Output() const { return ReadFile(m_dir.Path() + "/portal.txt"); }
    // Emits Activated of `id` for `session` ("" the newest session, which
    // is the program's).
    bool Activate(const std::string& session, const std::string& id) { return Control("Activate", session, id); }
    // Emits an Activated whose arguments make no sense.
    bool ActivateMalformed() { return Control("Malformed"); }

private:
    bool Control(const std::string& method, const std::string& session = "", const std::string& id = "")
    {
        std::vector<std::string> argv = {"dbus-send", "--bus=" + m_bus.Address(), "--print-reply",
                                         "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                         "org.quorvix.TestPortal." + method};
        if (method != "Malformed") {
            argv.push_back("string:" + session);
            argv.push_back("string:" + id);
        }
        int code = -1;
        RunCommand(argv, &code);
        return code == 0;
    }

    desktop::PrivateBus m_bus;
    TempDir m_dir;
    TestProcess m_process;
    bool m_ready = false;
};

class WaylandRecorder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_FALSE(desktop::Rig().empty()) << "run inside tests/wayland/wayland.sh"; }

    void SetUp() override
    {
        m_appDir = m_root.Path() + "/app/";
        m_clips = m_root.Path() + "/clips/";
        CopyProgramFolder(QUORVIX_BIN, m_appDir);
        ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + m_clips + "\n"));
    }

    void TearDown() override
    {
        m_program.Kill();
        m_scene.Kill();
        m_tone.Kill();
        // Nothing of this test stays on the desktop for the next one.
        WaitFor(10000, [] { return desktop::Windows().empty(); });
    }

    std::string Log() const { return ReadFile(m_appDir + "quorvix.log.txt"); }

    // Starts the program (with `env` before it, "NAME=value" each) and
    // chooses screen mode with the mouse: the screen button is the lower of
    // the two. false when the recorder window did not come up.
    bool OpenScreenRecorder(const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(m_appDir + "Quorvix");
        if (!m_program.Start(argv, m_root.Path(), m_root.Path() + "/out.txt"))
            return false;
        desktop::Window mode;
        if (!desktop::FindWindow(kModeTitle, &mode))
            return false;
        // A click that comes while the window is still being mapped is lost.
        return WaitFor(30000, [&] {
            desktop::Input({"click", std::to_string(mode.rect.x() + 188), std::to_string(mode.rect.y() + 120)});
            return desktop::FindWindow(kRecorderTitle, nullptr, 2000);
        });
    }

    // The moving client, tiled over the whole output under the program's
    // floating windows; the focus goes back to the recorder window.
    void ShowScene(bool moving = true)
    {
        std::vector<std::string> argv = {SCENE_BIN};
        if (!moving)
            argv.push_back("still");
        ASSERT_TRUE(m_scene.Start(argv, "", m_root.Path() + "/scene.txt"));
        desktop::Window scene;
        ASSERT_TRUE(desktop::FindWindow(kSceneTitle, &scene));
        ASSERT_TRUE(WaitFor(10000, [&] { return ReadFile(m_root.Path() + "/scene.txt").find("shown") != std::string::npos; }));
        EXPECT_EQ(QRect(0, 0, kScreenW, kScreenH), scene.rect);
        ASSERT_TRUE(desktop::Focus(kRecorderTitle));
    }

    // A tone into the microphone for the next 30 s.
    void SpeakTone()
    {
        const std::string tone = m_root.Path() + "/tone.wav";
        RunCommand({"sox", "-n", "-r", "11025", "-c", "2", "-b", "16", tone, "synth", "30", "sine", "440", "vol", "0.5"});
        ASSERT_TRUE(m_tone.Start({"paplay", "-d", "micfeed", tone}));
    }

    // Presses F3 and waits for the file; false when none came.
    bool StartRecording()
    {
        const size_t before = Recordings(m_clips).size();
        desktop::Input({"key", "F3"});
        return WaitFor(30000, [&] { return Recordings(m_clips).size() > before; });
    }

    // Presses F4 and waits until the program says the recording stopped.
    bool StopRecording()
    {
        const size_t before = Count(Log(), "screen recording stopped");
        desktop::Input({"key", "F4"});
        return WaitFor(30000, [&] { return Count(Log(), "screen recording stopped") > before; });
    }

    // Dismisses the message box titled `title` with Return.
    bool Dismiss(const std::string& title)
    {
        if (!desktop::Focus(title))
            return false;
        desktop::Input({"key", "Return"});
        return WaitFor(10000, [&] { return !desktop::FindWindow(title, nullptr, 0); });
    }

    // Closes the recorder window with Escape; the program's exit code.
    int CloseProgram()
    {
        desktop::Focus(kRecorderTitle);
        desktop::Input({"key", "Escape"});
        int code = -1;
        m_program.Wait(30000, &code);
        return code;
    }

    // Every picture period of the file got a picture from the screen: at
    // least 99 % of the video stream's periods from the first picture on (a
    // period without a picture is an empty packet; the first picture is
    // taken one period after the start), the pictures lasting as long as the
    // sound, about `seconds`. On a busy machine the encoder may fall behind now and then
    // and the packer drop a picture it was handed (the program logs how
    // many): those count as taken, and only those are missing from the file.
    void ExpectEveryPeriod(const fs::path& file, double seconds)
    {
        const auto duration = [&](const char* stream) {
            return Number(RunCommand({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                      "stream=duration", "-of", "default=nw=1", file.string()}),
                          "duration");
        };
        const double video = duration("v:0");
        const double audio = duration("a:0");
        const int frames = CountFrames(file);
        const std::string log = Log();
        const std::string key = "recording: " + file.string() + ": ";
        const size_t at = log.find(key);
        ASSERT_NE(std::string::npos, at) << log;
        int written = -1, dropped = -1;
        ASSERT_EQ(2, sscanf(log.c_str() + at + key.size(), "%d pictures written, %d dropped", &written, &dropped));
        const double periods = video * 25 - 1;
        printf("[ measured ] %d of %.0f periods taken (%.1f %%), %d dropped by the encoder, %d in the file; "
               "pictures %.2f s, sound %.2f s\n",
               written + dropped, periods, 100.0 * (written + dropped) / periods, dropped, frames, video, audio);
        EXPECT_NEAR(video, seconds, 1.5);
        EXPECT_NEAR(video, audio, 0.2);
        EXPECT_GE(written + dropped, 0.99 * periods) << "pictures in " << video << " s";
        EXPECT_EQ(written, frames);
        EXPECT_GE(frames, 0.9 * periods);
    }

    TempDir m_root;
    std::string m_appDir;
    std::string m_clips;
    TestProcess m_program;
    TestProcess m_scene;
    TestProcess m_tone;
};

TEST_F(WaylandRecorder, RecordsAMovingClientAndTheMicrophoneAtEveryPeriod)
{
    ASSERT_TRUE(OpenScreenRecorder()) << ReadFile(m_root.Path() + "/out.txt");
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("screen: wayland, as the session is Wayland (XDG_SESSION_TYPE=wayland)"))
        << log;
    ShowScene();
    SpeakTone();

    const int asked = desktop::TimesAsked();
    ASSERT_TRUE(StartRecording()) << Log();
    // A second F3 while recording starts nothing new.
    desktop::Input({"key", "F3"});
    WaitFor(10000, [] { return false; });
    ASSERT_TRUE(StopRecording()) << Log();
    EXPECT_LE(desktop::TimesAsked(), asked + 1) << "the portal asks once at most";

    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    const std::string streams = Probe(files[0], "stream=codec_name,width,height");
    EXPECT_NE(std::string::npos, streams.find("codec_name=mpeg4")) << streams;
    EXPECT_NE(std::string::npos, streams.find("width=640")) << streams;
    EXPECT_NE(std::string::npos, streams.find("height=480")) << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=mp3")) << streams;
    int code = -1;
    EXPECT_EQ("", RunCommand({"ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-"}, &code, 120000));
    EXPECT_EQ(0, code);
    ExpectEveryPeriod(files[0], 10);

    // The default region (0, 0, 640, 480) is the top left of the screen: the
    // client's top-left and bottom-left quadrants, where the program's own
    // window (in the middle of the screen) does not lie over them.
    const std::string picture = PictureAt(files[0], 5);
    ASSERT_EQ(size_t(640) * 480 * 3, picture.size());
    for (const QPoint p : {QPoint(20, 120), QPoint(300, 200), QPoint(630, 120)})
        EXPECT_TRUE(Near(picture, 640, p.x(), p.y(), scene::kTopLeft))
            << p.x() << "," << p.y() << ": " << Describe(picture, 640, p.x(), p.y());
    for (const QPoint p : {QPoint(20, 370), QPoint(300, 470)})
        EXPECT_TRUE(Near(picture, 640, p.x(), p.y(), scene::kBottomLeft))
            << p.x() << "," << p.y() << ": " << Describe(picture, 640, p.x(), p.y());
    // The bar runs along its band: its row differs from picture to picture.
    std::vector<std::string> bands;
    for (double t = 1; t < 9; t += 0.4) {
        const std::string rgb = PictureAt(files[0], t);
        const std::string band = rgb.substr(size_t(scene::kBandTop + scene::kBandHeight / 2) * 640 * 3, 640 * 3);
        if (std::find(bands.begin(), bands.end(), band) == bands.end())
            bands.push_back(band);
    }
    EXPECT_GE(bands.size(), 5u) << "the bar stood still in the recording";

    EXPECT_GT(MeanVolume(files[0], m_root.Path()), -30.0);
    EXPECT_EQ(0, CloseProgram()) << ReadFile(m_root.Path() + "/out.txt");
}

// The portal asks once: its permission is kept in the settings file, and
// the program started again records at the first F3 without asking. With
// the client standing still the desktop sends no new pictures, and the
// recording still has one every period.
TEST_F(WaylandRecorder, ThePortalAsksOnceAndAStillScreenFillsEveryPeriod)
{
    ASSERT_TRUE(OpenScreenRecorder()) << ReadFile(m_root.Path() + "/out.txt");
    ShowScene(false);
    const int asked = desktop::TimesAsked();
    ASSERT_TRUE(StartRecording()) << Log();
    EXPECT_EQ(asked + 1, desktop::TimesAsked()) << "the first recording asks";
    WaitFor(2000, [] { return false; });
    ASSERT_TRUE(StopRecording()) << Log();
    const std::string settings = ReadFile(m_appDir + "default.cfg");
    EXPECT_NE(std::string::npos, settings.find("screen.restore_token=")) << settings;
    EXPECT_NE(std::string::npos, settings.find("video.folder = " + m_clips)) << settings;
    ASSERT_EQ(0, CloseProgram());

    WaitFor(1100, [] { return false; }); // the next file gets a name of its own
    ASSERT_TRUE(OpenScreenRecorder()) << ReadFile(m_root.Path() + "/out.txt");
    ASSERT_TRUE(desktop::Focus(kRecorderTitle));
    ASSERT_TRUE(StartRecording()) << Log();
    EXPECT_EQ(asked + 1, desktop::TimesAsked()) << "the second run asked again";
    WaitFor(8000, [] { return false; });
    ASSERT_TRUE(StopRecording()) << Log();
    std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(2u, files.size());
    std::sort(files.begin(), files.end());
    ExpectEveryPeriod(files[1], 8);
    const std::string picture = PictureAt(files[1], 2.5);
    EXPECT_TRUE(Near(picture, 640, 20, 120, scene::kTopLeft)) << Describe(picture, 640, 20, 120);
    EXPECT_EQ(0, CloseProgram());
}

// No program reads the keys of another's window on Wayland: with the moving
// client focused, F3 starts nothing, and the command line (what a key bound in
// the desktop's settings runs) starts and stops the recording.
TEST_F(WaylandRecorder, TheCommandLineStartsAndStopsWhileAnotherWindowHasTheFocus)
{
    ASSERT_TRUE(OpenScreenRecorder()) << ReadFile(m_root.Path() + "/out.txt");
    ShowScene();
    ASSERT_TRUE(desktop::Focus(kSceneTitle));
    desktop::Input({"key", "F3"});
    WaitFor(3000, [] { return false; });
    EXPECT_TRUE(Recordings(m_clips).empty()) << "F3 reached the program from another window";

    int code = -1;
    const std::string started = RunCommand({m_appDir + "Quorvix", "--start"}, &code, 60000);
    ASSERT_EQ(0, code) << started << Log();
    std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    WaitFor(5000, [] { return false; });
    const std::string stopped = RunCommand({m_appDir + "Quorvix", "--stop"}, &code, 60000);
    EXPECT_EQ(0, code) << stopped << Log();
    EXPECT_EQ(1u, Count(Log(), "screen recording stopped")) << Log();
    ExpectEveryPeriod(files[0], 5);
    const std::string picture = PictureAt(files[0], 2.5);
    EXPECT_TRUE(Near(picture, 640, 20, 120, scene::kTopLeft)) << Describe(picture, 640, 20, 120);

    // Idle, a stop changes nothing; the program goes on.
    RunCommand({m_appDir + "Quorvix", "--stop"}, &code, 60000);
    EXPECT_EQ(0, code);
    EXPECT_EQ(1u, Recordings(m_clips).size());
    EXPECT_EQ(0, CloseProgram());
}

TEST_F(WaylandRecorder, WithoutAPortalTheStartIsRefusedWithAMessage)
{
    desktop::PrivateBus bus;
    ASSERT_TRUE(bus.Ready());
    ASSERT_TRUE(OpenScreenRecorder({"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}))
        << ReadFile(m_root.Path() + "/out.txt");
    desktop::Input({"key", "F3"});
    ASSERT_TRUE(desktop::FindWindow("无法开始录制", nullptr)) << Log();
    EXPECT_TRUE(Dismiss("无法开始录制"));
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("screen recorder: the screen cannot be read")) << log;
    EXPECT_TRUE(Recordings(m_clips).empty());
    EXPECT_EQ(0, CloseProgram());
}

TEST_F(WaylandRecorder, ACancelledDialogRefusesTheStartAndTheNextStartAsksAgain)
{
    ASSERT_TRUE(OpenScreenRecorder()) << ReadFile(m_root.Path() + "/out.txt");
    {
        desktop::RefusingUser user;
        desktop::Input({"key", "F3"});
        ASSERT_TRUE(desktop::FindWindow("无法开始录制", nullptr)) << Log();
        EXPECT_TRUE(Dismiss("无法开始录制"));
    }
    EXPECT_NE(std::string::npos, Log().find("the user cancelled the screen sharing dialog")) << Log();
    EXPECT_TRUE(Recordings(m_clips).empty());
    EXPECT_EQ(std::string::npos, ReadFile(m_appDir + "default.cfg").find("screen.restore_token"));

    const int asked = desktop::TimesAsked();
    ASSERT_TRUE(desktop::Focus(kRecorderTitle));
    ASSERT_TRUE(StartRecording()) << Log();
    EXPECT_EQ(asked + 1, desktop::TimesAsked());
    ASSERT_TRUE(StopRecording());
    EXPECT_EQ(0, CloseProgram());
}

// The sharing ends under a recording (the node that sends the pictures goes
// away, as when the user stops sharing from the desktop): the recording stops
// with a message naming the file, which keeps what was recorded, and the next
// F3 shares the screen again.
TEST_F(WaylandRecorder, TheEndOfTheSharingStopsTheRecordingWithAMessage)
{
    ASSERT_TRUE(OpenScreenRecorder()) << ReadFile(m_root.Path() + "/out.txt");
    ShowScene();
    ASSERT_TRUE(StartRecording()) << Log();
    const fs::path file = Recordings(m_clips)[0];
    WaitFor(2000, [] { return false; });
    const std::string log = Log();
    const size_t at = log.rfind("sharing node ");
    ASSERT_NE(std::string::npos, at) << log;
    const std::string node = std::to_string(std::atoi(log.c_str() + at + 13));
    int code = -1;
    RunCommand({"pw-cli", "destroy", node}, &code);
    ASSERT_EQ(0, code) << "node " << node;

    ASSERT_TRUE(desktop::FindWindow("录制已停止", nullptr)) << Log();
    EXPECT_NE(std::string::npos, Log().find("recording stopped, the source stopped delivering: " + file.string() +
                                            " (the desktop stopped sharing the screen"))
        << Log();
    EXPECT_TRUE(Dismiss("录制已停止"));
    EXPECT_EQ("", RunCommand({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, &code, 60000));
    EXPECT_EQ(0, code);
    EXPECT_GE(CountFrames(file), 40) << "pictures of 2 s";

    WaitFor(1100, [] { return false; });
    ASSERT_TRUE(desktop::Focus(kRecorderTitle));
    ASSERT_TRUE(StartRecording()) << Log();
    WaitFor(1000, [] { return false; });
    ASSERT_TRUE(StopRecording());
    EXPECT_EQ(2u, Recordings(m_clips).size());
    EXPECT_EQ(0, CloseProgram());
}

// Where the desktop's portal offers global shortcuts, F3 and F4 are bound
// there (with their Chinese descriptions) and start and stop from any window;
// activations of another session, of a shortcut the program did not ask for
// or that make no sense change nothing, and the session ends with the
// program.
TEST_F(WaylandRecorder, ThePortalsGlobalShortcutsStartAndStopFromAnyWindow)
{
    ShortcutsPortal portal;
    ASSERT_TRUE(portal.Ready()) << portal.Output();
    ASSERT_TRUE(OpenScreenRecorder({portal.Env()})) << ReadFile(m_root.Path() + "/out.txt");
    ASSERT_TRUE(WaitFor(20000, [&] {
        return Log().find("hot keys: F3 and F4 through the desktop's global shortcuts portal, everywhere "
                          "(start: F3, stop: F4)") != std::string::npos;
    })) << Log() << portal.Output();
    const std::string asked = portal.Output();
    EXPECT_NE(std::string::npos, asked.find("bind start 开始录制 F3\n")) << asked;
    EXPECT_NE(std::string::npos, asked.find("bind stop 停止录制 F4\n")) << asked;
    const size_t at = asked.find("session ");
    ASSERT_NE(std::string::npos, at) << asked;
    const std::string session = asked.substr(at + 8, asked.find('\n', at) - at - 8);

    ShowScene();
    ASSERT_TRUE(desktop::Focus(kSceneTitle));
    ASSERT_TRUE(portal.Activate("", "start"));
    ASSERT_TRUE(WaitFor(30000, [&] { return Recordings(m_clips).size() == 1; })) << Log();

    // Under the recording: a stop for another session, an id the program
    // did not bind and an activation that makes no sense are passed over.
    ASSERT_TRUE(portal.Activate("/org/freedesktop/portal/desktop/session/1_1/other", "stop"));
    ASSERT_TRUE(portal.Activate("", "pause"));
    ASSERT_TRUE(portal.ActivateMalformed());
    EXPECT_TRUE(WaitFor(10000, [&] {
        const std::string log = Log();
        return log.find("ignored the activation of \"stop\" for another session") != std::string::npos &&
               log.find("ignored the activation of an unknown shortcut \"pause\"") != std::string::npos &&
               log.find("ignored an activation that makes no sense") != std::string::npos;
    })) << Log();
    WaitFor(2000, [] { return false; }); // the recording's length
    EXPECT_EQ(0u, Count(Log(), "screen recording stopped")) << Log();
    ASSERT_TRUE(portal.Activate("", "stop"));
    ASSERT_TRUE(WaitFor(30000, [&] { return Count(Log(), "screen recording stopped") == 1; })) << Log();

    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    int code = -1;
    EXPECT_EQ("", RunCommand({"ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-"}, &code, 120000));
    EXPECT_EQ(0, code);
    EXPECT_GE(CountFrames(files[0]), 40) << "pictures of 2 s";
    const std::string picture = PictureAt(files[0], 1);
    EXPECT_TRUE(Near(picture, 640, 20, 120, scene::kTopLeft)) << Describe(picture, 640, 20, 120);

    EXPECT_EQ(0, CloseProgram());
    EXPECT_NE(std::string::npos, portal.Output().find("closed " + session + "\n")) << portal.Output();
}

// Where the portal offers no global shortcuts (the desktop's own here, as on
// every desktop with xdg-desktop-portal before 1.17 or a back end without
// them), the user cancels or the portal refuses the binding, or its answer
// lacks the session, F3 and F4 work while the program's window has the focus,
// and the log says why.
TEST_F(WaylandRecorder, WithoutThePortalsGlobalShortcutsTheKeysWorkInTheWindow)
{
    struct Case {
        std::vector<std::string> portalOptions; // empty: the desktop's own portal
        std::string reason;
        bool sessionClosed;
    };
    const Case cases[] = {
        {{}, "the desktop's portal offers no global shortcuts (", false},
        {{"--bind-response=1"}, "BindShortcuts: the user cancelled (response 1)", true},
        {{"--bind-response=2"}, "BindShortcuts: the portal refused (response 2)", true},
        {{"--session-handle=none"}, "CreateSession: the portal gave no session", false},
    };
    size_t recordings = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::unique_ptr<ShortcutsPortal> portal;
        std::vector<std::string> env;
        if (!c.portalOptions.empty()) {
            portal = std::make_unique<ShortcutsPortal>(c.portalOptions);
            ASSERT_TRUE(portal->Ready()) << portal->Output();
            env.push_back(portal->Env());
        }
        ASSERT_TRUE(OpenScreenRecorder(env)) << ReadFile(m_root.Path() + "/out.txt");
        const std::string line = "hot keys: F3 and F4 while a window of the program has the focus (Wayland): " + c.reason;
        EXPECT_TRUE(WaitFor(20000, [&] { return Log().find(line) != std::string::npos; })) << Log();
        ASSERT_TRUE(desktop::Focus(kRecorderTitle));
        ASSERT_TRUE(StartRecording()) << Log();
        ASSERT_TRUE(StopRecording()) << Log();
        EXPECT_EQ(++recordings, Recordings(m_clips).size());
        EXPECT_EQ(0, CloseProgram());
        if (portal) {
            EXPECT_EQ(c.sessionClosed, portal->Output().find("closed ") != std::string::npos) << portal->Output();
        }
        // The next run starts with a log of its own.
        std::remove((m_appDir + "quorvix.log.txt").c_str());
        WaitFor(1100, [] { return false; }); // the next file gets a name of its own
    }
}

// A client that turns white for 0.2 s and beeps into the microphone for
// 0.1 s at every whole second, flash and beep placed on one clock (the scene's
// "sync" mode): in the file the beeps start with the flashes. The flash is
// seen in the first picture taken after it reached the program, up to one
// picture period late.
TEST_F(WaylandRecorder, SoundAndPictureStayTogether)
{
    ASSERT_TRUE(OpenScreenRecorder()) << ReadFile(m_root.Path() + "/out.txt");
    ASSERT_TRUE(m_scene.Start({"env", "PULSE_SINK=micfeed", SCENE_BIN, "sync"}, "", m_root.Path() + "/scene.txt"));
    ASSERT_TRUE(desktop::FindWindow(kSceneTitle, nullptr));
    ASSERT_TRUE(WaitFor(10000, [&] { return ReadFile(m_root.Path() + "/scene.txt").find("shown") != std::string::npos; }));
    ASSERT_TRUE(desktop::Focus(kRecorderTitle));
    ASSERT_TRUE(StartRecording()) << Log();
    WaitFor(8000, [] { return false; });
    ASSERT_TRUE(StopRecording()) << Log();
    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());

    // Brightness of a square beside the program's window, one byte a
    // picture at 25 a second from 0.
    const std::string pictures = RunCommand({"ffmpeg", "-v", "error", "-i", files[0].string(), "-map", "0:v", "-vf",
                                             "crop=64:64:250:150,scale=1:1:flags=area,format=gray", "-vsync", "cfr",
                                             "-r", "25", "-f", "rawvideo", "-"},
                                            nullptr, 120000);
    const std::string sound = RunCommand(
        {"ffmpeg", "-v", "error", "-i", files[0].string(), "-map", "0:a", "-ac", "1", "-ar", "44100", "-f", "s16le", "-"},
        nullptr, 120000);
    ASSERT_GT(pictures.size(), 100u);
    ASSERT_GT(sound.size(), 44100u * 2 * 4);
    const std::vector<double> offsets = FlashBeepOffsets(pictures, sound);
    ASSERT_GE(offsets.size(), 4u);
    const double median = offsets[offsets.size() / 2];
    printf("[ measured ] sound %+.0f ms from the picture (median of %zu)\n", median * 1000, offsets.size());
    // The flash shows up to one compositor frame after its moment and is
    // seen up to one picture period after that: the sound comes at most
    // that much before the picture, and never much after it.
    EXPECT_LT(median, 0.02);
    EXPECT_GT(median, -0.06);
    EXPECT_EQ(0, CloseProgram());
}

} // namespace
