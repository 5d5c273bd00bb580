// The screen recorder window on an X server of its own, whose size the test
// run chooses (QUORVIX_TEST_SCREEN): the notice for a tall whole screen comes
// before anything is started and the hot key cannot start a second recording
// behind it; a region that does not lie on the screen is refused.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "ScreenRecorder.h"
#include "Startup.h"
#include "TestProcess.h"
#include "capture/OwnXvfb.h"

namespace fs = std::filesystem;

namespace {

QApplication& App()
{
    static OwnXvfb* xvfb = nullptr;
    static QApplication* app = nullptr;
    if (!app) {
        const char* screen = std::getenv("QUORVIX_TEST_SCREEN");
        xvfb = new OwnXvfb;
        if (!xvfb->Start(screen ? screen : "1366x768x24"))
            abort();
        setenv("DISPLAY", xvfb->Display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "ui_screen_recorder_test";
        static char* argv[] = { name, nullptr };
        app = new QApplication(argc, argv);
    }
    return *app;
}

bool Until(int timeoutMs, const std::function<bool()>& check)
{
    QElapsedTimer t;
    t.start();
    while (!check()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

std::vector<fs::path> Recordings(const std::string& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        files.push_back(entry.path());
    return files;
}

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

    // Runs `action` on the window thread and, while the message box it opens
    // is up, `whileOpen` with the box; then dismisses the box.
    void WithMessageBox(const std::function<void()>& action, const std::function<void(QMessageBox*)>& whileOpen)
    {
        bool seen = false;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || seen)
                return;
            seen = true;
            whileOpen(box);
            box->accept();
        });
        poll.start();
        action();
        poll.stop();
        EXPECT_TRUE(seen) << "no message box came up";
    }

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
    WithMessageBox([&] { m_window->OnStartRecord(); },
                   [&](QMessageBox* box) {
                       EXPECT_EQ(QString::fromUtf8("提示"), box->windowTitle());
                       // Nothing runs while the notice is up, and F3 starts nothing behind it.
                       EXPECT_FALSE(m_window->IsRecording());
                       EXPECT_TRUE(Recordings(m_clips).empty());
                       nestedResult = m_window->OnStartRecord();
                       EXPECT_FALSE(m_window->IsRecording());
                   });
    EXPECT_EQ(0, nestedResult);
    ASSERT_TRUE(m_window->IsRecording());
    ASSERT_EQ(1u, Recordings(m_clips).size());
    Until(1500, [] { return false; });
    m_window->OnStopRecord();
    EXPECT_FALSE(m_window->IsRecording());

    const std::vector<fs::path> files = Recordings(m_clips);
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
    WithMessageBox([&] { result = m_window->OnStartRecord(); },
                   [&](QMessageBox* box) {
                       EXPECT_EQ(QString::fromUtf8("无法开始录制"), box->windowTitle());
                       EXPECT_TRUE(box->text().contains(QStringLiteral("(0,0,640,480)"))) << box->text().toStdString();
                   });
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(m_window->IsRecording());
    EXPECT_TRUE(Recordings(m_clips).empty());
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
    Until(1000, [] { return false; });
    m_window->close();
    EXPECT_FALSE(m_window->IsRecording());
    EXPECT_FALSE(m_window->isVisible());
    // Closing again, and the window's end, change nothing more.
    m_window->close();
    m_window.reset();
    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    int code = -1;
    EXPECT_EQ("", RunCommand({ "ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-" }, &code, 60000));
    EXPECT_EQ(0, code);
}

} // namespace
