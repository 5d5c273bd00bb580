// The capture area panel inside a recorder window: its defaults, what Apply
// hands a recording for every mode, output size and frame rate, the frame-rate
// box as a user types and steps it, and picking a region through the panel
// (snapping, the outline, the shutter sound, cancelling).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QSoundEffect>
#include <QSpinBox>
#include <QToolButton>

#include "ChoiceStore.h"
#include "ScreenPanel.h"
#include "TestProcess.h"
#include "UiTestSupport.h"
#include "VisualOutline.h"

using namespace uitest;

namespace {

class ScreenPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        owner = std::make_unique<QWidget>();
        owner->setAttribute(Qt::WA_QuitOnClose, false);
        owner->setWindowTitle("recorder");
        owner->setGeometry(800, 100, 361, 229);
        panel = new ScreenPanel(owner.get());
        panel->setGeometry(0, 0, 361, 229);
        panel->SetOwner(owner.get());
        owner->show();
        ASSERT_TRUE(Until(20000, [&] { return Exposed(owner.get()); }));
        rate = Child<QSpinBox>("ctlFrameRate");
        full = Child<QRadioButton>("ctlFullScreen");
        free = Child<QRadioButton>("ctlFreeRegion");
        ratio = Child<QComboBox>("ctlRatio");
        resolution = Child<QComboBox>("ctlResolution");
        region = Child<QToolButton>("btnRegion");
        showOutline = Child<QCheckBox>("chkOutline");
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* o = qobject_cast<VisualOutline*>(w))
                outline = o;
        ASSERT_NE(nullptr, outline);
        shutter = panel->findChild<QSoundEffect*>();
        ASSERT_NE(nullptr, shutter);
        QObject::connect(shutter, &QSoundEffect::playingChanged, [this] {
            if (shutter->isPlaying())
                played = true;
        });
    }
    void TearDown() override
    {
        if (shutter)
            Until(5000, [&] { return !shutter->isPlaying(); });
        owner.reset();
    }

    template <class T>
    T* Child(const char* name)
    {
        T* w = panel->findChild<T*>(name);
        EXPECT_NE(nullptr, w) << name;
        return w;
    }

    // Clicks a control of the panel with the mouse (left of the middle, off a
    // spin box's arrows).
    static void ClickOn(QWidget* w)
    {
        const QPoint p = w->mapToGlobal(QPoint(std::min(8, w->width() / 2), w->height() / 2));
        MouseMove(p.x(), p.y());
        Xdo({"click", "1"});
    }

    // Picks a region through the panel's button as a user: the button, then a
    // drag (or Escape when `to` is null) over the frozen desktop.
    void PickWithMouse(QPoint from, QPoint to)
    {
        PickerWatch watch(owner.get());
        User user([&] {
            ClickOn(region);
            if (!WaitFlag(watch.up))
                return;
            if (to.isNull())
                Xdo({"key", "Escape"});
            else
                Drag(from, to);
            EnsurePickerClosed(watch);
        });
        EXPECT_TRUE(Until(30000, [&] { return user.Done() && watch.up; }));
        user.Join();
        EXPECT_TRUE(Until(20000, [&] { return Exposed(owner.get()); }));
        EXPECT_FALSE(watch.ownerSeenDuringPick);
    }

    std::unique_ptr<QWidget> owner;
    ScreenPanel* panel = nullptr; // child of the owner
    QSpinBox* rate = nullptr;
    QRadioButton* full = nullptr;
    QRadioButton* free = nullptr;
    QComboBox* ratio = nullptr;
    QComboBox* resolution = nullptr;
    QToolButton* region = nullptr;
    QCheckBox* showOutline = nullptr;
    VisualOutline* outline = nullptr;
    QSoundEffect* shutter = nullptr;
    bool played = false;
};

QString RegionText(const QRect& r)
{
    return QString::asprintf("(%d,%d,%d,%d)", r.x(), r.y(), r.width(), r.height());
}

QStringList Items(const QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); i++)
        items << box->itemText(i);
    return items;
}

