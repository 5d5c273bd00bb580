// The camera recorder window, and the camera in a screen recording, with the
// fake V4L2 device in place of a camera (a test build's only stand-in): the
// pictures are recorded at the camera's own size, 25 a second, with sound; a
// start without a usable camera is refused; closing finishes the file; the
// floating camera picture is part of what a screen recording takes.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <linux/videodev2.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QScreen>
#include <QToolButton>

#include "CameraPanel.h"

#include "AviRepair.h"
#include "ChineseText.h"
#include "CameraRecorder.h"
#include "FakeV4l2Device.h"
#include "LogLines.h"
#include "OS_Log.h"
#include "RecorderTestSupport.h"
#include "ScreenRecorder.h"
#include "Startup.h"
#include "TestProcess.h"
#include "V4l2Syscalls.h"
#include "VideoBox.h"

namespace fs = std::filesystem;
using namespace recordertest;

namespace {

constexpr uint32_t kCameraCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
constexpr int kW = 320;
constexpr int kH = 240;

// A YUYV picture of one colour: a strong red (Y 81, U 90, V 240).
std::vector<uint8_t> RedPicture(uint32_t)
{
    std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 2);
    for (size_t i = 0; i < p.size(); i += 4) {
        p[i] = 81;
        p[i + 1] = 90;
        p[i + 2] = 81;
        p[i + 3] = 240;
    }
    return p;
}

std::string Probe(const fs::path& file, const char* stream, const char* entries)
{
    return RunCommand({ "ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
                        "csv=p=0", file.string() });
}

// The colour of one pixel of the picture shown at `seconds` into the file.
bool PixelAt(const fs::path& file, double seconds, int x, int y, int rgb[3])
{
    const std::string raw = file.string() + ".rgb";
    int code = -1;
    RunCommand({ "ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v",
                 "1", "-vf", "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo",
                 "-pix_fmt", "rgb24", raw },
               &code, 60000);
    const std::string bytes = ReadFile(raw);
    if (code != 0 || bytes.size() != 3)
        return false;
    for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<unsigned char>(bytes[i]);
    return true;
}

