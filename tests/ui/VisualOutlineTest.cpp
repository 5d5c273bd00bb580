// The outline of the free region on the live desktop: its border and size box
// at the region's pixels and nothing else of it on the screen (no compositing
// manager runs), clicks anywhere reaching the window beneath, hidden while its
// region is empty, reshaped whenever the region changes.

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

// The pixels of the border (a 1-pixel stroke around the region, as wide as the
// region plus one) and of the 50 x 16 size box just above its top-left corner.
bool ShowsOutline(const QImage& s, const QRect& r)
{
    const int midX = r.x() + r.width() / 2, midY = r.y() + r.height() / 2;
    return Pixel(s, r.x(), midY) == kDark && Pixel(s, r.x() + r.width(), midY) == kDark &&
           Pixel(s, midX, r.y()) == kDark && Pixel(s, midX, r.y() + r.height()) == kDark &&
           Pixel(s, r.x() + 1, r.y() - 15) == kDark && Pixel(s, r.x() + 48, r.y() - 2) == kDark;
}

// Just outside and just inside the border, and beside the size box (points
// off the screen are left out).
bool ShowsDeskAround(const QImage& s, const QRect& r)
{
    const int midX = r.x() + r.width() / 2, midY = r.y() + r.height() / 2;
    const QPoint points[] = {{r.x() - 1, midY},          {r.x() + 1, midY},     {r.x() + r.width() + 1, midY},
                             {r.x() + r.width() - 1, midY}, {midX, r.y() - 17 - 1}, {midX, r.y() + 1},
                             {midX, r.y() + r.height() + 1}, {midX, r.y() + r.height() - 1}, {midX, midY},
                             {r.x() + 51, r.y() - 8}};
    for (const QPoint& p : points)
        if (s.valid(p) && Pixel(s, p.x(), p.y()) != kDeskRgb)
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
        QRect(8, 20, 1357, 747), // reaching the screen's right and bottom edges
        QRect(300, 300, 18, 18),
    };
    QRect previous;
    for (const QRect& r : regions) {
        SCOPED_TRACE(testing::Message() << r.x() << "," << r.y() << " " << r.width() << "x" << r.height());
        outline->SetRegion(r);
        EXPECT_TRUE(outline->isVisible());
        QImage shot;
        ASSERT_TRUE(UntilScreen(20000, [&](const QImage& s) {
            shot = s;
            return ShowsOutline(s, r) && (previous.isNull() || previous.contains(r) || r.contains(previous) ||
                                          Pixel(s, previous.x(), previous.y() + previous.height() / 2) == kDeskRgb);
        }));
        EXPECT_TRUE(ShowsDeskAround(shot, r));
        EXPECT_GT(WhiteIn(shot, QRect(r.x(), r.y() - 16, 50, 16)), 10) << "no size text in the box";
        // Nothing of the full-screen window shows outside what it draws.
        EXPECT_EQ(kDeskRgb, Pixel(shot, 2, 2));
        EXPECT_EQ(kDeskRgb, Pixel(shot, kScreenW - 3, 2));
        if (!previous.isNull() && !previous.intersects(r.adjusted(-1, -17, 1, 1))) {
            EXPECT_EQ(kDeskRgb, Pixel(shot, previous.x(), previous.y() + previous.height() / 2))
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
        QPoint(r.x(), r.y() + 100),              // on the left border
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