TEST_F(ScreenPanelTest, AFreshPanelRecordsTheDefaultRegionAtTwentyFiveFrames)
{
    EXPECT_EQ(25, rate->value());
    EXPECT_TRUE(free->isChecked());
    EXPECT_FALSE(full->isChecked());
    EXPECT_EQ("(0,0,640,480)", region->text());
    EXPECT_EQ("16:9", ratio->currentText());
    EXPECT_EQ("1024x576", resolution->currentText());
    EXPECT_FALSE(ratio->isEnabled());
    EXPECT_FALSE(resolution->isEnabled());
    EXPECT_TRUE(region->isEnabled());
    EXPECT_TRUE(showOutline->isEnabled());
    EXPECT_FALSE(showOutline->isChecked());
    EXPECT_FALSE(outline->isVisible());
    EXPECT_EQ(QSize(361, 229), panel->size());

    EXPECT_EQ(0, panel->Apply());
    EXPECT_EQ(25, panel->GetFrameRate());
    EXPECT_EQ(ScreenPanel::FreeRegion, panel->GetSourceMode());
    EXPECT_EQ(QRect(0, 0, 640, 480), panel->GetRegion());
    EXPECT_EQ(QSize(640, 480), panel->GetOutputSize());
}

TEST_F(ScreenPanelTest, ApplyScalesTheWholeScreenToTheChosenSize)
{
    struct Case {
        int ratio, index, fps;
        QSize output;
    };
    const Case cases[] = {
        {0, 0, 10, {1280, 720}}, {0, 1, 15, {1024, 576}}, {0, 2, 20, {800, 450}}, {0, 3, 25, {640, 360}},
        {1, 0, 25, {1280, 960}}, {1, 1, 20, {1024, 768}}, {1, 2, 15, {800, 600}}, {1, 3, 10, {640, 480}},
    };
    full->click();
    ASSERT_EQ(ScreenPanel::WholeScreen, panel->GetSourceMode());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " index " << c.index);
        ratio->setCurrentIndex(c.ratio);
        resolution->setCurrentIndex(c.index);
        rate->setValue(c.fps);
        EXPECT_EQ(0, panel->Apply());
        EXPECT_EQ(ScreenPanel::WholeScreen, panel->GetSourceMode());
        EXPECT_EQ(QRect(0, 0, kScreenW, kScreenH), panel->GetRegion());
        EXPECT_EQ(c.output, panel->GetOutputSize());
        EXPECT_EQ(c.fps, panel->GetFrameRate());
    }
}

TEST_F(ScreenPanelTest, TheRatioRefillsTheSizesAndSelectsTheSecond)
{
    const QStringList wide{"1280x720", "1024x576", "800x450", "640x360"};
    const QStringList classic{"1280x960", "1024x768", "800x600", "640x480"};
    EXPECT_EQ(wide, Items(resolution));
    const struct {
        int ratio;
        const QStringList& items;
        const char* selected;
    } cases[] = {{1, classic, "1024x768"}, {0, wide, "1024x576"}, {1, classic, "1024x768"}};
    for (const auto& c : cases) {
        resolution->setCurrentIndex(3);
        ratio->setCurrentIndex(c.ratio);
        EXPECT_EQ(c.items, Items(resolution));
        EXPECT_EQ(c.selected, resolution->currentText());
    }
}

TEST_F(ScreenPanelTest, TheFrameRateBoxTakesStepsOfFiveAndTypedRatesFromTenToTwentyFive)
{
    Xdo({"windowfocus", "--sync", std::to_string(owner->winId())});
    ClickOn(rate);
    ASSERT_TRUE(Until(20000, [&] { return rate->hasFocus(); }));
    struct Step {
        std::vector<std::string> keys; // typed as they stand; "+" names a key
        int expected;
    };
    const Step steps[] = {
        {{"+ctrl+a", "10", "+Tab"}, 10}, {{"+Up"}, 15}, {{"+Up"}, 20}, {{"+Up"}, 25}, {{"+Up"}, 25},
        {{"+Down"}, 20},                 {{"+ctrl+a", "17", "+Tab"}, 17},
        {{"+ctrl+a", "30", "+Tab"}, 17}, // beyond the range: the last rate stays
        {{"+ctrl+a", "9", "+Tab"}, 17},  // below it
        {{"+ctrl+a", "25", "+Tab"}, 25}, {{"+Down"}, 20}, {{"+Down"}, 15}, {{"+Down"}, 10}, {{"+Down"}, 10},
    };
    for (const Step& s : steps) {
        if (!rate->hasFocus()) {
            ClickOn(rate);
            ASSERT_TRUE(Until(20000, [&] { return rate->hasFocus(); }));
        }
        std::string trace;
        for (const std::string& k : s.keys) {
            trace += k + " ";
            if (k[0] == '+')
                Xdo({"key", k.substr(1)});
            else
                Xdo({"type", k});
        }
        if (s.keys.back() == "+Tab") {
            ASSERT_TRUE(Until(20000, [&] { return !rate->hasFocus(); }));
        }
        SCOPED_TRACE(trace);
        EXPECT_TRUE(Until(20000, [&] {
            panel->Apply();
            return panel->GetFrameRate() == s.expected;
        })) << "rate " << panel->GetFrameRate();
    }
}

