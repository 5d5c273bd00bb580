// The outline of the free region on the live desktop: its border and size box
// around the region's pixels, wholly outside them, and nothing else of it on
// the screen (no compositing manager runs), clicks anywhere reaching the
// window beneath, hidden while its region is empty, reshaped whenever the
// region changes.

#include <vector>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "VisualOutline.h"

using namespace uitest;

namespace {

const QColor kDesk(0, 160, 0);
const QRgb kDeskRgb = qRgb(0, 160, 0) & 0xffffff;
const QRgb kDark = qRgb(30, 30, 30) & 0xffffff;
const char* const kTitle = "抓屏区域轮廓";

class VisualOutlineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        desk = std::make_unique<ColourWindow>(kDesk, QRect(0, 0, kScreenW, kScreenH), "desk");
        desk->show();
        ASSERT_TRUE(Until(20000, [&] { return Exposed(desk.get()); }));
        outline = std::make_unique<VisualOutline>();
    }

    bool OutlineOnScreen() { return !Xdo({"search", "--onlyvisible", "--name", kTitle}).empty(); }

    std::unique_ptr<ColourWindow> desk;
    std::unique_ptr<VisualOutline> outline;
};

// Where the 50 x 16 size box lies: just above the frame's top-left corner,
// or below its bottom-left corner where the screen has no room above; none
// where it has room on neither side.
QRect SizeBoxOf(const QRect& r)
{
    if (r.y() - 17 >= 0)
        return QRect(r.x() - 1, r.y() - 17, 50, 16);
    if (r.y() + r.height() + 16 < kScreenH)
        return QRect(r.x() - 1, r.y() + r.height() + 1, 50, 16);
    return QRect();
}

// Whether (x, y) is `rgb` on the screen; a point off the screen counts as shown.
bool Is(const QImage& s, int x, int y, QRgb rgb)
{
    return !s.valid(x, y) || Pixel(s, x, y) == rgb;
}

// The pixels of the frame (a 1-pixel line just outside the region, on every
// side) and of the size box.
bool ShowsOutline(const QImage& s, const QRect& r)
{
    const int midX = r.x() + r.width() / 2, midY = r.y() + r.height() / 2;
    const QRect box = SizeBoxOf(r);
    const bool frame = Is(s, r.x() - 1, midY, kDark) && Is(s, r.x() + r.width(), midY, kDark) &&
                       Is(s, midX, r.y() - 1, kDark) && Is(s, midX, r.y() + r.height(), kDark);
    return frame && (box.isNull() || (Is(s, box.x() + 2, box.y() + 1, kDark) &&
                                      Is(s, box.right() - 1, box.bottom() - 1, kDark)));
}

// Every pixel of the region's own first and last rows and columns, and its
// middle, show the desktop: nothing of the outline lies on what is recorded.
bool ShowsTheRegionWhole(const QImage& s, const QRect& r)
{
    for (int x = r.left(); x <= r.right(); x++)
        if (!Is(s, x, r.top(), kDeskRgb) || !Is(s, x, r.bottom(), kDeskRgb))
            return false;
    for (int y = r.top(); y <= r.bottom(); y++)
        if (!Is(s, r.left(), y, kDeskRgb) || !Is(s, r.right(), y, kDeskRgb))
            return false;
    return Is(s, r.center().x(), r.center().y(), kDeskRgb);
}

// Just outside the frame and beside the size box (points off the screen, and
// those on the frame or in the box, are left out).
bool ShowsDeskAround(const QImage& s, const QRect& r)
{
    const int midX = r.x() + r.width() / 2, midY = r.y() + r.height() / 2;
    const QRect framed = r.adjusted(-1, -1, 1, 1);
    const QRect box = SizeBoxOf(r);
    std::vector<QPoint> points{{r.x() - 2, midY}, {r.x() + r.width() + 1, midY}, {midX, r.y() - 2},
                               {midX, r.y() + r.height() + 1}};
    if (!box.isNull())
        points.insert(points.end(), {{box.right() + 2, box.center().y()}, {box.center().x(), box.y() - 1},
                                     {box.center().x(), box.bottom() + 1}});
    for (const QPoint& p : points)
        if (!framed.contains(p) && !box.contains(p) && !Is(s, p.x(), p.y(), kDeskRgb))
            return false;
    return true;
}

int WhiteIn(const QImage& s, const QRect& box)
{
    int white = 0;
    for (int y = box.top(); y <= box.bottom(); y++)
        for (int x = box.left(); x <= box.right(); x++)
            white += qGray(Pixel(s, x, y)) > 200;
    return white;
}

