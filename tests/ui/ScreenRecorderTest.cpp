// The screen recorder window on an X server of its own, whose size the test
// run chooses (QUORVIX_TEST_SCREEN): the notice for a tall whole screen comes
// before anything is started and the hot key cannot start a second recording
// behind it; a region that does not lie on the screen is refused; the whole
// screen and a region record on screens of any size; a screen that shrinks
// under a recording, and a file that cannot be begun, are told.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>

#include "AppPaths.h"
#include "ScreenRecorder.h"
#include "Startup.h"
#include "TestProcess.h"
#include "RecorderTestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace recordertest;

class ScreenRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        m_clips = m_root.Path() + "/clips/";
        g_videoFolder = m_clips;
        m_window = std::make_unique<ScreenRecorder>();
        m_window->setAttribute(Qt::WA_QuitOnClose, false);
        m_window->show();
    }

    void TearDown() override { m_window.reset(); }

    TempDir m_root;
    std::string m_clips;
    std::unique_ptr<ScreenRecorder> m_window;
};

TEST_F(ScreenRecorderTest, TallWholeScreenNoticeComesBeforeAnythingStarts)
{
    if (QApplication::primaryScreen()->geometry().height() <= 800)
        GTEST_SKIP() << "needs a screen taller than 800 pixels";
    m_window->findChild<QRadioButton*>("ctlFullScreen")->click();

    int nestedResult = -1;
    EXPECT_TRUE(WithMessageBox([&] { m_window->OnStartRecord(); },
                   [&](QMessageBox* box) {
                       EXPECT_EQ(QString::fromUtf8("提示"), box->windowTitle());
                       // The same advice as the help's.
                       EXPECT_EQ(QString::fromUtf8("屏幕分辨率太大，建议调低到 1366x768 或以下。"), box->text());
                       // Nothing runs while the notice is up, and F3 starts nothing behind it.
                       EXPECT_FALSE(m_window->IsRecording());
                       EXPECT_TRUE(FilesIn(m_clips).empty());
                       nestedResult = m_window->OnStartRecord();
                       EXPECT_FALSE(m_window->IsRecording());
                   }));
    EXPECT_EQ(0, nestedResult);
    ASSERT_TRUE(m_window->IsRecording());
    ASSERT_EQ(1u, FilesIn(m_clips).size());
    Pause(1500);
    m_window->OnStopRecord();
    EXPECT_FALSE(m_window->IsRecording());

    const std::vector<fs::path> files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    // Whole screen scaled to the panel's default output size, 1024x576.
    const std::string probe = RunCommand({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "stream=width,height", "-of", "csv=p=0", files[0].string() });
    EXPECT_EQ("1024,576\n", probe);
}

TEST_F(ScreenRecorderTest, RegionOffTheScreenIsRefusedAndNothingIsWritten)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    if (screen.width() >= 640 && screen.height() >= 480)
        GTEST_SKIP() << "needs a screen smaller than the default region of 640x480";
    int result = 0;
    EXPECT_TRUE(WithMessageBox([&] { result = m_window->OnStartRecord(); },
                   [&](QMessageBox* box) {
                       EXPECT_EQ(QString::fromUtf8("无法开始录制"), box->windowTitle());
                       EXPECT_TRUE(box->text().contains(QStringLiteral("(0,0,640,480)"))) << box->text().toStdString();
                   }));
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(m_window->IsRecording());
    EXPECT_TRUE(FilesIn(m_clips).empty());
    // Idle: the start button is still the one to press.
    EXPECT_TRUE(m_window->findChild<QWidget*>("btnStart")->isEnabled());
    EXPECT_FALSE(m_window->findChild<QWidget*>("btnStop")->isEnabled());
}

TEST_F(ScreenRecorderTest, ClosingDuringARecordingFinishesTheFileOnce)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    if (screen.width() < 640 || screen.height() < 480)
        GTEST_SKIP() << "needs room for the default region";
    ASSERT_EQ(0, m_window->OnStartRecord());
    ASSERT_TRUE(m_window->IsRecording());
    Pause(1000);
    m_window->close();
    EXPECT_FALSE(m_window->IsRecording());
    EXPECT_FALSE(m_window->isVisible());
    // Closing again, and the window's end, change nothing more.
    m_window->close();
    m_window.reset();
    const std::vector<fs::path> files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
}