// The pictures in a recording, counted by decoding them (as ffprobe prints it).
std::string CountVideoFrames(const fs::path& file)
{
    return RunCommand({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", file.string() });
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        m_clips = m_root.Path() + "/clips/";
        g_videoFolder = m_clips;
        SetV4l2Syscalls(&m_fake);
    }

    void TearDown() override
    {
        StopCamera();
        m_recorder.reset();
        m_screen.reset();
        SetV4l2Syscalls(nullptr);
    }

    void AddCamera(uint32_t pixelFormat)
    {
        FakeV4l2Device::Node node = FakeV4l2Device::MakeNode("video0", "Fake Cam", kCameraCaps);
        node.pixelFormat = pixelFormat;
        node.width = kW;
        node.height = kH;
        node.bytesPerLine = pixelFormat == V4L2_PIX_FMT_YUYV ? kW * 2 : kW;
        node.sizeImage = pixelFormat == V4L2_PIX_FMT_YUYV ? kW * kH * 2 : kW * kH * 3 / 2;
        node.frames = pixelFormat == V4L2_PIX_FMT_YUYV
            ? FakeV4l2Device::FrameMaker(RedPicture)
            : FakeV4l2Device::FrameMaker([](uint32_t) { return std::vector<uint8_t>(kW * kH * 3 / 2, 128); });
        m_fake.AddNode(node);
    }

    // Pictures at about 30 a second, as a webcam sends them.
    void RunCamera()
    {
        m_running = true;
        m_producer = std::thread([this] {
            while (m_running) {
                m_fake.Produce("video0", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }

    // A YUY2 camera sending pictures, and the recorder window open on it.
    void OpenRecorderOnARunningCamera()
    {
        AddCamera(V4L2_PIX_FMT_YUYV);
        ShowRecorder();
        RunCamera();
    }

    void ShowRecorder()
    {
        m_recorder = std::make_unique<CameraRecorder>();
        m_recorder->setAttribute(Qt::WA_QuitOnClose, false);
        m_recorder->show();
    }

    void StopCamera()
    {
        m_running = false;
        if (m_producer.joinable())
            m_producer.join();
    }

    TempDir m_root;
    std::string m_clips;
    FakeV4l2Device m_fake;
    std::atomic<bool> m_running{ false };
    std::thread m_producer;
    std::unique_ptr<CameraRecorder> m_recorder;
    std::unique_ptr<ScreenRecorder> m_screen;
};

TEST_F(CameraTest, RecordsTheCameraAtItsSizeWithSound)
{
    OpenRecorderOnARunningCamera();
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    ASSERT_TRUE(m_recorder->IsRecording());
    // A second start does nothing.
    m_recorder->OnStartRecord();
    Pause(2500);
    m_recorder->OnStopRecord();
    EXPECT_FALSE(m_recorder->IsRecording());
    // The camera goes on for the preview.
    EXPECT_TRUE(m_fake.Streaming("video0"));

    const auto files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    const std::string name = files[0].filename().string();
    EXPECT_EQ("-camera.avi", name.substr(name.size() - 11)) << name;
    EXPECT_EQ("mpeg4,320,240,25/1\n", Probe(files[0], "v:0", "stream=codec_name,width,height,r_frame_rate"));
    EXPECT_EQ("mp3,44100,2\n", Probe(files[0], "a:0", "stream=codec_name,sample_rate,channels"));
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
    const std::string frames = CountVideoFrames(files[0]);
    EXPECT_GT(std::atoi(frames.c_str()), 40) << frames; // 25 a second for about 2.5 s
    int rgb[3];
    ASSERT_TRUE(PixelAt(files[0], 1.0, kW / 2, kH / 2, rgb));
    EXPECT_GT(rgb[0], 180);
    EXPECT_LT(rgb[1], 60);
    EXPECT_LT(rgb[2], 60);
}

TEST_F(CameraTest, StartWithoutAUsableCameraIsRefused)
{
    struct Case {
        const char* what;
        bool camera;
        uint32_t pixelFormat;
    } cases[] = {
        { "no camera", false, 0 },
        { "pictures the encoder cannot take (YV12)", true, V4L2_PIX_FMT_YVU420 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.camera)
            AddCamera(c.pixelFormat);
        ShowRecorder();
        if (c.camera)
            RunCamera();
        EXPECT_TRUE(WithMessageBox([&] { m_recorder->OnStartRecord(); },
                                   [](QMessageBox* box) {
                                       EXPECT_EQ(QString::fromUtf8("无法开始录制"), box->windowTitle());
                                   }));
        EXPECT_FALSE(m_recorder->IsRecording());
        EXPECT_TRUE(FilesIn(m_clips).empty());
        StopCamera();
        m_recorder.reset();
    }
}

// The recorder windows' own texts (buttons, tool tips, titles, the camera
// panel's) put full-width punctuation beside Chinese characters.
TEST_F(CameraTest, TheRecorderWindowsUseFullWidthPunctuation)
{
    ShowRecorder();
    m_screen = std::make_unique<ScreenRecorder>();
    m_screen->setAttribute(Qt::WA_QuitOnClose, false);
    for (QWidget* window : std::initializer_list<QWidget*>{ m_recorder.get(), m_screen.get() })
        EXPECT_EQ(QStringList(), chinesetext::HalfWidthBesideChinese(window)) << window->objectName().toStdString();
}

// Sets an environment variable (or unsets it, for null) while it lives.
class EnvVar {
public:
    EnvVar(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = getenv(name))
            m_old = std::string(old), m_had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// The folder button hands the output folder to the desktop's opener
// (xdg-open, the real one) on a desktop without a file manager of its own
// and without any handler for folders, so that what opens the folder is what
// the case sets up: a program given as the browser, or nothing. When nothing
// shows the folder, a message says so and names it.
TEST_F(CameraTest, TheFolderButtonSaysWhenNoFileManagerShowsTheFolder)
{
    struct Case {
        const char* what;
        bool opener;  // xdg-open is on the search path
        bool handler; // and finds a program that shows the folder
    } cases[] = {
        { "a program that shows folders", true, true },
        { "nothing to show folders with", true, false },
        { "no xdg-open", false, false },
    };
    const std::string folder = m_clips.substr(0, m_clips.size() - 1);
    AddCamera(V4L2_PIX_FMT_YUYV);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir desktop;
        const std::string shown = desktop.Path() + "/shown.txt";
        const std::string manager = desktop.Path() + "/file-manager";
        ASSERT_TRUE(WriteFile(manager, "#!/bin/sh\nprintf '%s' \"$1\" > '" + shown + "'\n"));
        ASSERT_EQ(0, chmod(manager.c_str(), 0755));
        const std::string empty = desktop.Path() + "/empty";
        ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
        const std::string path = c.opener ? std::string(getenv("PATH")) : empty;
        EnvVar envs[] = {
            { "PATH", path.c_str() },
            { "BROWSER", c.handler ? manager.c_str() : "false" },
            { "XDG_CURRENT_DESKTOP", nullptr },
            { "DESKTOP_SESSION", nullptr },
            { "XDG_SESSION_DESKTOP", nullptr },
            { "KDE_FULL_SESSION", nullptr },
            { "GNOME_DESKTOP_SESSION_ID", nullptr },
            { "XDG_DATA_HOME", empty.c_str() },
            { "XDG_DATA_DIRS", empty.c_str() },
            { "XDG_CONFIG_HOME", empty.c_str() },
            { "XDG_CONFIG_DIRS", empty.c_str() },
        };
        LogLines log;
        ShowRecorder();
        QString title, text;
        const bool message = WithMessageBox(
            [&] {
                m_recorder->findChild<QToolButton*>("btnFolder")->click();
                Until(20000, [&] {
                    return !title.isEmpty() || log.Has(LOG_INFO, "xdg-open opened") ||
                        log.Has(LOG_ERROR, "no file manager opened");
                });
                // A message comes after the error line that explains it.
                if (log.Has(LOG_ERROR, "no file manager opened"))
                    Until(20000, [&] { return !title.isEmpty(); });
            },
            [&](QMessageBox* box) {
                title = box->windowTitle();
                text = box->text();
            });
        EXPECT_TRUE(fs::is_directory(folder));
        if (c.handler) {
            EXPECT_FALSE(message) << text.toStdString();
            EXPECT_EQ(m_clips, ReadFile(shown));
            EXPECT_EQ("", log.Text(LOG_ERROR));
        } else {
            ASSERT_TRUE(message) << log.Text(LOG_INFO);
            EXPECT_EQ(QString::fromUtf8("无法打开文件夹"), title);
            EXPECT_TRUE(text.contains(QString::fromStdString(folder))) << text.toStdString();
            EXPECT_TRUE(log.Has(LOG_ERROR, ("no file manager opened " + folder).c_str())) << log.Text(LOG_INFO);
        }
        m_recorder.reset();
    }
}

// A file that reaches the file-size limit (the program ignores the signal
// that would end it there) stops its recording: a message box names the
// file, the window is idle again, and what was written decodes in a file
// that is finished at once, with its length.
TEST_F(CameraTest, AFileAtTheSizeLimitStopsTheRecordingWithAMessage)
{
    OpenRecorderOnARunningCamera();
    LogLines log;

    constexpr rlim_t kLimit = 40 * 1024;
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    rlimit limit = old;
    limit.rlim_cur = kLimit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    ASSERT_TRUE(m_recorder->IsRecording());
    const auto files = FilesIn(m_clips);
    QString title;
    QString text;
    const bool boxShown = WithMessageBox([&] { Until(30000, [&] { return !m_recorder->IsRecording(); }); },
                                         [&](QMessageBox* box) {
                                             title = box->windowTitle();
                                             text = box->text();
                                         });
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);

    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(boxShown);
    EXPECT_FALSE(m_recorder->IsRecording());
    EXPECT_EQ(QString::fromUtf8("录制已停止"), title);
    EXPECT_TRUE(text.contains(QString::fromStdString(files[0].string()))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("File too large"))) << text.toStdString();
    EXPECT_LE(fs::file_size(files[0]), kLimit);
    const std::string frames =
        RunCommand({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                     "stream=nb_read_frames", "-of", "csv=p=0", files[0].string() });
    EXPECT_GT(std::atoi(frames.c_str()), 5) << frames;
    EXPECT_EQ(0, AviRepair::Inspect(files[0].string())) << "finished";
    const std::string length = RunCommand(
        { "ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", files[0].string() });
    const double duration = std::atof(length.c_str());
    EXPECT_GE(duration, std::atoi(frames.c_str()) / 25.0 - 0.1) << length;
    EXPECT_EQ(1u, log.Find(LOG_ERROR, "recording stopped, the file takes no more data").size());

    // Idle: the next start records again, and its stop finishes the file.
    Pause(1100); // a new second, a new file name
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    EXPECT_TRUE(m_recorder->IsRecording());
    Pause(1000);
    m_recorder->OnStopRecord();
    EXPECT_EQ(2u, FilesIn(m_clips).size());
}

// The output folder deleted during a recording: the recording goes on into
// a folder made again, the file back under its name; and when the folder
// cannot be made again (a file stands where its parent was), the recording
// stops with a message that says the file is lost.
TEST_F(CameraTest, AFolderDeletedDuringARecordingIsMadeAgainOrSaysTheFileIsLost)
{
    struct Case {
        const char* what;
        bool blocked;
    } cases[] = { { "made again", false }, { "cannot be made again", true } };
    OpenRecorderOnARunningCamera();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = m_root.Path() + "/" + (c.blocked ? "blocked" : "gone");
        g_videoFolder = parent + "/clips/";
        QString title;
        QString text;
        fs::path file;
        const bool boxShown = WithMessageBox(
            [&] {
                ASSERT_EQ(0, m_recorder->OnStartRecord());
                const auto files = FilesIn(g_videoFolder);
                ASSERT_EQ(1u, files.size());
                file = files[0];
                Pause(1500);
                fs::remove_all(parent);
                if (c.blocked) {
                    std::ofstream(parent) << "not a folder";
                    EXPECT_TRUE(Until(10000, [&] { return !m_recorder->IsRecording(); }));
                    return;
                }
                ASSERT_TRUE(Until(5000, [&] { return fs::exists(file); }));
                Pause(1000);
                EXPECT_TRUE(m_recorder->IsRecording());
                m_recorder->OnStopRecord();
            },
            [&](QMessageBox* box) {
                title = box->windowTitle();
                text = box->text();
            });
        EXPECT_FALSE(m_recorder->IsRecording());
        EXPECT_EQ(c.blocked, boxShown);
        if (c.blocked) {
            EXPECT_EQ(QString::fromUtf8("录制已停止"), title);
            EXPECT_TRUE(text.contains(QString::fromStdString(file.string()))) << text.toStdString();
            EXPECT_TRUE(text.contains(QString::fromUtf8("已丢失"))) << text.toStdString();
            continue;
        }
        EXPECT_EQ(0, AviRepair::Inspect(file.string())) << "finished";
        int code = -1;
        EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-" }, &code, 60000));
        EXPECT_EQ(0, code);
        const std::string frames = CountVideoFrames(file);
        EXPECT_GT(std::atoi(frames.c_str()), 50) << frames; // 25 a second for 2.5 s and more
    }
}

TEST_F(CameraTest, ClosingDuringARecordingFinishesTheFileAndClosesTheCamera)
{
    OpenRecorderOnARunningCamera();
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    Pause(1000);
    m_recorder->close();
    EXPECT_FALSE(m_recorder->IsRecording());
    EXPECT_FALSE(m_fake.Streaming("video0"));
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<VideoBox*>(w)) {
            EXPECT_FALSE(w->isVisible());
        }
    }
    const auto files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
}

