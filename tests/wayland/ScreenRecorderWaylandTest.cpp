// The screen recorder window on the test Wayland desktop, at the output's
// scale 1 and 2: the whole screen is scaled to the chosen size, and the free
// region is then the one it was; the outline, which would have to be placed
// over the screen, is not offered.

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
#include <QRadioButton>
#include <QSpinBox>

#include "RecordingChecks.h"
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
    }

    void TearDown() override
    {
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

INSTANTIATE_TEST_SUITE_P(Scale, WaylandScreenRecorder, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "x" + std::to_string(info.param); });

} // namespace