// The pictures of a recording, counted by decoding them.
int CountFrames(const fs::path& file)
{
    return std::atoi(RunCommand({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string() },
                                nullptr, 120000)
                         .c_str());
}

std::string Size(const fs::path& file)
{
    return RunCommand({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                        "-of", "csv=p=0", file.string() });
}

// The whole screen, scaled to the chosen size, and the default region at its
// own size, whatever the screen's size (2560x1440, 3840x2160, 5120x2880 …).
TEST_F(ScreenRecorderTest, RecordsTheWholeScreenAndARegionOnAScreenOfAnySize)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    if (screen.width() < 640 || screen.height() < 480)
        GTEST_SKIP() << "needs room for the default region";
    // Ten pictures a second: the largest screens are copied whole for each.
    m_window->findChild<QSpinBox*>("ctlFrameRate")->setValue(10);
    for (const bool whole : { false, true }) {
        SCOPED_TRACE(whole ? "whole screen" : "region");
        if (whole)
            m_window->findChild<QRadioButton*>("ctlFullScreen")->click();
        // A tall screen brings up its notice first.
        WithMessageBox([&] { EXPECT_EQ(0, m_window->OnStartRecord()); }, [](QMessageBox*) {});
        ASSERT_TRUE(m_window->IsRecording());
        Pause(3000);
        m_window->OnStopRecord();
        const std::vector<fs::path> files = FilesIn(m_clips);
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ(whole ? "1024,576\n" : "640,480\n", Size(files[0]));
        // Thirty in 3 s at 10 a second. On a busy machine the encoder may
        // fall behind on the largest screens now and then (the packer then
        // drops a picture); the stream of pictures must keep coming.
        const int frames = CountFrames(files[0]);
        EXPECT_GE(frames, 21) << "pictures in 3 s at 10 a second";
        EXPECT_LE(frames, 31);
        fs::remove(files[0]);
        Pause(1100); // the next file gets a name of its own
    }
}

// A screen that changes size under a recording ends the recording with a
// message naming the file, which keeps what was recorded.
TEST_F(ScreenRecorderTest, AScreenThatChangesSizeStopsTheRecordingWithAMessage)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    if (screen.size() != QSize(1280, 1024))
        GTEST_SKIP() << "runs on the 1280x1024 screen";
    m_window->findChild<QSpinBox*>("ctlFrameRate")->setValue(10);
    m_window->findChild<QRadioButton*>("ctlFullScreen")->click();
    WithMessageBox([&] { EXPECT_EQ(0, m_window->OnStartRecord()); }, [](QMessageBox*) {});
    ASSERT_TRUE(m_window->IsRecording());
    Pause(1500);
    const std::vector<fs::path> files = FilesIn(m_clips);
    ASSERT_EQ(1u, files.size());
    QString title, text;
    const bool told = WithMessageBox(
        [&] {
            RunCommand({ "xrandr", "--fb", "1024x600" });
            EXPECT_TRUE(Until(20000, [&] { return !m_window->IsRecording(); }));
        },
        [&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
        });
    RunCommand({ "xrandr", "--fb", "1280x1024" });
    EXPECT_TRUE(told);
    EXPECT_FALSE(m_window->IsRecording());
    EXPECT_EQ(QString::fromUtf8("录制已停止"), title);
    EXPECT_TRUE(text.contains(QString::fromStdString(files[0].string()))) << text.toStdString();
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
    EXPECT_GE(CountFrames(files[0]), 10) << "pictures of 1.5 s at 10 a second";
}