TEST_F(CameraTest, UnpluggingTheCameraStopsTheRecordingWithAMessageAndACompleteFile)
{
    OpenRecorderOnARunningCamera();
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    Pause(2000);
    const auto files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    QString title, text;
    EXPECT_TRUE(WithMessageBox(
        [&] {
            m_fake.Unplug("video0");
            // The box comes up in the same turn of the window thread as the stop.
            EXPECT_TRUE(Until(20000, [&] { return !m_recorder->IsRecording(); }));
        },
        [&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
        }));
    EXPECT_EQ(QString::fromUtf8("录像已停止"), title);
    EXPECT_TRUE(text.contains(QString::fromStdString(files[0].string()))) << text.toStdString();
    StopCamera();

    // The panel is left without a camera, and the window idle: a new start is refused.
    auto* panel = m_recorder->findChild<CameraPanel*>("cameraPanel");
    ASSERT_NE(nullptr, panel);
    EXPECT_FALSE(panel->IsCameraOpen());
    EXPECT_EQ(0, panel->PictureWidth());
    EXPECT_EQ(-1, panel->findChild<QComboBox*>("cmboxCamera")->currentIndex());
    EXPECT_TRUE(m_recorder->findChild<QToolButton*>("btnStart")->isEnabled());
    EXPECT_TRUE(WithMessageBox([&] { m_recorder->OnStartRecord(); },
                               [](QMessageBox* box) {
                                   EXPECT_EQ(QString::fromUtf8("无法开始录制"), box->windowTitle());
                               }));
    EXPECT_FALSE(m_recorder->IsRecording());

    // The file is finished: it decodes without an error, about two seconds of pictures.
    ASSERT_EQ(1u, FilesIn(m_clips).size());
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
    const std::string frames = CountVideoFrames(files[0]);
    EXPECT_GT(std::atoi(frames.c_str()), 30) << frames;
    EXPECT_EQ("mp3,44100,2\n", Probe(files[0], "a:0", "stream=codec_name,sample_rate,channels"));
}

