// The region picker as a user meets it: the recorder window leaves the screen,
// the desktop freezes under a crosshair, a drag from top-left to bottom-right
// picks the region (physical pixels; its edges on multiples of 4, so that its
// width and height are even, and the size shown while dragging is the size
// picked) with a shutter sound, drags that are too short or go the wrong way
// are ignored, Escape cancels, and the recorder window comes back.

#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>
#include <QSoundEffect>
#include <QUrl>

#include "RegionLocater.h"
#include "UiTestSupport.h"

using namespace uitest;

namespace {

const QColor kDesk(0, 160, 0);
const QColor kOwner(200, 0, 0);
const QRect kOwnerRect(400, 300, 300, 200);

class RegionLocaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        desk = std::make_unique<ColourWindow>(kDesk, QRect(0, 0, kScreenW, kScreenH), "desk");
        owner = std::make_unique<ColourWindow>(kOwner, kOwnerRect, "recorder");
        desk->show();
        ASSERT_TRUE(Until(20000, [&] { return Exposed(desk.get()); }));
        owner->show();
        ASSERT_TRUE(Until(20000, [&] { return Exposed(owner.get()); }));
        ASSERT_TRUE(UntilScreen(20000, [](const QImage& s) {
            return Pixel(s, 550, 400) == (kOwner.rgb() & 0xffffff) && Pixel(s, 10, 10) == (kDesk.rgb() & 0xffffff);
        }));
        shutter.setSource(QUrl::fromLocalFile(QDir::current().absoluteFilePath("shutter.wav")));
        QObject::connect(&shutter, &QSoundEffect::playingChanged, [this] {
            if (shutter.isPlaying())
                played = true;
        });
        ASSERT_TRUE(Until(20000, [&] { return shutter.status() == QSoundEffect::Ready; }))
            << "shutter.wav did not load: " << int(shutter.status());
    }
    void TearDown() override
    {
        // Lets the sound finish before the next case.
        Until(5000, [&] { return !shutter.isPlaying(); });
    }

    std::unique_ptr<ColourWindow> desk;
    std::unique_ptr<ColourWindow> owner;
    QSoundEffect shutter;
    bool played = false;
};

bool OwnerOnScreen()
{
    return !Xdo({"search", "--onlyvisible", "--name", "^recorder$"}).empty();
}

TEST_F(RegionLocaterTest, DragsAreAcceptedOnlyDownRightAndLongerThanSixteenPixels)
{
    // A refused first drag leaves the picker open; the second drag then picks.
    const QPoint secondFrom(301, 302), secondTo(401, 381);
    const QRect second(300, 300, 100, 80);
    // The left and top edges go down to a multiple of 4, and so do the right
    // and bottom ones, just past the last column and row dragged over.
    struct Case {
        QPoint from, to;
        QRect picked; // null: refused
    };
    const Case cases[] = {
        {{100, 100}, {116, 130}, {}},                        // 16 pixels wide
        {{100, 100}, {130, 116}, {}},                        // 16 pixels high
        {{300, 300}, {200, 200}, {}},                        // bottom-right to top-left
        {{300, 100}, {200, 200}, {}},                        // toward the left
        {{100, 300}, {200, 200}, {}},                        // upward
        {{100, 100}, {117, 117}, {100, 100, 16, 16}},        // the shortest drag
        {{103, 101}, {122, 121}, {100, 100, 20, 20}},
        {{10, 10}, {330, 250}, {8, 8, 320, 240}},
        {{100, 40}, {419, 279}, {100, 40, 320, 240}},        // edges already on multiples of 4
        {{0, 0}, {kScreenW - 1, kScreenH - 1}, {0, 0, kScreenW / 4 * 4, kScreenH / 4 * 4}}, // the whole screen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "drag " << c.from.x() << "," << c.from.y() << " -> " << c.to.x() << ","
                                        << c.to.y());
        played = false;
        PickerWatch watch(owner.get());
        User user([&] {
            if (!WaitFlag(watch.up))
                return;
            Drag(c.from, c.to);
            if (c.picked.isNull())
                Drag(secondFrom, secondTo);
            EnsurePickerClosed(watch);
        });
        QRect region(1, 2, 3, 4);
        const bool picked = RegionLocater::Pick(owner.get(), region, &shutter);
        user.Join();
        ASSERT_TRUE(picked);
        const QRect expected = c.picked.isNull() ? second : c.picked;
        EXPECT_EQ(expected, region);
        EXPECT_EQ(0, region.width() % 2);
        EXPECT_EQ(0, region.height() % 2);
        EXPECT_TRUE(owner->isVisible());
        EXPECT_TRUE(Until(20000, [&] { return played; })) << "the shutter sound was not played";
    }
}

TEST_F(RegionLocaterTest, EscapeCancelsAndBringsTheOwnerBack)
{
    PickerWatch watch(owner.get());
    User user([&] {
        if (!WaitFlag(watch.up))
            return;
        MouseMove(200, 200);
        Xdo({"mousedown", "1"});
        MouseMove(400, 400);
        Xdo({"key", "Escape"});
        Xdo({"mouseup", "1"});
        EnsurePickerClosed(watch);
    });
    QRect region(1, 2, 3, 4);
    EXPECT_FALSE(RegionLocater::Pick(owner.get(), region, &shutter));
    user.Join();
    EXPECT_EQ(QRect(1, 2, 3, 4), region);
    EXPECT_TRUE(owner->isVisible());
    EXPECT_TRUE(Until(20000, [] { return OwnerOnScreen(); }));
    EXPECT_TRUE(Until(20000, [&] { return Exposed(owner.get()); }));
    EXPECT_FALSE(played);
}