TEST_F(ScreenPanelTest, TypedRatesOutsideTheRangeAreRefusedVisibly)
{
    // The box says which rates it takes.
    EXPECT_TRUE(rate->toolTip().contains("10") && rate->toolTip().contains("25")) << rate->toolTip().toStdString();
    // What the panel shows beside the box that names the range.
    auto rangeNote = [&] {
        for (QLabel* label : panel->findChildren<QLabel*>())
            if (label->isVisible() && label->text().contains("10") && label->text().contains("25"))
                return label->text();
        return QString();
    };
    Xdo({"windowfocus", "--sync", std::to_string(owner->winId())});
    struct Case {
        const char* typed;
        const char* end; // the key that ends the typing
        int before, after;
        bool refused;
    };
    const Case cases[] = {
        {"30", "Tab", 20, 20, true},     {"5", "Tab", 20, 20, true},   {"9", "Return", 15, 15, true},
        {"100", "Return", 25, 25, true}, {"15", "Tab", 20, 15, false}, {"25", "Return", 10, 25, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "typed " << c.typed << " then " << c.end);
        rate->setValue(c.before);
        ClickOn(rate);
        ASSERT_TRUE(Until(20000, [&] { return rate->hasFocus(); }));
        Xdo({"key", "ctrl+a"});
        Xdo({"type", c.typed});
        // What was typed is what the box shows, in range or not; out of
        // range, the range is shown beside it.
        EXPECT_TRUE(Until(10000, [&] { return rate->text() == c.typed; })) << rate->text().toStdString();
        EXPECT_EQ(c.refused, !rangeNote().isEmpty()) << rangeNote().toStdString();
        Xdo({"key", c.end});
        EXPECT_TRUE(Until(10000, [&] { return rate->text() == QString::number(c.after) && rate->value() == c.after; }))
            << rate->text().toStdString() << " " << rate->value();
        panel->Apply();
        EXPECT_EQ(c.after, panel->GetFrameRate());
        if (c.refused) {
            // Said beside the box: what was refused, the range, and the rate kept.
            const QString note = rangeNote();
            EXPECT_TRUE(note.contains(c.typed) && note.contains(QString::number(c.after))) << note.toStdString();
        } else {
            EXPECT_TRUE(rangeNote().isEmpty()) << rangeNote().toStdString();
        }
    }
}

TEST_F(ScreenPanelTest, TheSourceModeEnablesItsControlsAndShowsOrHidesTheOutline)
{
    showOutline->setChecked(true);
    ASSERT_TRUE(Until(20000, [&] { return Exposed(outline); }));
    EXPECT_EQ(QRect(0, 0, 640, 480), outline->Region());
    struct Case {
        QRadioButton* button;
        int mode;
        bool outlineShown;
    };
    const Case cases[] = {
        {full, ScreenPanel::WholeScreen, false},
        {free, ScreenPanel::FreeRegion, true},
        {full, ScreenPanel::WholeScreen, false},
    };
    for (const Case& c : cases) {
        ClickOn(c.button);
        ASSERT_TRUE(Until(20000, [&] { return panel->GetSourceMode() == c.mode; }));
        const bool whole = c.mode == ScreenPanel::WholeScreen;
        EXPECT_EQ(whole, ratio->isEnabled());
        EXPECT_EQ(whole, resolution->isEnabled());
        EXPECT_EQ(!whole, region->isEnabled());
        EXPECT_EQ(!whole, showOutline->isEnabled());
        EXPECT_EQ(c.outlineShown, outline->isVisible());
    }
    // With the box unchecked the free region shows no outline.
    ClickOn(free);
    ASSERT_TRUE(Until(20000, [&] { return panel->GetSourceMode() == ScreenPanel::FreeRegion; }));
    ClickOn(showOutline);
    ASSERT_TRUE(Until(20000, [&] { return !showOutline->isChecked(); }));
    EXPECT_FALSE(outline->isVisible());
    full->click();
    free->click();
    EXPECT_FALSE(outline->isVisible());
}