// Pictures take the place of the moment the camera took them, not of the
// moment they reached the program: a camera that hands them over two at a
// time (as a busy USB bus does) loses none of them.
TEST_F(CameraTest, PicturesArrivingInPairsAreAllRecorded)
{
    AddCamera(V4L2_PIX_FMT_YUYV);
    ShowRecorder();
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    std::atomic<int> produced{ 0 };
    m_running = true;
    m_producer = std::thread([&] {
        // Taken 40 ms apart, one picture for each period of the recording.
        while (m_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            m_fake.Produce("video0", 2, false, 0, 40000);
            produced += 2;
        }
    });
    Pause(2500);
    StopCamera();
    Pause(200); // the last pair reaches the window
    m_recorder->OnStopRecord();

    const auto files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    const int frames = std::atoi(CountVideoFrames(files[0]).c_str());
    // The first picture may have been taken before the recording began.
    EXPECT_GE(frames, produced - 2) << frames << " of " << produced.load();
    EXPECT_LE(frames, produced.load());
}

// Every way the camera's capture can break down ends a recording as an
// unplugged camera does: with a message naming the complete file.
class CameraFault : public CameraTest, public ::testing::WithParamInterface<int> {};

TEST_P(CameraFault, StopsTheRecordingLikeAnUnpluggedCamera)
{
    const std::function<void(FakeV4l2Device::Node&)> faults[] = {
        [](FakeV4l2Device::Node& n) { n.pollErrno = EIO; },
        [](FakeV4l2Device::Node& n) { n.failing[VIDIOC_DQBUF] = EIO; },
        [](FakeV4l2Device::Node& n) { n.failing[VIDIOC_QBUF] = EIO; },
        [](FakeV4l2Device::Node& n) { n.badIndex = true; },
    };
    OpenRecorderOnARunningCamera();
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    Pause(1500);
    const auto files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    QString title, text;
    EXPECT_TRUE(WithMessageBox(
        [&] {
            m_fake.Edit("video0", faults[GetParam()]);
            EXPECT_TRUE(Until(20000, [&] { return !m_recorder->IsRecording(); }));
        },
        [&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
        }));
    EXPECT_EQ(QString::fromUtf8("录像已停止"), title);
    EXPECT_TRUE(text.contains(QString::fromStdString(files[0].string()))) << text.toStdString();
    StopCamera();
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
    const std::string frames = CountVideoFrames(files[0]);
    EXPECT_GT(std::atoi(frames.c_str()), 20) << frames;
}

