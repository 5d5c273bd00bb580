// The level bar as it is painted: the trough, the level filled from the bottom
// in green or, inactive, grey, its height following the level and capped.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include "VolumeBar.h"
#include "UiTestApp.h"

namespace {

const QRgb kGreen = qRgb(52, 192, 57);
const QRgb kGrey = qRgb(195, 197, 196);
const QRgb kTrough = qRgb(230, 234, 235);

// Pixels of `colour` in the column through the middle of the trough.
int ColumnCount(const QImage& image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); y++)
        if (image.pixel(5, y) == colour)
            n++;
    return n;
}

struct LevelCase {
    int level;
    bool inactive;
    int levelRows; // rows of the level colour: inner height (116) × level ÷ 100
};

TEST(VolumeBar, PaintsTheLevelFromTheBottom)
{
    UiTestApp();
    const LevelCase cases[] = {
        {0, false, 0}, {5, false, 5}, {50, false, 58}, {100, false, 116}, {250, false, 116},
        {50, true, 58}, {0, true, 0},  {100, true, 116},
    };
    VolumeBar bar;
    EXPECT_EQ(QSize(24, 120), bar.sizeHint());
    bar.resize(24, 120);
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << (c.inactive ? ", inactive" : ""));
        bar.SetInactive(c.inactive);
        bar.SetLevel(c.level);
        const QImage image = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(QSize(24, 120), image.size());
        const QRgb fill = c.inactive ? kGrey : kGreen;
        const QRgb other = c.inactive ? kGreen : kGrey;
        // The antialiased outline blends the level's top and bottom rows.
        EXPECT_NEAR(c.levelRows, ColumnCount(image, fill), 2);
        EXPECT_EQ(0, ColumnCount(image, other));
        // The trough shows above the level, the level sits on the bottom.
        EXPECT_NEAR(116 - c.levelRows, ColumnCount(image, kTrough), 3);
        if (c.levelRows > 4) {
            EXPECT_EQ(fill, image.pixel(5, 115));
            EXPECT_EQ(fill, image.pixel(5, 118 - c.levelRows + 2));
        } else {
            EXPECT_EQ(kTrough, image.pixel(5, 110));
        }
        if (c.levelRows < 110) {
            EXPECT_EQ(kTrough, image.pixel(5, 117 - c.levelRows - 3));
        }
    }
}

TEST(VolumeBar, DrawsTheScaleBesideTheTrough)
{
    UiTestApp();
    VolumeBar bar;
    bar.resize(24, 120);
    bar.SetLevel(30);
    const QImage image = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = image.pixel(22, 100);
    // The white highlight along the trough's right edge.
    EXPECT_GT(qRed(image.pixel(8, 60)), 240);
    // The wedge: tinted blue-grey (214, 223, 230) at its wide top, gone from
    // the right half near the bottom.
    const QRgb wedge = image.pixel(12, 10);
    EXPECT_GT(qBlue(wedge), qRed(wedge));
    EXPECT_NE(background, wedge);
    EXPECT_EQ(background, image.pixel(16, 100));
    // Three ticks reaching past the wedge: at the top, h / 2 lower, h / 2 - 4 further.
    for (int y : {3, 62, 117}) {
        SCOPED_TRACE(y);
        EXPECT_NE(background, image.pixel(22, y));
        EXPECT_GT(qBlue(image.pixel(22, y)), qRed(image.pixel(22, y)));
        EXPECT_EQ(background, image.pixel(22, y + (y < 10 ? 5 : -5)));
    }
}

} // namespace
