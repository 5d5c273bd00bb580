#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "CameraTestSupport.h"
#include "MjpegDecoder.h"

namespace {
const uint8_t kColours[4][3] = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 255, 255, 255 } };

// Checks the middle of each quadrant of a YUY2 picture against its colour.
void ExpectQuadrants(const std::vector<uint8_t>& yuy2, int width, int height)
{
    for (int q = 0; q < 4; q++) {
        SCOPED_TRACE(q);
        const int x = ((q % 2) ? width * 3 / 4 : width / 4) & ~1, y = (q / 2) ? height * 3 / 4 : height / 4;
        const uint8_t* p = yuy2.data() + size_t(y) * width * 2 + size_t(x) * 2;
        double expected[3];
        LimitedYuv(kColours[q], expected);
        EXPECT_NEAR(p[0], expected[0], 4);
        EXPECT_NEAR(p[1], expected[1], 4);
        EXPECT_NEAR(p[2], expected[0], 4);
        EXPECT_NEAR(p[3], expected[2], 4);
    }
}
} // namespace

TEST(MjpegDecoder, EverySubsamplingBecomesLimitedRangeYuy2)
{
    struct Case {
        const char* label;
        AVPixelFormat format;
        int width, height;
    } cases[] = {
        { "4:2:0", AV_PIX_FMT_YUVJ420P, 64, 48 },
        { "4:2:2", AV_PIX_FMT_YUVJ422P, 64, 48 },
        { "4:4:4", AV_PIX_FMT_YUVJ444P, 64, 48 },
        { "4:2:0, size off the 16-pixel blocks", AV_PIX_FMT_YUVJ420P, 66, 46 },
        { "4:2:2, odd height", AV_PIX_FMT_YUVJ422P, 64, 47 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> jpeg = QuadrantJpeg(c.width, c.height, kColours, c.format);
        ASSERT_FALSE(jpeg.empty());
        MjpegDecoder decoder;
        ASSERT_EQ(decoder.Init(c.width, c.height), 0);
        // One guard byte past the picture must stay untouched.
        std::vector<uint8_t> yuy2(size_t(c.width) * 2 * c.height + 1, 0x5A);
        ASSERT_EQ(decoder.Decode(jpeg.data(), jpeg.size(), yuy2.data()), 0);
        EXPECT_EQ(yuy2.back(), 0x5A);
        ExpectQuadrants(yuy2, c.width, c.height);
    }
}

TEST(MjpegDecoder, StaysInsideThePictureForFourFourZeroOfOddHeight)
{
    // The frame header of a 2x17 picture whose chroma is halved vertically
    // only (4:4:0), and no more: the decoder makes a picture of it, and its
    // conversion to YUY2 writes past the last pixel unless given room.
    const uint8_t jpeg[] = { 0xff, 0xda, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x11, 0x00,
                             0x02, 0x03, 0x30, 0x22, 0x00, 0x03, 0x21, 0x00, 0x03, 0x11 };
    MjpegDecoder decoder;
    ASSERT_EQ(decoder.Init(2, 17), 0);
    const size_t pictureBytes = 2 * 2 * 17;
    std::vector<uint8_t> yuy2(pictureBytes + 256, 0x5A);
    // As from a camera, the same data twice: the second time the decoder
    // makes a picture of it.
    for (int picture = 0; picture < 2; ++picture) {
        decoder.Decode(jpeg, sizeof(jpeg), yuy2.data());
        for (size_t i = pictureBytes; i < yuy2.size(); ++i)
            ASSERT_EQ(yuy2[i], 0x5A) << "byte " << i - pictureBytes << " past picture " << picture;
    }
}

TEST(MjpegDecoder, RefusesBadSizesAndDataAndRecovers)
{
    MjpegDecoder decoder;
    std::vector<uint8_t> yuy2(64 * 2 * 48);
    const std::vector<uint8_t> jpeg = QuadrantJpeg(64, 48, kColours, AV_PIX_FMT_YUVJ422P);
    EXPECT_EQ(decoder.Decode(jpeg.data(), jpeg.size(), yuy2.data()), -1); // not initialised
    for (const auto& size : { std::pair<int, int>{ 65, 48 }, { 0, 48 }, { 64, 0 }, { -64, 48 }, { 1 << 20, 1 << 20 } })
        EXPECT_EQ(decoder.Init(size.first, size.second), -1) << size.first << "x" << size.second;

    ASSERT_EQ(decoder.Init(64, 48), 0);
    const std::vector<uint8_t> larger = QuadrantJpeg(128, 96, kColours, AV_PIX_FMT_YUVJ422P);
    EXPECT_EQ(decoder.Decode(larger.data(), larger.size(), yuy2.data()), -1);
    const std::vector<uint8_t> garbage(700, 0x55);
    EXPECT_EQ(decoder.Decode(garbage.data(), garbage.size(), yuy2.data()), -1);
    EXPECT_EQ(decoder.Decode(jpeg.data(), 0, yuy2.data()), -1);
    EXPECT_EQ(decoder.Decode(nullptr, 10, yuy2.data()), -1);
    ASSERT_EQ(decoder.Decode(jpeg.data(), jpeg.size(), yuy2.data()), 0);
    ExpectQuadrants(yuy2, 64, 48);
}