// Waiting for pictures fails, taking one fails, giving a buffer back fails,
// the device hands back a buffer it never had.
INSTANTIATE_TEST_SUITE_P(Faults, CameraFault, ::testing::Values(0, 1, 2, 3));

// A sound server of the test's own with a tone for a microphone and a sink
// whose monitor is the stereo mix; the test may kill it.
class OwnSoundServer {
public:
    OwnSoundServer()
    {
        fs::create_directories(m_dir.Path() + "/runtime");
        fs::permissions(m_dir.Path() + "/runtime", fs::perms::owner_all);
        m_socket = m_dir.Path() + "/native";
        m_process.Start({ "env", "HOME=" + m_dir.Path(), "XDG_RUNTIME_DIR=" + m_dir.Path() + "/runtime", "pulseaudio",
                          "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                          "--load=module-native-protocol-unix socket=" + m_socket,
                          "--load=module-null-sink sink_name=out",
                          "--load=module-sine-source source_name=tone rate=11025" },
                        std::string(), m_dir.Path() + "/pulse.log");
        m_up = WaitFor(20000, [&] {
            int code = -1;
            RunCommand({ "pactl", "-s", Server(), "info" }, &code);
            return code == 0;
        });
    }
    ~OwnSoundServer() { m_process.Kill(); }
    void Kill() { m_process.Kill(); }
    bool Up() const { return m_up; }
    std::string Server() const { return "unix:" + m_socket; }

private:
    TempDir m_dir;
    std::string m_socket;
    TestProcess m_process;
    bool m_up = false;
};

