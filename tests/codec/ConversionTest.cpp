#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "AudioConverter.h"
#include "VideoScaler.h"

namespace {
constexpr uint32_t Fourcc(const char (&s)[5])
{
    return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16
        | static_cast<uint32_t>(s[3]) << 24;
}
} // namespace

TEST(VideoScaler, PicksTheSourceFormatFromCompressionAndDepth)
{
    struct Case {
        uint32_t compression;
        int bits;
        AVPixelFormat format;
    } cases[] = {
        { 0, 32, AV_PIX_FMT_BGRA },
        { 0, 24, AV_PIX_FMT_BGR24 },
        { 0, 16, AV_PIX_FMT_RGB24 },
        { 0, 8, AV_PIX_FMT_RGB24 },
        { Fourcc("YUY2"), 16, AV_PIX_FMT_YUYV422 },
        { Fourcc("YUY2"), 0, AV_PIX_FMT_YUYV422 },
        { Fourcc("YV12"), 12, AV_PIX_FMT_NONE },
        { Fourcc("I420"), 12, AV_PIX_FMT_NONE },
        { Fourcc("NV12"), 12, AV_PIX_FMT_NONE },
        { Fourcc("MJPG"), 24, AV_PIX_FMT_NONE },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.compression << " " << std::dec << c.bits);
        EXPECT_EQ(VideoScaler::SourceFormat(c.compression, c.bits), c.format);
        VideoScaler scaler;
        EXPECT_EQ(scaler.Init(64, 48, c.compression, c.bits, 32, 24), c.format == AV_PIX_FMT_NONE ? -1 : 0);
    }
}

TEST(VideoScaler, ScalesTheScreenToTheOutputSizeAndKeepsTheStamp)
{
    VideoScaler scaler;
    ASSERT_EQ(scaler.Init(1366, 768, 0, 32, 1280, 720), 0);
    std::vector<uint8_t> screen(1366 * 768 * 4, 0x80);
    const int32_t stamps[] = { 0, 1, 1, 7, 1234 };
    for (int32_t pts : stamps) {
        AVFrame* picture = scaler.Scale(screen.data(), static_cast<int>(screen.size()), pts);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width, 1280);
        EXPECT_EQ(picture->height, 720);
        EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(picture->pts, pts);
    }
}

TEST(VideoScaler, RefusesBadSizesAndShortBuffers)
{
    VideoScaler scaler;
    EXPECT_EQ(scaler.Init(0, 48, 0, 32, 32, 24), -1);
    EXPECT_EQ(scaler.Init(64, 48, 0, 32, -2, 24), -1);
    std::vector<uint8_t> data(64 * 48 * 4);
    EXPECT_EQ(scaler.Scale(data.data(), static_cast<int>(data.size()), 0), nullptr) << "not initialised";

    // A depth read as three-byte RGB needs three bytes per pixel, whatever the
    // depth says; a buffer sized for the depth is refused, not overrun.
    ASSERT_EQ(scaler.Init(64, 48, 0, 16, 32, 24), 0);
    std::vector<uint8_t> sixteen(64 * 48 * 2);
    EXPECT_EQ(scaler.Scale(sixteen.data(), static_cast<int>(sixteen.size()), 0), nullptr);
    std::vector<uint8_t> rgb(64 * 48 * 3);
    EXPECT_NE(scaler.Scale(rgb.data(), static_cast<int>(rgb.size()), 0), nullptr);

    ASSERT_EQ(scaler.Init(64, 48, 0, 32, 32, 24), 0);
    EXPECT_EQ(scaler.Scale(data.data(), static_cast<int>(data.size()) - 1, 0), nullptr);
    EXPECT_EQ(scaler.Scale(nullptr, static_cast<int>(data.size()), 0), nullptr);
    scaler.Close();
    EXPECT_EQ(scaler.Scale(data.data(), static_cast<int>(data.size()), 0), nullptr);
}

TEST(AudioConverter, DeinterleavesIntoPlanarFloat)
{
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);
    std::vector<int16_t> chunk(1152 * 2);
    for (size_t i = 0; i < chunk.size(); i += 2) {
        chunk[i] = 16384;
        chunk[i + 1] = -16384;
    }
    AVFrame* frame = converter.Convert(reinterpret_cast<const uint8_t*>(chunk.data()), 4608, 44100);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->nb_samples, 1152);
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(frame->ch_layout.nb_channels, 2);
    EXPECT_EQ(frame->sample_rate, 44100);
    EXPECT_EQ(frame->pts, 44100);
    const float* left = reinterpret_cast<const float*>(frame->extended_data[0]);
    const float* right = reinterpret_cast<const float*>(frame->extended_data[1]);
    for (int i = 0; i < 1152; ++i) {
        ASSERT_FLOAT_EQ(left[i], 0.5f) << i;
        ASSERT_FLOAT_EQ(right[i], -0.5f) << i;
    }
}

TEST(AudioConverter, CompletesAShortChunkWithSilence)
{
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);
    // Exactly as long as it says, so that a read past its end is caught.
    const int frames = 100;
    int16_t* chunk = new int16_t[frames * 2];
    for (int i = 0; i < frames * 2; ++i)
        chunk[i] = 16384;
    AVFrame* frame = converter.Convert(reinterpret_cast<const uint8_t*>(chunk), frames * 4, 7);
    delete[] chunk;
    ASSERT_NE(frame, nullptr);
    const float* left = reinterpret_cast<const float*>(frame->extended_data[0]);
    const float* right = reinterpret_cast<const float*>(frame->extended_data[1]);
    for (int i = 0; i < 1152; ++i) {
        ASSERT_FLOAT_EQ(left[i], i < frames ? 0.5f : 0.0f) << i;
        ASSERT_FLOAT_EQ(right[i], i < frames ? 0.5f : 0.0f) << i;
    }
    EXPECT_EQ(converter.Convert(nullptr, 4608, 0), nullptr);
}
