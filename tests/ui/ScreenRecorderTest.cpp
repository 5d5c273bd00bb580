// The screen recorder window on an X server of its own, whose size the test
// run chooses (QUORVIX_TEST_SCREEN): the notice for a tall whole screen comes
// before anything is started and the hot key cannot start a second recording
// behind it; a region that does not lie on the screen is refused.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QRadioButton>
#include <QScreen>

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

} // namespace