// The sound of `file` decoded to 16-bit stereo at 44100 Hz.
std::vector<int16_t> DecodedSound(const fs::path& file)
{
    const std::string raw = file.string() + ".pcm";
    int code = -1;
    RunCommand({ "ffmpeg", "-v", "error", "-y", "-i", file.string(), "-map", "0:a", "-f", "s16le", "-ac", "2", "-ar",
                 "44100", raw },
               &code, 60000);
    const std::string bytes = ReadFile(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

int Peak(const std::vector<int16_t>& s, size_t from, size_t to)
{
    int peak = 0;
    for (size_t i = from; i < to && i < s.size(); ++i)
        peak = std::max(peak, std::abs(int(s[i])));
    return peak;
}

TEST_F(CameraTest, TheSoundServerDyingLeavesSilenceToTheEndOfTheFile)
{
    OwnSoundServer sound;
    ASSERT_TRUE(sound.Up());
    const char* old = getenv("PULSE_SERVER");
    const std::string shared = old ? old : "";
    setenv("PULSE_SERVER", sound.Server().c_str(), 1);
    AddCamera(V4L2_PIX_FMT_YUYV);
    m_recorder = std::make_unique<CameraRecorder>();
    // The panel's captures are open: the shared server again for what follows.
    if (old)
        setenv("PULSE_SERVER", shared.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    m_recorder->setAttribute(Qt::WA_QuitOnClose, false);
    m_recorder->show();
    RunCamera();
    Pause(2000); // the captures of a freshly started server settle
    ASSERT_EQ(0, m_recorder->OnStartRecord());
    Pause(2000);
    sound.Kill();
    Pause(3000);
    m_recorder->OnStopRecord();

    const auto files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
    const std::string frames = CountVideoFrames(files[0]);
    const double pictureSeconds = std::atof(frames.c_str()) / 25.0;
    const std::vector<int16_t> pcm = DecodedSound(files[0]);
    const double soundSeconds = double(pcm.size()) / 2 / 44100;
    // The sound lasts as long as the pictures, well past the server's death.
    EXPECT_GT(pictureSeconds, 4.0) << frames;
    EXPECT_NEAR(soundSeconds, pictureSeconds, 0.5) << soundSeconds << " s of sound, " << pictureSeconds
                                                   << " s of pictures";
    // The tone while the server lived, silence to the end after it (where
    // exactly the sound sits in the file is for the sync tests to judge).
    const size_t second = 2 * 44100;
    ASSERT_GT(pcm.size(), second * 4);
    std::string profile; // peaks of each half second, for a failure's message
    for (size_t at = 0; at < pcm.size(); at += second / 2)
        profile += std::to_string(Peak(pcm, at, at + second / 2)) + " ";
    EXPECT_GT(Peak(pcm, 0, pcm.size() - second * 5 / 2), 3000) << profile;
    EXPECT_LT(Peak(pcm, pcm.size() - second, pcm.size()), 200) << profile;
}

// The camera button of a screen recorder in the bottom right corner of the
// screen: the camera panel (titled in Chinese) and the camera's picture lie on
// the screen; closed and opened again, the panel brings the picture back.
TEST_F(CameraTest, TheScreenRecordersCameraWindowsStayOnTheScreenAndComeBack)
{
    AddCamera(V4L2_PIX_FMT_YUYV);
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    m_screen = std::make_unique<ScreenRecorder>();
    m_screen->setAttribute(Qt::WA_QuitOnClose, false);
    m_screen->show();
    m_screen->move(screen.right() + 1 - m_screen->width(), screen.bottom() + 1 - m_screen->height());
    RunCamera();
    auto findWindows = [&](CameraPanel*& panel, VideoBox*& box) {
        panel = nullptr;
        box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* p = qobject_cast<CameraPanel*>(w); p && p->isVisible())
                panel = p;
            if (auto* b = qobject_cast<VideoBox*>(w); b && b->isVisible())
                box = b;
        }
        return panel && box;
    };
    CameraPanel* panel = nullptr;
    VideoBox* box = nullptr;
    for (const char* round : { "first opened", "opened again" }) {
        SCOPED_TRACE(round);
        m_screen->findChild<QToolButton*>("btnOpenCamera")->click();
        ASSERT_TRUE(Until(10000, [&] { return findWindows(panel, box); }));
        EXPECT_EQ(QString::fromUtf8("摄像头"), panel->windowTitle());
        EXPECT_TRUE(Until(10000, [&] {
            return screen.contains(panel->frameGeometry()) && screen.contains(box->frameGeometry()) &&
                box->size() == QSize(kW, kH);
        })) << panel->frameGeometry().x() << "," << panel->frameGeometry().y() << " " << box->frameGeometry().x()
            << "," << box->frameGeometry().y();
        // Closed as a user closes them.
        box->close();
        panel->close();
        ASSERT_TRUE(Until(10000, [&] { return !box->isVisible() && !panel->isVisible(); }));
    }
}

TEST_F(CameraTest, ScreenRecordingTakesTheFloatingCameraPicture)
{
    AddCamera(V4L2_PIX_FMT_YUYV);
    m_screen = std::make_unique<ScreenRecorder>();
    m_screen->setAttribute(Qt::WA_QuitOnClose, false);
    m_screen->move(700, 300);
    m_screen->show();
    RunCamera();
    m_screen->findChild<QToolButton*>("btnOpenCamera")->click();
    VideoBox* box = nullptr;
    ASSERT_TRUE(Until(10000, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<VideoBox*>(w); b && b->isVisible())
                box = b;
        return box != nullptr;
    }));
    // Inside the default region (0, 0, 640, 480).
    box->move(100, 80);
    Pause(1500);

    ASSERT_EQ(0, m_screen->OnStartRecord());
    Pause(2000);
    m_screen->OnStopRecord();
    const auto files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    const QRect picture(box->VideoWindow()->mapToGlobal(QPoint(0, 0)), box->VideoWindow()->size());
    int rgb[3];
    ASSERT_TRUE(PixelAt(files[0], 1.0, picture.center().x(), picture.center().y(), rgb));
    EXPECT_GT(rgb[0], 180) << rgb[0] << "," << rgb[1] << "," << rgb[2];
    EXPECT_LT(rgb[1], 60);
    EXPECT_LT(rgb[2], 60);
}

} // namespace
