// The screen recorder window on the test Wayland desktop, at the output's
// scale 1 and 2: the whole screen is scaled to the chosen size, and the free
// region is then the one it was; a region is picked with the mouse over a
// still of the shared stream (the recorder window gone from it) and cut from
// the stream in the stream's pixels, whatever the scale; the outline, which
// would have to be placed over the screen, is not offered.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>

#include "RecordingChecks.h"
#include "RegionLocater.h"
#include "SceneColours.h"
#include "ScreenBackend.h"
#include "ScreenPanel.h"
#include "ScreenRecorder.h"
#include "Startup.h"
#include "TestProcess.h"
#include "WaylandDesktop.h"

namespace fs = std::filesystem;

namespace {

constexpr int kScreenW = 1280; // the output's pixels, the stream's too
constexpr int kScreenH = 720;
constexpr const char* kSceneTitle = "quorvix-test-scene";

QApplication& App()
{
    static int argc = 1;
    static char name[] = "wayland_screen_recorder_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

bool Until(int timeoutMs, const std::function<bool()>& check)
{
    QElapsedTimer t;
    t.start();
    while (!check()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<fs::path> Files(const std::string& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        files.push_back(entry.path());
    return files;
}

// The colour at (x, y) of the stream's pixels in `picture`, which shows the
// whole screen at any size.
scene::Rgb At(const QImage& picture, int x, int y)
{
    const QColor c = picture.pixelColor(x * picture.width() / kScreenW, y * picture.height() / kScreenH);
    return {c.red(), c.green(), c.blue()};
}

bool Same(scene::Rgb a, scene::Rgb b)
{
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

// The region picker while it is open in this process, or null.
RegionLocater* OpenPicker()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* picker = qobject_cast<RegionLocater*>(w); picker && picker->isVisible())
            return picker;
    return nullptr;
}

// How often the desktop's screen cast back end found no free buffer for a
// picture (its log says so): the picture is lost, and with it the change it
// showed, until the screen changes again.
int PicturesWithoutBuffer()
{
    const std::string log = ReadFile(desktop::Rig() + "/portal-wlr.log");
    int count = 0;
    for (size_t at = log.find("out of buffers"); at != std::string::npos; at = log.find("out of buffers", at + 1))
        ++count;
    return count;
}

// Plays the user on a thread of its own while the window thread runs the
// picker's event loop.
class User {
public:
    explicit User(std::function<void()> steps)
        : m_thread([this, steps] {
            steps();
            m_done = true;
        })
    {
    }
    ~User() { Join(); }
    bool Done() const { return m_done; }
    void Join()
    {
        while (!m_done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class WaylandScreenRecorder : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(desktop::Rig().empty()) << "run inside tests/wayland/wayland.sh";
        g_screenBackend = ScreenBackend::kWayland;
        App();
    }

    void SetUp() override
    {
        // The settings file (with the portal's permission) lies in the
        // current folder.
        ASSERT_EQ(0, chdir(m_root.Path().c_str()));
        m_clips = m_root.Path() + "/clips/";
        g_videoFolder = m_clips;
        ASSERT_TRUE(m_scene.Start({SCENE_BIN, "still"}, "", m_root.Path() + "/scene.txt"));
        ASSERT_TRUE(desktop::FindWindow(kSceneTitle, nullptr));
        ASSERT_TRUE(WaitFor(10000, [&] { return ReadFile(m_root.Path() + "/scene.txt").find("shown") != std::string::npos; }));
        SetScale(GetParam());
        m_window = std::make_unique<ScreenRecorder>();
        m_window->setAttribute(Qt::WA_QuitOnClose, false);
        m_window->show();
        ASSERT_TRUE(Until(20000, [&] { return desktop::FindWindow("录制桌面", nullptr, 0); }));
        m_window->findChild<QSpinBox*>("ctlFrameRate")->setValue(10);
        m_picturesWithoutBuffer = PicturesWithoutBuffer();
    }

    void TearDown() override
    {
        // The stream takes enough buffers that the desktop always has one to
        // fill while the program copies the last picture.
        EXPECT_EQ(m_picturesWithoutBuffer, PicturesWithoutBuffer()) << "pictures the desktop lost for want of a buffer";
        m_window.reset();
        m_scene.Kill();
        SetScale(1);
        Until(10000, [] { return desktop::Windows().empty(); });
    }

    static void SetScale(int scale)
    {
        int code = -1;
        RunCommand({"swaymsg", "output HEADLESS-1 scale " + std::to_string(scale)}, &code);
        ASSERT_EQ(0, code);
    }

    // Records for a second and a half; the file.
    fs::path Record()
    {
        const size_t before = Files(m_clips).size();
        EXPECT_EQ(0, m_window->OnStartRecord());
        EXPECT_TRUE(m_window->IsRecording());
        Until(1500, [] { return false; });
        m_window->OnStopRecord();
        std::vector<fs::path> files = Files(m_clips);
        EXPECT_EQ(before + 1, files.size());
        std::sort(files.begin(), files.end());
        Until(1100, [] { return false; }); // the next file gets a name of its own
        return files.empty() ? fs::path() : files.back();
    }

    TempDir m_root;
    std::string m_clips;
    TestProcess m_scene;
    std::unique_ptr<ScreenRecorder> m_window;
    int m_picturesWithoutBuffer = 0;
};

TEST_P(WaylandScreenRecorder, TheWholeScreenIsScaledToTheChosenSize)
{
    // The outline cannot be placed over a Wayland desktop: not offered.
    auto* outline = m_window->findChild<QCheckBox*>("chkOutline");
    EXPECT_FALSE(outline->isEnabled());
    EXPECT_FALSE(outline->toolTip().isEmpty());

    m_window->findChild<QRadioButton*>("ctlFullScreen")->click();
    m_window->findChild<QComboBox*>("ctlRatio")->setCurrentIndex(0);
    m_window->findChild<QComboBox*>("ctlResolution")->setCurrentIndex(1);
    const fs::path file = Record();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ("1024,576\n", PictureSize(file));
    // The stream's 1280x720 pixels went into 1024x576: the scene's corners,
    // around the recorder window in the middle.
    const std::string picture = PictureAt(file, 0.8);
    ASSERT_EQ(size_t(1024) * 576 * 3, picture.size());
    struct Point {
        int x, y;
        scene::Rgb colour;
    };
    for (const Point& p : {Point{40, 40, scene::kTopLeft}, Point{984, 40, scene::kTopRight},
                           Point{40, 536, scene::kBottomLeft}, Point{984, 536, scene::kBottomRight}})
        EXPECT_TRUE(Near(picture, 1024, p.x, p.y, p.colour)) << p.x << "," << p.y << ": " << Describe(picture, 1024, p.x, p.y);
    // After a whole-screen recording the free region is the one it was.
    m_window->findChild<QRadioButton*>("ctlFreeRegion")->click();
    auto* panel = m_window->findChild<ScreenPanel*>();
    panel->Apply();
    EXPECT_EQ(QRect(0, 0, 640, 480), panel->GetRegion());
}

TEST_P(WaylandScreenRecorder, ARegionIsPickedOnAStillOfTheStreamAndCutInItsPixels)
{
    const int scale = GetParam();
    desktop::Window recorder;
    ASSERT_TRUE(desktop::FindWindow("录制桌面", &recorder));
    // A point under the recorder window (layout coordinates), in the
    // stream's pixels; the scene's top-left quadrant lies there.
    const QPoint covered =
        (recorder.rect.center() - QPoint(recorder.rect.width() / 4, recorder.rect.height() / 4)) * scale;
    ASSERT_LT(covered.x(), kScreenW / 2);
    ASSERT_LT(covered.y(), kScreenH / 2);

    // The window thread runs the picker's modal loop; the user (a thread of
    // its own) waits for the picker on the desktop, puts the pointer at the
    // first corner and lets the window thread look at the still the picker
    // shows (the picker itself, drawn as it is on the screen), then drags
    // from (600, 500) to (1000, 700) of the output's pixels.
    std::atomic<bool> wantLook{false};
    std::atomic<bool> looked{false};
    std::atomic<bool> stillShowsScreen{false};
    std::atomic<bool> stillShowsScene{false};
    std::atomic<bool> dragged{false};
    User user([&] {
        const bool up = WaitFor(30000, [&] {
            for (const desktop::Window& w : desktop::Windows())
                if (w.fullscreen && w.pid == getpid())
                    return true;
            return false;
        });
        if (!up || !desktop::Input({"move", "600", "500"}))
            return;
        wantLook = true;
        if (!WaitFor(10000, [&] { return bool(looked); }))
            return;
        dragged = desktop::Input({"down", "move", "800", "600", "move", "1000", "700", "wait", "100", "up"});
    });
    // The window thread's part, inside the picker's loop. Whatever goes wrong
    // on the user's side, no window of the pick (the picker, or a message
    // that it cannot start) is left waiting for a user who has gone.
    QString leftOpen;
    QElapsedTimer sinceUserDone;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        RegionLocater* picker = OpenPicker();
        if (wantLook && !looked && picker) {
            const QImage still = picker->grab().toImage();
            // Away from the crosshair, which runs through the pointer.
            stillShowsScreen = Same(At(still, 20, 20), scene::kTopLeft) &&
                               Same(At(still, kScreenW - 20, 20), scene::kTopRight) &&
                               Same(At(still, 20, kScreenH - 70), scene::kBottomLeft) &&
                               Same(At(still, kScreenW - 20, kScreenH - 70), scene::kBottomRight);
            stillShowsScene = Same(At(still, covered.x(), covered.y()), scene::kTopLeft);
            looked = true;
        }
        if (!user.Done())
            return;
        if (!sinceUserDone.isValid())
            sinceUserDone.start();
        if (sinceUserDone.elapsed() < 10000)
            return;
        if (QWidget* modal = QApplication::activeModalWidget()) {
            leftOpen = modal->windowTitle() + QStringLiteral(" ") + QString::fromLatin1(modal->metaObject()->className());
            modal->close();
        }
    });
    watch.start(20);
    m_window->findChild<QToolButton*>("btnRegion")->click();
    user.Join();
    watch.stop();
    EXPECT_TRUE(leftOpen.isEmpty()) << "left open: " << leftOpen.toStdString();
    EXPECT_TRUE(looked) << "the picker did not come up";
    EXPECT_TRUE(dragged) << "the mouse could not be dragged";
    EXPECT_TRUE(stillShowsScreen) << "the picker did not show the screen";
    EXPECT_TRUE(stillShowsScene) << "the still shows the recorder window";

    // The edges snapped down to multiples of 4, the release's pixel the last
    // one taken: even sides, as the encoder takes them.
    auto* panel = m_window->findChild<ScreenPanel*>();
    panel->Apply();
    EXPECT_EQ(QRect(600, 500, 400, 200), panel->GetRegion());
    const fs::path file = Record();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ("400,200\n", PictureSize(file));
    // The scene's bottom quadrants meet at the stream's x = 640, 40 pixels
    // into the region; its last rows lie below the recorder window, which is
    // back on the screen (at scale 2 it covers the region's upper part).
    ASSERT_LT((recorder.rect.bottom() + 1) * scale, 500 + 190);
    const std::string picture = PictureAt(file, 0.8);
    EXPECT_TRUE(Near(picture, 400, 20, 190, scene::kBottomLeft)) << Describe(picture, 400, 20, 190);
    EXPECT_TRUE(Near(picture, 400, 60, 190, scene::kBottomRight)) << Describe(picture, 400, 60, 190);
    EXPECT_TRUE(Near(picture, 400, 390, 190, scene::kBottomRight)) << Describe(picture, 400, 390, 190);
}

INSTANTIATE_TEST_SUITE_P(Scale, WaylandScreenRecorder, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "x" + std::to_string(info.param); });

} // namespace