TEST_F(RegionLocaterTest, TheFrozenDesktopNoLongerShowsTheOwner)
{
    PickerWatch watch(owner.get());
    bool ownerListed = true;
    bool crosshairSeen = false;
    QImage frozen;
    User user([&] {
        if (!WaitFlag(watch.up))
            return;
        ownerListed = OwnerOnScreen();
        // The crosshair runs one pixel up and left of the pointer.
        MouseMove(51, 61);
        crosshairSeen = WaitFor(20000, [&] {
            frozen = ScreenShot();
            return Pixel(frozen, 50, 700) != (kDesk.rgb() & 0xffffff) &&
                   Pixel(frozen, 1000, 60) != (kDesk.rgb() & 0xffffff);
        });
        Xdo({"key", "Escape"});
    });
    QRect region;
    EXPECT_FALSE(RegionLocater::Pick(owner.get(), region, nullptr));
    user.Join();
    EXPECT_FALSE(watch.ownerSeenDuringPick);
    EXPECT_FALSE(ownerListed);
    // The owner is given a second to leave the screen before the snapshot.
    EXPECT_GE(watch.msToPicker, RegionLocater::kHideDelayMs);
    ASSERT_TRUE(crosshairSeen);
    // Where the owner was, the snapshot shows the window beneath it.
    for (QPoint p : {kOwnerRect.center(), kOwnerRect.topLeft() + QPoint(2, 2), kOwnerRect.bottomRight() - QPoint(2, 2)})
        EXPECT_EQ(kDesk.rgb() & 0xffffff, Pixel(frozen, p.x(), p.y())) << p.x() << "," << p.y();
    // Beside the crosshair the desktop is shown as it was.
    EXPECT_EQ(kDesk.rgb() & 0xffffff, Pixel(frozen, 52, 700));
    EXPECT_EQ(kDesk.rgb() & 0xffffff, Pixel(frozen, 1000, 62));
}

// The size box as the picker draws it: `text` in white on the region colour,
// centred in a 50 x 16 box.
QImage SizeBox(const QString& text)
{
    QImage box(50, 16, QImage::Format_RGB32);
    box.fill(QColor(30, 30, 30));
    QPainter painter(&box);
    painter.setPen(QColor(255, 255, 255));
    painter.drawText(box.rect(), Qt::AlignCenter, text);
    return box;
}

// How many pixels of `box`, placed with its centre near `centre` (within 2
// pixels, the best place), differ clearly from the screen.
int BoxDifference(const QImage& shot, const QImage& box, QPoint centre)
{
    int best = box.width() * box.height();
    for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) {
            QRect place(QPoint(0, 0), box.size());
            place.moveCenter(centre + QPoint(dx, dy));
            int differ = 0;
            for (int y = 0; y < box.height(); y++)
                for (int x = 0; x < box.width(); x++) {
                    const QRgb a = box.pixel(x, y), b = Pixel(shot, place.x() + x, place.y() + y);
                    differ += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                                  std::abs(qBlue(a) - qBlue(b)) > 60;
                }
            best = std::min(best, differ);
        }
    return best;
}

TEST_F(RegionLocaterTest, WhileDraggingTheFrameAndSizeShowTheRegionARelease)
{
    PickerWatch watch(owner.get());
    const QRgb dark = Rgb(30, 30, 30);
    const QRgb desk = kDesk.rgb() & 0xffffff;
    // Released here the drag picks (100, 100, 320, 240).
    const QRect picks(100, 100, 320, 240);
    QImage shot;
    bool drawn = false;
    User user([&] {
        if (!WaitFlag(watch.up))
            return;
        MouseMove(100, 100);
        Xdo({"mousedown", "1"});
        MouseMove(300, 250);
        MouseMove(420, 340);
        drawn = WaitFor(20000, [&] {
            shot = ScreenShot();
            return Pixel(shot, 99, 150) == dark && Pixel(shot, 420, 150) == dark;
        });
        Xdo({"mouseup", "1"});
        EnsurePickerClosed(watch);
    });
    QRect region;
    EXPECT_TRUE(RegionLocater::Pick(owner.get(), region, &shutter));
    user.Join();
    EXPECT_EQ(picks, region);
    ASSERT_TRUE(drawn);
    // The frame lies just outside the region the release picks, on every side.
    for (QPoint p : {QPoint(99, 150), QPoint(420, 150), QPoint(150, 99), QPoint(150, 340)})
        EXPECT_EQ(dark, Pixel(shot, p.x(), p.y())) << p.x() << "," << p.y();
    for (QPoint p : {QPoint(98, 150), QPoint(100, 150), QPoint(417, 150), QPoint(421, 150), QPoint(150, 98),
                     QPoint(150, 100), QPoint(150, 337), QPoint(150, 341), QPoint(200, 150)})
        EXPECT_EQ(desk, Pixel(shot, p.x(), p.y())) << p.x() << "," << p.y();
    // The size box in the middle reads the size the release picked.
    const QString picked = QString::asprintf("%dx%d", region.width(), region.height());
    const QString other = QString::asprintf("%dx%d", region.width() + 1, region.height() + 1);
    const int differ = BoxDifference(shot, SizeBox(picked), region.center());
    EXPECT_LE(differ, 4) << "the box does not read " << picked.toStdString();
    EXPECT_LT(differ, BoxDifference(shot, SizeBox(other), region.center()));
}

} // namespace
