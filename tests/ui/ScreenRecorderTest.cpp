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
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QToolButton>

#include "AppPaths.h"
#include "ScreenPanel.h"
#include "ScreenRecorder.h"
#include "Startup.h"
#include "TestProcess.h"
#include "RecorderTestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace recordertest;

// Picks a region through the panel's button of `window` with the mouse, as a
// user: a click on the button, then a drag over the frozen desktop.
void PickWithMouse(QWidget* window, QPoint from, QPoint to)
{
    auto* button = window->findChild<QToolButton*>("btnRegion");
    const QPoint at = button->mapToGlobal(QPoint(button->width() / 2, button->height() / 2));
    uitest::PickerWatch watch(window);
    uitest::User user([&] {
        uitest::MouseMove(at.x(), at.y());
        uitest::Xdo({ "click", "1" });
        if (!uitest::WaitFlag(watch.up))
            return;
        uitest::Drag(from, to);
        uitest::EnsurePickerClosed(watch);
    });
    EXPECT_TRUE(Until(30000, [&] { return user.Done() && watch.up; }));
    user.Join();
    EXPECT_TRUE(Until(20000, [&] { return uitest::Exposed(window); }));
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

    void PickRegion(QPoint from, QPoint to) { PickWithMouse(m_window.get(), from, to); }

    // Records for a second and a half, started with F3 (the recorder's own
    // X server takes the key) and stopped with F4; the new file.
    fs::path RecordWithKeys()
    {
        const std::vector<fs::path> before = FilesIn(m_clips);
        // A tall whole screen brings up its notice first.
        WithMessageBox(
            [&] {
                uitest::Xdo({ "key", "F3" });
                Until(20000, [&] { return m_window->IsRecording(); });
            },
            [](QMessageBox*) {});
        EXPECT_TRUE(m_window->IsRecording());
        Pause(1500);
        uitest::Xdo({ "key", "F4" });
        EXPECT_TRUE(Until(20000, [&] { return !m_window->IsRecording(); }));
        fs::path file;
        for (const fs::path& f : FilesIn(m_clips))
            if (std::find(before.begin(), before.end(), f) == before.end())
                file = f;
        Pause(1100); // the next file gets a name of its own
        return file;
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

// The decoded picture at `seconds` as packed RGB rows.
std::string PictureAt(const fs::path& file, double seconds)
{
    return RunCommand({ "ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-" },
                      nullptr, 60000);
}

// The region picked before a whole-screen recording is what F3 records after
// it, its outline is back around it, and none of the outline is in the
// recording: every pixel of the picture's edges is the desktop's.
TEST_F(ScreenRecorderTest, ARegionPickedBeforeAWholeScreenRecordingIsRecordedWithoutItsOutline)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    if (screen.width() < 1024 || screen.height() < 768)
        GTEST_SKIP() << "needs room for the region beside the window";
    const QColor light(230, 230, 230);
    uitest::ColourWindow desk(light, screen, "desk");
    desk.show();
    ASSERT_TRUE(Until(20000, [&] { return uitest::Exposed(&desk); }));
    m_window->raise();
    m_window->findChild<QSpinBox*>("ctlFrameRate")->setValue(10);
    m_window->findChild<QCheckBox*>("chkOutline")->setChecked(true);
    PickRegion({ 100, 100 }, { 420, 340 });
    auto* panel = m_window->findChild<ScreenPanel*>();
    panel->Apply();
    const QRect region = panel->GetRegion();
    const QString text = QString::asprintf("(%d,%d,%d,%d)", region.x(), region.y(), region.width(), region.height());
    auto* button = m_window->findChild<QToolButton*>("btnRegion");
    EXPECT_EQ(text, button->text());

    m_window->findChild<QRadioButton*>("ctlFullScreen")->click();
    const fs::path whole = RecordWithKeys();
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ("1024,576\n", Size(whole));

    m_window->findChild<QRadioButton*>("ctlFreeRegion")->click();
    EXPECT_EQ(text, button->text());
    // The outline is back on the screen around the region; the pointer is
    // moved off it.
    uitest::MouseMove(screen.width() - 2, screen.height() - 2);
    const QRgb dark = uitest::Rgb(30, 30, 30);
    ASSERT_TRUE(uitest::UntilScreen(20000, [&](const QImage& s) {
        for (int y = region.y() - 2; y <= region.y() + 1; y++)
            if (uitest::Pixel(s, region.center().x(), y) == dark)
                return true;
        return false;
    })) << "no outline along the region's top";
    const fs::path part = RecordWithKeys();
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(std::to_string(region.width()) + "," + std::to_string(region.height()) + "\n", Size(part));

    const std::string rgb = PictureAt(part, 0.5);
    ASSERT_EQ(size_t(region.width()) * region.height() * 3, rgb.size());
    auto darkAt = [&](int x, int y) {
        const size_t at = (size_t(y) * region.width() + x) * 3;
        for (size_t i = 0; i < 3; i++)
            if (std::abs(int(static_cast<unsigned char>(rgb[at + i])) - 230) > 40)
                return true;
        return false;
    };
    int darkEdge = 0;
    for (int x = 0; x < region.width(); x++)
        darkEdge += darkAt(x, 0) + darkAt(x, region.height() - 1);
    for (int y = 0; y < region.height(); y++)
        darkEdge += darkAt(0, y) + darkAt(region.width() - 1, y);
    EXPECT_EQ(0, darkEdge) << "pixels of the picture's edges that are not the desktop's";
}

// The two clock icons beside the time are part of the time display, with the
// program's style sheet: they sit on the display's ground, unlike the
// toolbar's icon buttons, change nothing under the pointer, and say what the
// display shows.
TEST_F(ScreenRecorderTest, TheClockIconsBelongToTheTimeDisplayAndSayWhatItShows)
{
    const std::string skin = ReadFile("default.skin");
    ASSERT_FALSE(skin.empty());
    qApp->setStyleSheet(QString::fromStdString(skin));
    struct Unstyle {
        ~Unstyle() { qApp->setStyleSheet(QString()); }
    } unstyle;
    m_window->raise();
    ASSERT_TRUE(Until(20000, [&] { return uitest::Exposed(m_window.get()); }));
    auto* timer = m_window->findChild<QLabel*>("textTimer");
    auto* folder = m_window->findChild<QToolButton*>("btnFolder");
    ASSERT_TRUE(timer && folder);
    // Above the digits.
    const QPoint timerGround = timer->mapToGlobal(QPoint(timer->width() / 2, 1));
    const QPoint buttonGround = folder->mapToGlobal(QPoint(2, 2));
    for (const char* name : { "label_4", "label_5" }) {
        SCOPED_TRACE(name);
        auto* icon = m_window->findChild<QLabel*>(name);
        ASSERT_NE(nullptr, icon);
        const QString tip = icon->toolTip();
        EXPECT_TRUE(tip.contains(QString::fromUtf8("录制")) && tip.contains(QString::fromUtf8("时间")))
            << tip.toStdString();
        const QPoint corner = icon->mapToGlobal(QPoint(1, 1));
        QImage rest;
        // The time display has a ground of its own, which the icons share.
        EXPECT_TRUE(uitest::UntilScreen(20000, [&](const QImage& s) {
            rest = s;
            return uitest::Pixel(s, timerGround.x(), timerGround.y()) !=
                   uitest::Pixel(s, buttonGround.x(), buttonGround.y());
        })) << "the time lies on the toolbar's ground, as the buttons do";
        EXPECT_EQ(uitest::Pixel(rest, timerGround.x(), timerGround.y()), uitest::Pixel(rest, corner.x(), corner.y()))
            << "the icon is not on the time display's ground";
        // Under the pointer it stays as it was.
        const QRect area(icon->mapToGlobal(QPoint(0, 0)), icon->size());
        uitest::MouseMove(area.center().x(), area.center().y());
        ASSERT_TRUE(Until(20000, [&] { return icon->underMouse(); }));
        QCoreApplication::processEvents();
        const QImage hovered = uitest::ScreenShot();
        EXPECT_EQ(rest.copy(area), hovered.copy(area));
        uitest::MouseMove(2, 2);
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

namespace {

// Where a window's client area lies on the screen, as the X server says.
QPoint OnScreen(WId id)
{
    const std::string info = RunCommand({ "xwininfo", "-id", std::to_string(id) });
    auto number = [&](const char* key) {
        const size_t at = info.find(key);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(key));
    };
    return QPoint(number("Absolute upper-left X:"), number("Absolute upper-left Y:"));
}

// The window manager's frame height above a window's client area.
int TitleHeight(WId id)
{
    const std::string text = RunCommand({ "xprop", "-id", std::to_string(id), "_NET_FRAME_EXTENTS" });
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return -1;
    int left = 0, right = 0, top = 0, bottom = 0;
    if (std::sscanf(text.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
        return -1;
    return top;
}

// The screen recorder window managed by a window manager (openbox, started on
// the test's X server for each test and stopped after it).
class ScreenRecorderUnderAWindowManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_TRUE(m_wm.Start({ "openbox", "--sm-disable" }, std::string(), m_home.Path() + "/openbox.log"));
        ASSERT_TRUE(WaitFor(20000, [] {
            return RunCommand({ "xprop", "-root", "_NET_SUPPORTING_WM_CHECK" }).find("window id") != std::string::npos;
        })) << ReadFile(m_home.Path() + "/openbox.log");
        g_videoFolder = m_home.Path() + "/clips/";
        m_window = std::make_unique<ScreenRecorder>();
        m_window->setAttribute(Qt::WA_QuitOnClose, false);
        m_window->show();
        ASSERT_TRUE(Until(20000, [&] { return uitest::Exposed(m_window.get()) && TitleHeight(m_window->winId()) > 0; }));
    }

    void TearDown() override
    {
        m_window.reset();
        m_wm.Kill();
        RunCommand({ "xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK" });
    }

    TempDir m_home;
    TestProcess m_wm;
    std::unique_ptr<ScreenRecorder> m_window;
};

TEST_F(ScreenRecorderUnderAWindowManager, AfterEachPickTheWindowIsBackWhereItWas)
{
    const QRect screen = QApplication::primaryScreen()->geometry();
    if (screen.width() < 1024 || screen.height() < 768)
        GTEST_SKIP() << "needs room to move the window";
    // The user drags the window by its title bar away from where it was placed.
    const WId id = m_window->winId();
    const QPoint placed = OnScreen(id);
    const QPoint title = placed + QPoint(150, -TitleHeight(id) / 2);
    const QPoint by(screen.width() / 2 - placed.x() - 60, screen.height() - 320 - placed.y());
    uitest::MouseMove(title.x(), title.y());
    uitest::Xdo({ "mousedown", "1" });
    uitest::MouseMove(title.x() + by.x() / 2, title.y() + by.y() / 2);
    uitest::MouseMove(title.x() + by.x(), title.y() + by.y());
    uitest::Xdo({ "mouseup", "1" });
    // The toolkit knows where the window went (the button is clicked there).
    ASSERT_TRUE(Until(20000, [&] { return OnScreen(id) == placed + by && m_window->geometry().topLeft() == placed + by; }))
        << "the window did not follow the drag: " << OnScreen(id).x() << "," << OnScreen(id).y();
    const QPoint before = OnScreen(id);

    // Pick after pick, the window comes back to the same place (a window that
    // walks is off by the next pick).
    const QPoint from(100, 100), to(420, 340);
    for (int pick = 0; pick < 3; pick++) {
        SCOPED_TRACE(testing::Message() << "pick " << pick);
        PickWithMouse(m_window.get(), from + QPoint(8 * pick, 0), to + QPoint(8 * pick, 0));
        QPoint after;
        EXPECT_TRUE(Until(20000, [&] {
            after = OnScreen(id);
            return after == before;
        })) << "before " << before.x() << "," << before.y() << ", after " << after.x() << "," << after.y();
    }
}

} // namespace
