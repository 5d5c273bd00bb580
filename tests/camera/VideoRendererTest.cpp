/*
 * Checks VideoRenderer from the bytes it copies to its surface up to the colours a widget shows.
 * Draw copies a packed YV12 or YUY2 picture into a surface with wider rows, and the widget is
 * repainted later through a call queued to the window thread. The tests therefore read the surface
 * directly after Draw, but pump the event loop before they judge the widget. The remaining tests
 * cover refused formats and sizes, short pictures, the merging of queued calls, and a widget
 * destroyed while another thread draws.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QPixmap>
#include <QWidget>

#include "PreviewTestSupport.h"
#include "VideoRenderer.h"

namespace {

constexpr uint32_t kYV12 = VideoRenderer::kFourccYV12;
constexpr uint32_t kYUY2 = VideoRenderer::kFourccYUY2;

// A shown picture area of the given size.
std::unique_ptr<QWidget> Area(int width, int height)
{
    // The application object must exist before the widget. The result of the wait is not checked,
    // so a window that never reaches its size shows up only in the caller's own checks.
    App();
    auto area = std::make_unique<QWidget>();
    area->resize(width, height);
    area->show();
    PumpUntil(10000, [&] { return area->isVisible() && area->size() == QSize(width, height); });
    return area;
}

QImage Shown(QWidget* area)
{
    // grab() makes the widget paint itself into a pixmap, so the result does not depend on other
    // windows covering it.
    return area->grab().toImage();
}

// Bytes whose value depends on their position, so that any misplaced byte shows.
std::vector<uint8_t> Numbered(size_t size)
{
    // The values repeat only after 251 bytes, and neither 640 nor 1280 is a multiple of 251, so a
    // row copied from its neighbour's place differs too. Bytes 0, 1 and 36 are 3, 10 and 4.
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; i++)
        p[i] = uint8_t((i * 7 + 3) % 251);
    return p;
}

TEST(VideoRenderer, SurfaceHoldsEveryRowAtItsPitchAndLeavesTheRestAsItWas)
{
    auto area = Area(64, 48);
    struct Case {
        uint32_t format;
        int width, height;
        int pictureBytes;
    };
    // The expected sizes are written out by hand, so PictureBytes is checked against numbers that
    // do not come from the renderer. For YV12 of 3 x 3, chroma is (3 + 1) / 2 = 2 each way, giving
    // 9 + 4 + 4 = 17.
    const Case cases[] = {
        {kYV12, 4, 2, 8 + 2 + 2},  // 8 Y bytes, then 2 V bytes, then 2 U bytes
        {kYV12, 3, 3, 9 + 4 + 4},  // odd: chroma planes of 2 × 2
        {kYV12, 5, 1, 5 + 3 + 3},
        {kYV12, 1, 1, 1 + 1 + 1},
        {kYV12, 640, 480, 640 * 480 * 3 / 2},
        {kYUY2, 4, 2, 4 * 2 * 2},
        {kYUY2, 3, 2, 8 * 2},      // odd: rows of two whole pixel pairs
        {kYUY2, 1, 1, 4},
        {kYUY2, 640, 480, 640 * 480 * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height)
                     + (c.format == kYV12 ? " YV12" : " YUY2"));
        VideoRenderer renderer;
        ASSERT_EQ(0, renderer.Init(area.get(), c.width, c.height, c.format == kYV12 ? 12 : 16, c.format));
        ASSERT_EQ(c.pictureBytes, renderer.PictureBytes());
        int pitch = 0;
        const unsigned char* surface = renderer.Surface(&pitch);
        ASSERT_NE(nullptr, surface);

        // Rows and their placement on the surface, as (source offset, surface offset, bytes).
        struct Run {
            // Both offsets count from the first byte of their buffer; a run never includes the
            // padding at the end of a surface row.
            int from, to, bytes;
        };
        std::vector<Run> runs;
        int surfaceBytes;
        if (c.format == kYUY2) {
            // Two pixels share four bytes, so a width of 3 takes two pairs, or 8 bytes.
            const int row = (c.width + 1) / 2 * 4;
            // Strictly greater, so that each row has padding; with equal widths, a copy that
            // ignored the pitch would pass unnoticed.
            ASSERT_GT(pitch, row);
            for (int r = 0; r < c.height; r++)
                runs.push_back({r * row, r * pitch, row});
            surfaceBytes = pitch * c.height;
        } else {
            const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
            ASSERT_GT(pitch, c.width);
            // A chroma row takes half the pitch, which must still hold the rounded-up width: 5
            // pixels need 3 chroma bytes, so a pitch of at least 6.
            ASSERT_GE(pitch / 2, cw);
            for (int r = 0; r < c.height; r++)
                runs.push_back({r * c.width, r * pitch, c.width});
            // V comes before U in both layouts. For 3 x 3 the source planes start at 0, 9 and 13,
            // while on the surface each start depends on the pitch.
            const int sourceV = c.width * c.height, sourceU = sourceV + cw * ch;
            const int surfaceV = pitch * c.height, surfaceU = surfaceV + pitch / 2 * ch;
            for (int r = 0; r < ch; r++) {
                runs.push_back({sourceV + r * cw, surfaceV + r * (pitch / 2), cw});
                runs.push_back({sourceU + r * cw, surfaceU + r * (pitch / 2), cw});
            }
            surfaceBytes = surfaceU + pitch / 2 * ch;
        }

        // Copied before Draw, because the surface pointer is read again afterwards and then shows
        // the new content.
        const std::vector<uint8_t> before(surface, surface + surfaceBytes);
        const std::vector<uint8_t> picture = Numbered(size_t(c.pictureBytes));
        ASSERT_EQ(0, renderer.Draw(picture.data(), c.pictureBytes));

        // Starting from the old content makes the padding part of the comparison: a byte outside
        // the runs must keep its earlier value.
        std::vector<uint8_t> expected = before;
        for (const Run& run : runs)
            memcpy(&expected[size_t(run.to)], &picture[size_t(run.from)], size_t(run.bytes));
        const std::vector<uint8_t> after(surface, surface + surfaceBytes);
        // Compared as int so that a failure prints numbers instead of characters.
        for (int i = 0; i < surfaceBytes; i++)
            ASSERT_EQ(int(expected[size_t(i)]), int(after[size_t(i)])) << "surface byte " << i << " of pitch " << pitch;
    }
}

TEST(VideoRenderer, ColoursReachThePictureAreaScaledToItsSize)
{
    struct Case {
        uint32_t format;
        int width, height;
        int areaWidth, areaHeight;
    };
    const Case cases[] = {
        {kYUY2, 64, 48, 128, 96},
        {kYV12, 64, 48, 128, 96},
        {kYUY2, 63, 47, 200, 100}, // odd sizes, stretched without keeping the aspect
        {kYV12, 63, 47, 200, 100},
        {kYV12, 640, 480, 160, 120},
        {kYUY2, 1280, 720, 320, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height)
                     + (c.format == kYV12 ? " YV12" : " YUY2"));
        auto area = Area(c.areaWidth, c.areaHeight);
        VideoRenderer renderer;
        // The bit count is 16 for YV12 as well; the size check below shows that the picture size
        // follows the format code and not this number.
        ASSERT_EQ(0, renderer.Init(area.get(), c.width, c.height, 16, c.format));
        const std::vector<uint8_t> picture = QuadrantPicture(c.format, c.width, c.height);
        ASSERT_EQ(int(picture.size()), renderer.PictureBytes());
        ASSERT_EQ(0, renderer.Draw(picture.data(), int(picture.size())));
        QImage shown;
        // Repainting runs on this thread, so the loop pumps events and grabs again until the
        // colours fit. On a timeout the last grab remains, and QuadrantErrors then names the wrong
        // quadrants.
        PumpUntil(10000, [&] {
            shown = Shown(area.get());
            return QuadrantErrors(shown).empty();
        });
        ASSERT_EQ(QSize(c.areaWidth, c.areaHeight), shown.size());
        EXPECT_EQ("", QuadrantErrors(shown));

        // The area grows: the next picture fills it again.
        area->resize(c.areaWidth + 40, c.areaHeight + 30);
        // Waits for the new size before drawing, so that the picture is meant for the larger area.
        PumpUntil(10000, [&] { return area->width() == c.areaWidth + 40; });
        ASSERT_EQ(0, renderer.Draw(picture.data(), int(picture.size())));
        PumpUntil(10000, [&] {
            shown = Shown(area.get());
            return QuadrantErrors(shown).empty();
        });
        EXPECT_EQ("", QuadrantErrors(shown));
    }
}

TEST(VideoRenderer, ShortOrMissingPictureIsSkippedWithoutReadingIt)
{
    auto area = Area(64, 48);
    for (uint32_t format : {kYV12, kYUY2}) {
        VideoRenderer renderer;
        ASSERT_EQ(0, renderer.Init(area.get(), 31, 17, 12, format));
        // For 31 x 17 this is 527 + 2 * 16 * 9 = 815 bytes in YV12 and 16 * 4 * 17 = 1088 in YUY2.
        const int bytes = renderer.PictureBytes();
        int pitch = 0;
        const unsigned char* surface = renderer.Surface(&pitch);
        // These bytes are the whole surface for YUY2 and the Y plane for YV12.
        const std::vector<uint8_t> before(surface, surface + pitch * 17);
        // Heap blocks of exactly the given length: a read past the end is caught.
        for (int size : {bytes - 1, bytes / 2, 1, 0, -5}) {
            // Sizes 0 and -5 still get a block of one byte, so the pointer is valid and only the
            // size can be the reason for the refusal.
            std::unique_ptr<uint8_t[]> shortPicture(new uint8_t[size_t(std::max(size, 1))]());
            EXPECT_EQ(-1, renderer.Draw(shortPicture.get(), size)) << size;
        }
        // The length is right here, so the null pointer alone must cause the refusal.
        EXPECT_EQ(-1, renderer.Draw(nullptr, bytes));
        EXPECT_EQ(0, memcmp(before.data(), surface, before.size()));
        // A full picture after them is drawn.
        std::unique_ptr<uint8_t[]> picture(new uint8_t[size_t(bytes)]());
        EXPECT_EQ(0, renderer.Draw(picture.get(), bytes));
    }
}

TEST(VideoRenderer, InitRefusesWhatItCannotDraw)
{
    auto area = Area(64, 48);
    struct Case {
        const char* what;
        bool window;
        int width, height;
        uint32_t format;
    };
    // Apart from its format, window or size, each row is meant to be acceptable. The oversized one
    // has 10,000,000,000 pixels, more than a 32-bit integer can count.
    const Case cases[] = {
        {"MJPG", true, 640, 480, 0x47504a4d},
        {"RGB24 code", true, 640, 480, 0x33424752},
        {"no window", false, 640, 480, kYUY2},
        {"zero width", true, 0, 480, kYUY2},
        {"negative height", true, 640, -2, kYV12},
        {"oversized", true, 100000, 100000, kYV12},
    };
    for (const Case& c : cases) {
        VideoRenderer renderer;
        EXPECT_EQ(-1, renderer.Init(c.window ? area.get() : nullptr, c.width, c.height, 16, c.format)) << c.what;
        // After a refused Init there is no surface, and the pitch pointer may be null. Draw must
        // fail as well, instead of using a half-prepared renderer.
        EXPECT_EQ(nullptr, renderer.Surface(nullptr)) << c.what;
        const uint8_t picture[4] = {};
        EXPECT_EQ(-1, renderer.Draw(picture, 4)) << c.what;
    }
}

TEST(VideoRenderer, UncompressedRgbIsAcceptedButNotDrawn)
{
    auto area = Area(64, 48);
    const QImage empty = Shown(area.get());
    VideoRenderer renderer;
    ASSERT_EQ(0, renderer.Init(area.get(), 32, 24, 24, 0));
    // No surface exists, as after a refused Init, but here Draw returns 0 and not -1, so the
    // caller sees no error.
    EXPECT_EQ(nullptr, renderer.Surface(nullptr));
    std::vector<uint8_t> picture(32 * 24 * 3, 0x40);
    EXPECT_EQ(0, renderer.Draw(picture.data(), int(picture.size())));
    // Lets any queued repaint happen first, so that the comparison would notice it.
    QCoreApplication::processEvents();
    EXPECT_EQ(empty, Shown(area.get()));
}

// Many pictures drawn before the window thread gets to run leave one queued
// call, and the area shows the newest picture.
TEST(VideoRenderer, WindowThreadGetsOnlyTheNewestPicture)
{
    auto area = Area(64, 48);
    VideoRenderer renderer;
    ASSERT_EQ(0, renderer.Init(area.get(), 16, 16, 16, kYUY2));

    // Installed on the application, so it sees events for objects of the window thread; queued
    // calls arrive as MetaCall. Returning false lets each event go on to its receiver.
    struct CallCounter : QObject {
        int calls = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::MetaCall)
                calls++;
            return false;
        }
    } counter;
    // Clears calls left over from showing the area, which would otherwise be counted.
    QCoreApplication::processEvents();
    App().installEventFilter(&counter);
    std::vector<uint8_t> picture(16 * 16 * 2);
    // No events are processed inside this loop, so the ten pictures pile up before the window
    // thread can take one.
    for (int i = 0; i < 10; i++) {
        const Yuv c = kQuadrants[i % 4];
        for (size_t p = 0; p < picture.size(); p += 4) {
            // Each group of four bytes is Y, U, Y, V for two pixels, so the whole picture has one
            // colour.
            picture[p] = picture[p + 2] = c.y;
            picture[p + 1] = c.u;
            picture[p + 3] = c.v;
        }
        ASSERT_EQ(0, renderer.Draw(picture.data(), int(picture.size())));
    }
    QCoreApplication::processEvents();
    App().removeEventFilter(&counter);
    EXPECT_EQ(1, counter.calls);
    // The last picture is number 9, and 9 % 4 = 1 selects the second colour. The point is the
    // middle of the 64 x 48 area.
    EXPECT_TRUE(Near(ToRgb(kQuadrants[9 % 4]), Shown(area.get()).pixelColor(32, 24)));
}

// Pictures drawn on another thread while the area goes away: nothing touches it afterwards.
TEST(VideoRenderer, AreaDestroyedWhilePicturesArrive)
{
    auto area = Area(64, 48);
    VideoRenderer renderer;
    ASSERT_EQ(0, renderer.Init(area.get(), 32, 32, 12, kYV12));
    const std::vector<uint8_t> picture = QuadrantPicture(kYV12, 32, 32);
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0};
    std::thread preview([&] {
        while (!stop) {
            // The result is ignored, as the thread goes on drawing after the area is gone; the
            // test is about surviving that.
            renderer.Draw(picture.data(), int(picture.size()));
            drawn++;
        }
    });
    // Makes sure the thread is well into its loop, so that the area is destroyed between or during
    // drawings.
    PumpUntil(10000, [&] { return drawn > 20; });
    area.reset();
    // Read after the area is gone; waiting for more than 20 further pictures ensures that drawings
    // also begin without it.
    const int seen = drawn;
    PumpUntil(10000, [&] { return drawn > seen + 20; });
    stop = true;
    // Joined before Release, so no drawing can run while the renderer is being released.
    preview.join();
    QCoreApplication::processEvents();
    renderer.Release();
    // Events are processed both before and after Release, so a call still queued from either stage
    // runs within the test.
    QCoreApplication::processEvents();
}

} // namespace