TEST_F(ScreenPanelTest, EachModeKeepsItsOwnChoiceAcrossTheOther)
{
    showOutline->setChecked(true);
    PickWithMouse({100, 60}, {420, 300});
    panel->Apply();
    const QRect picked = panel->GetRegion();
    ASSERT_NE(QRect(0, 0, 640, 480), picked);
    // The whole screen at a size of its own, recorded (Apply) and left again,
    // twice: the region comes back each time, and the size too.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ClickOn(full);
        ASSERT_TRUE(Until(20000, [&] { return panel->GetSourceMode() == ScreenPanel::WholeScreen; }));
        if (round == 0) {
            ratio->setCurrentIndex(1);
            resolution->setCurrentIndex(2);
        }
        EXPECT_EQ("4:3", ratio->currentText());
        EXPECT_EQ("800x600", resolution->currentText());
        EXPECT_FALSE(outline->isVisible());
        panel->Apply();
        EXPECT_EQ(QRect(0, 0, kScreenW, kScreenH), panel->GetRegion());
        EXPECT_EQ(QSize(800, 600), panel->GetOutputSize());

        ClickOn(free);
        ASSERT_TRUE(Until(20000, [&] { return panel->GetSourceMode() == ScreenPanel::FreeRegion; }));
        EXPECT_EQ(RegionText(picked), region->text());
        // The outline marks the region the next recording takes, with its size.
        EXPECT_TRUE(outline->isVisible());
        EXPECT_EQ(picked, outline->Region());
        panel->Apply();
        EXPECT_EQ(picked, panel->GetRegion());
        EXPECT_EQ(picked.size(), panel->GetOutputSize());
    }
}

// The program's store of choices on a settings file of the test's own, which
// holds an output folder and a line of another program beforehand.
class KeptChoices {
public:
    KeptChoices()
        : path(dir.Path() + "/default.cfg")
        , store(path)
    {
        WriteFile(path, "video.folder = /recordings/\n# a note of the user\n");
        g_choices = &store;
    }
    ~KeptChoices() { g_choices = nullptr; }

    TempDir dir;
    std::string path;
    ChoiceStore store;
};

// A second recorder window's panel, made as the next start of the program makes it.
struct NextPanel {
    NextPanel()
        : owner(std::make_unique<QWidget>())
    {
        owner->setAttribute(Qt::WA_QuitOnClose, false);
        panel = new ScreenPanel(owner.get());
        panel->SetOwner(owner.get());
    }
    template <class T>
    T* Child(const char* name) const { return panel->findChild<T*>(name); }

    std::unique_ptr<QWidget> owner;
    ScreenPanel* panel = nullptr;
};

TEST_F(ScreenPanelTest, TheChoicesAreKeptInTheSettingsFileAndOfferedAtTheNextStart)
{
    KeptChoices kept;
    PickWithMouse({100, 60}, {420, 300});
    panel->Apply();
    const QRect picked = panel->GetRegion();
    ASSERT_NE(QRect(0, 0, 640, 480), picked);
    showOutline->setChecked(true);
    rate->setValue(15);
    ClickOn(full);
    ASSERT_TRUE(Until(20000, [&] { return panel->GetSourceMode() == ScreenPanel::WholeScreen; }));
    ratio->setCurrentIndex(1);
    resolution->setCurrentIndex(2);
    ASSERT_EQ("800x600", resolution->currentText());

    // Every choice is in the file, beside the lines that were there.
    const std::string text = ReadFile(kept.path);
    EXPECT_NE(std::string::npos, text.find("video.folder = /recordings/\n# a note of the user\n")) << text;
    const std::string region = QString::asprintf("video.region=%d,%d,%d,%d", picked.x(), picked.y(),
                                                 picked.width(), picked.height()).toStdString();
    for (const std::string& line : {std::string("video.frame_rate=15"), std::string("video.capture=screen"),
                                    std::string("video.screen_size=800x600"), region,
                                    std::string("video.outline=1")})
        EXPECT_NE(std::string::npos, text.find(line + "\n")) << line << " in\n" << text;

    // The next start offers them again.
    NextPanel next;
    EXPECT_EQ(15, next.Child<QSpinBox>("ctlFrameRate")->value());
    EXPECT_TRUE(next.Child<QRadioButton>("ctlFullScreen")->isChecked());
    EXPECT_EQ("4:3", next.Child<QComboBox>("ctlRatio")->currentText());
    EXPECT_EQ("800x600", next.Child<QComboBox>("ctlResolution")->currentText());
    EXPECT_TRUE(next.Child<QCheckBox>("chkOutline")->isChecked());
    EXPECT_EQ(RegionText(picked), next.Child<QToolButton>("btnRegion")->text());
    next.panel->Apply();
    EXPECT_EQ(15, next.panel->GetFrameRate());
    EXPECT_EQ(QSize(800, 600), next.panel->GetOutputSize());
    next.Child<QRadioButton>("ctlFreeRegion")->click();
    next.panel->Apply();
    EXPECT_EQ(picked, next.panel->GetRegion());
}

