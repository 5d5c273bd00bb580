// On a scaled screen (device pixel ratio 2) the picked region and the outline
// are in the screen's physical pixels, as the capture reads them.

#include <gtest/gtest.h>

#include "RegionLocater.h"
#include "UiTestSupport.h"
#include "VisualOutline.h"

using namespace uitest;

namespace {

const QColor kDesk(0, 160, 0);
const QRgb kDeskRgb = qRgb(0, 160, 0) & 0xffffff;
const QRgb kDark = qRgb(30, 30, 30) & 0xffffff;

class HiDpiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QT_SCALE_FACTOR", "2", 1);
        App();
        desk = std::make_unique<ColourWindow>(kDesk, QRect(0, 0, kScreenW / 2, kScreenH / 2), "desk");
        desk->show();
        ASSERT_TRUE(Until(20000, [&] { return Exposed(desk.get()); }));
        ASSERT_EQ(2.0, desk->devicePixelRatioF());
    }
    std::unique_ptr<ColourWindow> desk;
};

TEST_F(HiDpiTest, ThePickedRegionAndItsThresholdAreInPhysicalPixels)
{
    struct Case {
        QPoint from, to;
        QRect picked; // null: refused
    };
    const Case cases[] = {
        {{100, 100}, {301, 201}, {100, 100, 200, 100}},
        {{101, 99}, {119, 117}, {100, 96, 20, 20}}, // 19 x 19 physical pixels
        {{102, 98}, {120, 118}, {100, 96, 20, 20}},
        {{100, 100}, {116, 140}, {}},               // 16 physical pixels wide
    };
    const QPoint secondFrom(400, 400), secondTo(600, 500);
    const QRect second(400, 400, 200, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.x() << "," << c.from.y() << " -> " << c.to.x() << "," << c.to.y());
        PickerWatch watch(nullptr);
        User user([&] {
            if (!WaitFlag(watch.up))
                return;
            Drag(c.from, c.to);
            if (c.picked.isNull())
                Drag(secondFrom, secondTo);
            EnsurePickerClosed(watch);
        });
        QRect region;
        EXPECT_TRUE(RegionLocater::Pick(nullptr, region, nullptr));
        user.Join();
        const QRect expected = c.picked.isNull() ? second : c.picked;
        // Its edges lie on multiples of 4 of the physical pixels.
        for (int edge : {region.left(), region.top(), region.right() + 1, region.bottom() + 1})
            EXPECT_EQ(0, edge % 4) << edge;
        // Odd physical positions fall between logical pixels: an edge may
        // then go to the next multiple of 4.
        EXPECT_LE(std::abs(expected.left() - region.left()), 4);
        EXPECT_LE(std::abs(expected.top() - region.top()), 4);
        EXPECT_LE(std::abs(expected.right() - region.right()), 4);
        EXPECT_LE(std::abs(expected.bottom() - region.bottom()), 4);
        if (c.from.x() % 2 == 0 && c.from.y() % 2 == 0 && c.to.x() % 2 == 0 && c.to.y() % 2 == 0) {
            EXPECT_EQ(expected, region);
        }
    }
}

TEST_F(HiDpiTest, TheOutlineMarksThePhysicalRegion)
{
    VisualOutline outline;
    const QRect r(200, 150, 320, 240);
    outline.SetRegion(r);
    outline.show();
    EXPECT_EQ(QRect(0, 0, kScreenW / 2, kScreenH / 2), outline.geometry());
    QImage shot;
    // The frame is one logical pixel (two of the screen's) just outside the
    // region: columns 198-199 and 520-521, rows 148-149 and 390-391.
    ASSERT_TRUE(UntilScreen(20000, [&](const QImage& s) {
        shot = s;
        return Pixel(s, 199, 270) == kDark && Pixel(s, 520, 270) == kDark;
    }));
    for (QPoint p : {QPoint(198, 270), QPoint(521, 270), QPoint(300, 148), QPoint(300, 149), QPoint(300, 390),
                     QPoint(300, 391)})
        EXPECT_EQ(kDark, Pixel(shot, p.x(), p.y())) << p.x() << "," << p.y();
    // Nothing of it on the region's own pixels.
    for (QPoint p : {QPoint(197, 270), QPoint(200, 270), QPoint(519, 270), QPoint(522, 270), QPoint(300, 150),
                     QPoint(300, 389), QPoint(300, 270), QPoint(300, 392), QPoint(200, 150), QPoint(519, 389)})
        EXPECT_EQ(kDeskRgb, Pixel(shot, p.x(), p.y())) << p.x() << "," << p.y();
    // The size box sits just above the frame's top-left corner.
    EXPECT_EQ(kDark, Pixel(shot, 200, 145));
    EXPECT_EQ(kDeskRgb, Pixel(shot, 202, 110));
}

} // namespace