TEST_F(VisualOutlineTest, ShowsOnlyTheBorderAndSizeOfEachRegionItIsGiven)
{
    outline->show();
    // One window, given one region after another: each change reshapes it.
    const QRect regions[] = {
        QRect(200, 150, 320, 240),
        QRect(600, 400, 100, 50),
        QRect(8, 20, 1357, 747), // its frame on the screen's last column and row
        QRect(300, 300, 18, 18),
        QRect(0, 0, 640, 480),    // at the screen's corner: the size box goes below
        QRect(700, 4, 660, 400),  // near the top: below too
        QRect(100, 0, 1200, kScreenH), // as tall as the screen: no room for the size box
    };
    QRect previous;
    for (const QRect& r : regions) {
        SCOPED_TRACE(testing::Message() << r.x() << "," << r.y() << " " << r.width() << "x" << r.height());
        outline->SetRegion(r);
        EXPECT_TRUE(outline->isVisible());
        QImage shot;
        ASSERT_TRUE(UntilScreen(20000, [&](const QImage& s) {
            shot = s;
            return ShowsOutline(s, r) &&
                   (previous.isNull() || Is(s, previous.x() - 1, previous.y() + previous.height() / 2, kDeskRgb));
        }));
        EXPECT_TRUE(ShowsTheRegionWhole(shot, r));
        EXPECT_TRUE(ShowsDeskAround(shot, r));
        if (!SizeBoxOf(r).isNull()) {
            EXPECT_GT(WhiteIn(shot, SizeBoxOf(r)), 10) << "no size text in the box";
        }
        // Nothing of the full-screen window shows outside what it draws.
        EXPECT_EQ(kDeskRgb, Pixel(shot, 2, 2));
        EXPECT_EQ(kDeskRgb, Pixel(shot, kScreenW - 3, 2));
        if (!previous.isNull() && !previous.intersects(r.adjusted(-2, -18, 2, 18))) {
            EXPECT_TRUE(Is(shot, previous.x() - 1, previous.y() + previous.height() / 2, kDeskRgb))
                << "the previous border is still on the screen";
        }
        previous = r;
    }
}

TEST_F(VisualOutlineTest, ClicksOnTheBorderTheLabelAndInsideReachTheWindowBeneath)
{
    const QRect r(200, 150, 320, 240);
    outline->SetRegion(r);
    outline->show();
    ASSERT_TRUE(UntilScreen(20000, [&](const QImage& s) { return ShowsOutline(s, r); }));
    const QPoint points[] = {
        r.center(),                              // inside
        QPoint(r.x() - 1, r.y() + 100),         // on the left border
        QPoint(r.x() + r.width(), r.y() + 100), // on the right border
        QPoint(r.x() + 10, r.y() - 8),          // on the size box
        QPoint(900, 600),                       // elsewhere on the desktop
    };
    for (const QPoint& p : points) {
        SCOPED_TRACE(testing::Message() << p.x() << "," << p.y());
        desk->presses.clear();
        MouseMove(p.x(), p.y());
        Xdo({"click", "1"});
        ASSERT_TRUE(Until(20000, [&] { return !desk->presses.empty(); }));
        EXPECT_EQ(p, desk->presses.front());
    }
}

TEST_F(VisualOutlineTest, StaysHiddenWhileItsRegionIsEmpty)
{
    // Created shown, with the empty region it starts with.
    EXPECT_FALSE(outline->isVisible());
    outline->show();
    EXPECT_FALSE(outline->isVisible());

    const QRect r(400, 300, 200, 100);
    outline->SetRegion(r);
    EXPECT_TRUE(outline->isVisible());
    ASSERT_TRUE(UntilScreen(20000, [&](const QImage& s) { return ShowsOutline(s, r); }));
    EXPECT_TRUE(OutlineOnScreen());

    // An empty region takes it off the screen; nothing black is left behind.
    outline->SetRegion(QRect(0, 0, 0, 0));
    EXPECT_FALSE(outline->isVisible());
    ASSERT_TRUE(UntilScreen(20000, [&](const QImage& s) {
        return Pixel(s, r.x(), r.y() + 50) == kDeskRgb && Pixel(s, r.x() + 5, r.y() - 8) == kDeskRgb;
    }));
    EXPECT_TRUE(Until(20000, [&] { return !OutlineOnScreen(); }));
    desk->presses.clear();
    MouseMove(r.x(), r.y() + 50);
    Xdo({"click", "1"});
    ASSERT_TRUE(Until(20000, [&] { return !desk->presses.empty(); }));

    // Hidden by its owner, a new region does not bring it back.
    outline->SetRegion(r);
    EXPECT_TRUE(outline->isVisible());
    outline->hide();
    outline->SetRegion(QRect(100, 100, 50, 50));
    EXPECT_FALSE(outline->isVisible());
    outline->show();
    EXPECT_TRUE(outline->isVisible());
    EXPECT_EQ(QRect(0, 0, kScreenW, kScreenH), outline->geometry());
}

} // namespace