// A screen that cannot be read refuses the start with its cause, whatever it
// is: a 16-bit screen is not told it lacks MIT-SHM. The window stays on its
// own X server; the screen is read from another one, as DISPLAY names it.
TEST_F(ScreenRecorderTest, AnUnreadableScreenIsToldWithItsCause)
{
    struct Case {
        const char* name;
        const char* geometry;
        std::vector<std::string> options;
        const char* says;
    } cases[] = {
        {"a 16-bit screen", "800x600x16", {}, "屏幕的颜色深度是 16 位"},
        {"no MIT-SHM", "800x600x24", {"-extension", "MIT-SHM"}, "无法连接 X 服务器的共享内存扩展 (MIT-SHM)"},
    };
    const std::string display = std::getenv("DISPLAY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnXvfb other;
        ASSERT_TRUE(other.Start(c.geometry, c.options));
        setenv("DISPLAY", other.Display().c_str(), 1);
        QString title, text;
        int result = 0;
        const bool told = WithMessageBox([&] { result = m_window->OnStartRecord(); },
                                         [&](QMessageBox* box) {
                                             title = box->windowTitle();
                                             text = box->text();
                                         });
        setenv("DISPLAY", display.c_str(), 1);
        EXPECT_TRUE(told);
        EXPECT_EQ(-1, result);
        EXPECT_EQ(QString::fromUtf8("无法开始录制"), title);
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.says))) << text.toStdString();
        EXPECT_FALSE(m_window->IsRecording());
        EXPECT_TRUE(FilesIn(m_clips).empty());
    }
}

// What the user is told for each cause the screen gives, also for those no
// test server shows (a shared memory limit, a 24-bit screen in another pixel
// layout); a message that sends the user to the log names the log where it
// is: for an installed program, in the user's state folder.
TEST(ScreenRecorderMessages, EachCauseIsToldAndTheLogIsNamedWhereItIs)
{
    const AppPaths before = g_appPaths;
    ASSERT_EQ(0, g_appPaths.Resolve({"/usr/bin/", false, true, "/home/u", "", "", ""}));
    const QString log = QStringLiteral("/home/u/.local/state/quorvix/quorvix.log.txt");
    using F = ScreenSource::Failure;
    struct Case {
        ScreenBackend backend;
        F failure;
        uint64_t figure;
        std::vector<const char*> says;
        bool namesLog;
    } cases[] = {
        {ScreenBackend::kX11, F::kNoSharedMemory, 0, {"无法连接 X 服务器的共享内存扩展 (MIT-SHM)"}, false},
        {ScreenBackend::kX11, F::kColourDepth, 16, {"颜色深度是 16 位", "24 位"}, false},
        {ScreenBackend::kX11, F::kColourDepth, 24, {"像素格式不受支持", "24 位"}, false},
        // 1366 x 768 x 4 bytes and the header: a little over 4 MB.
        {ScreenBackend::kX11, F::kSharedMemoryLimit, 1366 * 768 * 4 + 56004, {"共享内存限制", "5 MB", "kernel.shmmax"},
         true},
        {ScreenBackend::kX11, F::kUnavailable, 0, {"无法连接 X 服务器"}, true},
        {ScreenBackend::kX11, F::kFailed, 0, {"无法读取屏幕画面"}, true},
        {ScreenBackend::kWayland, F::kFailed, 0, {"PipeWire"}, true},
        {ScreenBackend::kWayland, F::kRefused, 0, {"没有得到共享屏幕的许可"}, false},
    };
    for (const Case& c : cases) {
        const QString text = ScreenRecorder::UnreadableScreenMessage(c.backend, c.failure, c.figure);
        SCOPED_TRACE(text.toStdString());
        for (const char* part : c.says)
            EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part;
        EXPECT_EQ(c.namesLog, text.contains(QString::fromUtf8("详情请看日志文件 ") + log));
        EXPECT_FALSE(text.contains(QStringLiteral("日志文件 quorvix.log.txt")));
        EXPECT_EQ(c.failure == F::kNoSharedMemory, text.contains(QStringLiteral("MIT-SHM")));
    }
    g_appPaths = before;
}

// A file whose beginning cannot be written (here: a file-size limit smaller
// than the header) refuses the start and is not left behind.
TEST_F(ScreenRecorderTest, AFileThatCannotBeBegunIsRefusedAndRemoved)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    if (screen.width() < 640 || screen.height() < 480)
        GTEST_SKIP() << "needs room for the default region";
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    rlimit limit = old;
    limit.rlim_cur = 2048;
    QString title;
    int result = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    const bool told = WithMessageBox([&] { result = m_window->OnStartRecord(); },
                                     [&](QMessageBox* box) { title = box->windowTitle(); });
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_TRUE(told);
    EXPECT_EQ(QString::fromUtf8("无法开始录制"), title);
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(m_window->IsRecording());
    EXPECT_TRUE(FilesIn(m_clips).empty());
}

} // namespace
