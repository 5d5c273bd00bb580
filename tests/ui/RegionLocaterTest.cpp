// The region picker as a user meets it: the recorder window leaves the screen,
// the desktop freezes under a crosshair, a drag from top-left to bottom-right
// picks the region (physical pixels, both corners inclusive) with a shutter
// sound, drags that are too short or go the wrong way are ignored, Escape
// cancels, and the recorder window comes back.

#include <gtest/gtest.h>

#include <QDir>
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
    const QPoint secondFrom(300, 300), secondTo(400, 380);
    struct Case {
        QPoint from, to;
        bool accepted;
    };
    const Case cases[] = {
        {{100, 100}, {116, 130}, false}, // 16 pixels wide
        {{100, 100}, {130, 116}, false}, // 16 pixels high
        {{300, 300}, {200, 200}, false}, // bottom-right to top-left
        {{300, 100}, {200, 200}, false}, // toward the left
        {{100, 300}, {200, 200}, false}, // upward
        {{100, 100}, {117, 117}, true},  // the smallest region: 18 x 18
        {{10, 10}, {330, 250}, true},
        {{0, 0}, {kScreenW - 1, kScreenH - 1}, true}, // the whole screen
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
            if (!c.accepted)
                Drag(secondFrom, secondTo);
            EnsurePickerClosed(watch);
        });
        QRect region(1, 2, 3, 4);
        const bool picked = RegionLocater::Pick(owner.get(), region, &shutter);
        user.Join();
        ASSERT_TRUE(picked);
        const QRect expected = c.accepted ? QRect(c.from, c.to) : QRect(secondFrom, secondTo);
        EXPECT_EQ(expected, region);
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

TEST_F(RegionLocaterTest, WhileDraggingTheRectangleAndItsSizeFollowTheCrosshair)
{
    PickerWatch watch(owner.get());
    const QRgb dark = Rgb(30, 30, 30);
    const QRgb desk = kDesk.rgb() & 0xffffff;
    QImage shot;
    bool drawn = false;
    User user([&] {
        if (!WaitFlag(watch.up))
            return;
        MouseMove(100, 100);
        Xdo({"mousedown", "1"});
        MouseMove(301, 201); // crosshair at (300, 200)
        drawn = WaitFor(20000, [&] {
            shot = ScreenShot();
            return Pixel(shot, 100, 150) == dark && Pixel(shot, 301, 150) == dark;
        });
        Xdo({"mouseup", "1"});
        EnsurePickerClosed(watch);
    });
    QRect region;
    EXPECT_TRUE(RegionLocater::Pick(owner.get(), region, &shutter));
    user.Join();
    EXPECT_EQ(QRect(QPoint(100, 100), QPoint(301, 201)), region);
    ASSERT_TRUE(drawn);
    // The border is stroked around the rectangle from the press point to the
    // crosshair point, so it covers the columns and rows the release will pick.
    for (QPoint p : {QPoint(100, 120), QPoint(301, 120), QPoint(130, 100), QPoint(130, 201)})
        EXPECT_EQ(dark, Pixel(shot, p.x(), p.y())) << p.x() << "," << p.y();
    for (QPoint p : {QPoint(99, 120), QPoint(130, 99), QPoint(130, 130), QPoint(302, 120), QPoint(130, 202), QPoint(299, 120), QPoint(130, 199)})
        EXPECT_EQ(desk, Pixel(shot, p.x(), p.y())) << p.x() << "," << p.y();
    // A dark 50 x 16 box centred on the rectangle, with white text in it.
    const QPoint centre = QRect(QPoint(100, 100), QPoint(300, 200)).center();
    EXPECT_EQ(dark, Pixel(shot, centre.x() - 23, centre.y() - 6));
    EXPECT_EQ(dark, Pixel(shot, centre.x() + 23, centre.y() + 6));
    EXPECT_EQ(desk, Pixel(shot, centre.x() - 30, centre.y()));
    EXPECT_EQ(desk, Pixel(shot, centre.x(), centre.y() + 12));
    int white = 0;
    for (int y = centre.y() - 8; y <= centre.y() + 8; y++)
        for (int x = centre.x() - 25; x <= centre.x() + 25; x++)
            white += qGray(Pixel(shot, x, y)) > 200;
    EXPECT_GT(white, 10);
}

} // namespace
