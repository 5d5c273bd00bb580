// The screen recorder window on an X server of its own, whose size the test
// run chooses (QUORVIX_TEST_SCREEN): the notice for a tall whole screen comes
// before anything is started and the hot key cannot start a second recording
// behind it; a region that does not lie on the screen is refused; the whole
// screen and a region record on screens of any size; a screen that shrinks
// under a recording, and a file that cannot be begun, are told.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>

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

// The extent of the pixels of a decoded RGB picture along row `y` (or column
// `x` when `y` is -1) for which `inside` holds: first and last, -1 when none.
template <class Inside>
std::pair<int, int> Extent(const std::string& rgb, int width, int height, int x, int y, Inside inside)
{
    std::pair<int, int> found{ -1, -1 };
    const int n = y >= 0 ? width : height;
    for (int i = 0; i < n; ++i) {
        const size_t at = (size_t(y >= 0 ? y : i) * size_t(width) + size_t(y >= 0 ? i : x)) * 3;
        if (inside(uint8_t(rgb[at]), uint8_t(rgb[at + 1]), uint8_t(rgb[at + 2]))) {
            if (found.first < 0)
                found.first = i;
            found.second = i;
        }
    }
    return found;
}

// The whole screen recorded at a size of another shape keeps its own shape,
// centred between black bars (above and below a wide screen in a 4:3 size,
// beside a narrow one in a 16:9 size); at a size of its own shape it fills
// the picture. The screen shows grey with a white square in its middle; a
// picture of the recording is decoded and measured.
TEST_F(ScreenRecorderTest, WholeScreenSizesKeepTheScreensShape)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    const int side = screen.height() / 3 / 2 * 2;
    uitest::ColourWindow grey(QColor(128, 128, 128), screen, "grey");
    uitest::ColourWindow square(Qt::white, QRect(screen.center() - QPoint(side / 2, side / 2), QSize(side, side)),
                                "square");
    grey.show();
    square.show();
    ASSERT_TRUE(Until(10000, [&] { return uitest::Exposed(&grey) && uitest::Exposed(&square); }));
    uitest::MouseMove(screen.width() - 1, screen.height() - 1);
    ASSERT_TRUE(uitest::UntilScreen(10000, [&](const QImage& shot) {
        return uitest::Pixel(shot, 10, 10) == uitest::Rgb(128, 128, 128)
               && uitest::Pixel(shot, screen.center().x(), screen.center().y()) == uitest::Rgb(255, 255, 255);
    }));

    m_window->findChild<QSpinBox*>("ctlFrameRate")->setValue(10);
    m_window->findChild<QRadioButton*>("ctlFullScreen")->click();
    auto* ratio = m_window->findChild<QComboBox*>("ctlRatio");
    auto* resolution = m_window->findChild<QComboBox*>("ctlResolution");
    ASSERT_TRUE(ratio && resolution);
    struct Case {
        int ratio; // 0: 16:9, 1: 4:3
        int width, height;
    } cases[] = { { 0, 1024, 576 }, { 1, 1024, 768 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " of a " << screen.width() << "x"
                                        << screen.height() << " screen");
        ratio->setCurrentIndex(c.ratio);
        resolution->setCurrentIndex(resolution->findText(QString("%1x%2").arg(c.width).arg(c.height)));
        ASSERT_EQ(QString("%1x%2").arg(c.width).arg(c.height), resolution->currentText());
        WithMessageBox([&] { EXPECT_EQ(0, m_window->OnStartRecord()); }, [](QMessageBox*) {});
        ASSERT_TRUE(m_window->IsRecording());
        grey.raise();
        square.raise();
        Pause(1500);
        m_window->OnStopRecord();
        const std::vector<fs::path> files = FilesIn(m_clips);
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ(std::to_string(c.width) + "," + std::to_string(c.height) + "\n", Size(files[0]));
        const std::string rgb =
            RunCommand({ "ffmpeg", "-v", "error", "-ss", "0.8", "-i", files[0].string(), "-frames:v", "1", "-f",
                         "rawvideo", "-pix_fmt", "rgb24", "-" },
                       nullptr, 60000);
        ASSERT_EQ(size_t(c.width) * size_t(c.height) * 3, rgb.size());

        // Where the screen should lie: as large as it fits, in the middle.
        double w = c.width, h = c.height;
        if (double(screen.width()) * c.height > double(c.width) * screen.height())
            h = double(c.width) * screen.height() / screen.width();
        else
            w = double(c.height) * screen.width() / screen.height();
        const double x0 = (c.width - w) / 2, y0 = (c.height - h) / 2;
        const bool bars = c.width - w > 1.5 || c.height - h > 1.5;
        printf("[ measured ] %dx%d: the screen at %.1fx%.1f%s\n", c.width, c.height, w, h,
               bars ? ", with bars" : ", no bars");
        // The screen's picture (grey or white) across the middle; black beyond it.
        auto lit = [](uint8_t r, uint8_t g, uint8_t b) { return r > 64 && g > 64 && b > 64; };
        const auto across = Extent(rgb, c.width, c.height, 0, c.height / 2, lit);
        const auto down = Extent(rgb, c.width, c.height, c.width / 2, -1, lit);
        EXPECT_NEAR(x0, across.first, 2);
        EXPECT_NEAR(x0 + w - 1, across.second, 2);
        EXPECT_NEAR(y0, down.first, 2);
        EXPECT_NEAR(y0 + h - 1, down.second, 2);
        // Every pixel more than 3 pixels outside the screen's place is black.
        int notBlack = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                if (x >= x0 - 3 && x <= x0 + w + 2 && y >= y0 - 3 && y <= y0 + h + 2)
                    continue;
                const size_t at = (size_t(y) * size_t(c.width) + size_t(x)) * 3;
                notBlack += std::max({ uint8_t(rgb[at]), uint8_t(rgb[at + 1]), uint8_t(rgb[at + 2]) }) > 32;
            }
        }
        EXPECT_EQ(0, notBlack);
        // The square stays square, at the screen's scale.
        auto white = [](uint8_t r, uint8_t g, uint8_t b) { return r > 200 && g > 200 && b > 200; };
        const auto sx = Extent(rgb, c.width, c.height, 0, int(y0 + h / 2), white);
        const auto sy = Extent(rgb, c.width, c.height, int(x0 + w / 2), -1, white);
        const int squareW = sx.second - sx.first + 1, squareH = sy.second - sy.first + 1;
        EXPECT_NEAR(squareW, squareH, 2) << "the square is " << squareW << "x" << squareH;
        EXPECT_NEAR(double(side) * h / screen.height(), squareH, 2);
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