TEST_F(ScreenPanelTest, ARememberedChoiceThatNoLongerFitsKeepsItsDefault)
{
    struct Case {
        const char* line;
    } cases[] = {
        {"video.frame_rate=30"},         // above the range
        {"video.frame_rate=5"},          // below it
        {"video.frame_rate=fast"},
        {"video.screen_size=1366x768"},  // not one of the sizes offered
        {"video.screen_size=800x"},
        {"video.region=1000,0,640,480"}, // off the right edge of a 1366x768 screen
        {"video.region=0,400,640,480"},  // off the bottom
        {"video.region=-4,0,640,480"},
        {"video.region=0,0,641,480"},    // an odd side
        {"video.region=0,0,0,0"},
        {"video.region=0,0,640"},
        {"video.region=a,b,c,d"},
        {"video.capture=window"},
        {"video.outline=yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        KeptChoices kept;
        WriteFile(kept.path, std::string(c.line) + "\n");
        NextPanel next;
        EXPECT_EQ(25, next.Child<QSpinBox>("ctlFrameRate")->value());
        EXPECT_TRUE(next.Child<QRadioButton>("ctlFreeRegion")->isChecked());
        EXPECT_EQ("1024x576", next.Child<QComboBox>("ctlResolution")->currentText());
        EXPECT_EQ("(0,0,640,480)", next.Child<QToolButton>("btnRegion")->text());
        EXPECT_FALSE(next.Child<QCheckBox>("chkOutline")->isChecked());
        // Showing the panel changes nothing the user chose: nothing is written.
        EXPECT_EQ(std::string(c.line) + "\n", ReadFile(kept.path));
    }
}

TEST_F(ScreenPanelTest, APickedRegionSnapsToMultiplesOfFourAndIsRecordedAtItsSize)
{
    struct Case {
        QPoint from, to;
        QRect snapped;
    };
    // Every edge goes down to a multiple of 4 (right and bottom: the edge just
    // past the last column and row), so width and height are even.
    const Case cases[] = {
        {{10, 10}, {330, 250}, QRect(8, 8, 320, 240)},
        {{100, 40}, {419, 279}, QRect(100, 40, 320, 240)}, // already on multiples of 4
        {{103, 42}, {121, 61}, QRect(100, 40, 20, 20)},    // the shortest drag
        {{0, 0}, {kScreenW - 1, kScreenH - 1}, QRect(0, 0, 1364, 768)},
    };
    showOutline->setChecked(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.x() << "," << c.from.y() << " -> " << c.to.x() << "," << c.to.y());
        played = false;
        PickWithMouse(c.from, c.to);
        EXPECT_TRUE(owner->isVisible());
        // The outline marks the region that is recorded.
        EXPECT_TRUE(outline->isVisible());
        EXPECT_EQ(c.snapped, outline->Region());
        EXPECT_TRUE(Until(20000, [&] { return played; })) << "no shutter sound";
        EXPECT_EQ(QSoundEffect::Ready, shutter->status());
        // The button shows the new region at once.
        EXPECT_EQ(RegionText(c.snapped), region->text());
        rate->setValue(15);
        panel->Apply();
        EXPECT_EQ(c.snapped, panel->GetRegion());
        EXPECT_EQ(c.snapped.size(), panel->GetOutputSize());
        EXPECT_EQ(15, panel->GetFrameRate());
        EXPECT_EQ(ScreenPanel::FreeRegion, panel->GetSourceMode());
    }
}

TEST_F(ScreenPanelTest, CancellingThePickKeepsTheRegionAndLeavesTheOutlineHidden)
{
    showOutline->setChecked(true);
    ASSERT_TRUE(Until(20000, [&] { return Exposed(outline); }));
    PickWithMouse(QPoint(), QPoint());
    EXPECT_TRUE(owner->isVisible());
    EXPECT_FALSE(outline->isVisible());
    EXPECT_FALSE(played);
    panel->Apply();
    EXPECT_EQ(QRect(0, 0, 640, 480), panel->GetRegion());
    // The check box brings it back.
    showOutline->setChecked(false);
    showOutline->setChecked(true);
    EXPECT_TRUE(outline->isVisible());
    EXPECT_EQ(QRect(0, 0, 640, 480), outline->Region());
}

TEST_F(ScreenPanelTest, HideOutlineTakesTheOutlineOffTheScreen)
{
    showOutline->setChecked(true);
    ASSERT_TRUE(Until(20000, [&] { return Exposed(outline); }));
    panel->HideOutline();
    EXPECT_FALSE(outline->isVisible());
    EXPECT_TRUE(Until(20000, [] { return Xdo({"search", "--onlyvisible", "--name", "抓屏区域轮廓"}).empty(); }));
}

} // namespace
