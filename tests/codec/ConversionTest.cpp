#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "AudioConverter.h"
#include "CodecTestSupport.h"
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

TEST(VideoScaler, ReadsNothingPastThePictureAndScalesItWhole)
{
    // Small and odd pictures, whose rows are shorter than the blocks
    // libswscale reads, each ending right before an inaccessible page: a read
    // past the picture faults. The result must match one plain conversion in
    // every row, whatever the output's memory held before. YUY2 at its own
    // size takes libswscale's shortcut, which makes each chroma row from a
    // pair of rows: pictures whose last rows are scaled apart from the others
    // on an odd row (40x4, 6x7, 7x10) or whose height is odd (5x3, 6x7).
    struct Case {
        int width, height;
        uint32_t compression;
        int bits;
        int outWidth, outHeight;
    } cases[] = {
        { 3, 3, 0, 24, 7, 1 },   { 3, 3, 0, 16, 7, 1 },         { 5, 9, 0, 32, 4, 4 },
        { 5, 3, Fourcc("YUY2"), 16, 5, 3 }, { 40, 4, Fourcc("YUY2"), 16, 40, 4 },
        { 6, 7, Fourcc("YUY2"), 16, 6, 7 }, { 7, 10, Fourcc("YUY2"), 16, 7, 10 },
        { 2, 1, 0, 24, 2, 2 }, { 33, 17, 0, 24, 20, 40 },
    };
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.bits);
        const AVPixelFormat format = VideoScaler::SourceFormat(c.compression, c.bits);
        VideoScaler scaler;
        ASSERT_EQ(scaler.Init(c.width, c.height, c.compression, c.bits, c.outWidth, c.outHeight), 0);
        const size_t bytes = size_t(scaler.SourceBytes());
        const size_t pages = (bytes + page - 1) / page;
        uint8_t* map = static_cast<uint8_t*>(
            mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(map, MAP_FAILED);
        ASSERT_EQ(mprotect(map + pages * page, page, PROT_NONE), 0);
        uint8_t* picture = map + pages * page - bytes;
        for (size_t i = 0; i < bytes; ++i)
            picture[i] = uint8_t(i * 37 % 251);

        // The shortcut makes no chroma row from the lone last row of an odd
        // height: the plain conversion of such a picture has its last row
        // doubled, so that the row is paired with itself.
        const bool doubleLastRow = format == AV_PIX_FMT_YUYV422 && c.width == c.outWidth
            && c.height == c.outHeight && c.height % 2 != 0;
        const int height = c.height + (doubleLastRow ? 1 : 0);
        const int outHeight = c.outHeight + (doubleLastRow ? 1 : 0);
        SwsContext* plain = sws_getContext(c.width, height, format, c.outWidth, outHeight, AV_PIX_FMT_YUV420P,
                                           SWS_BICUBIC | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
        ASSERT_NE(plain, nullptr);
        std::vector<uint8_t> copy(picture, picture + bytes);
        if (doubleLastRow)
            copy.insert(copy.end(), picture + bytes - bytes / size_t(c.height), picture + bytes);
        copy.resize(copy.size() + 256);
        uint8_t* src[4];
        int srcStride[4];
        ASSERT_GE(av_image_fill_arrays(src, srcStride, copy.data(), format, c.width, height, 1), 0);
        // Converted twice, over zeros and over ones: both must agree, or the
        // reference itself has rows left unwritten.
        uint8_t* out[2][4];
        int outStride[2][4];
        for (int k = 0; k < 2; ++k) {
            const int outBytes = av_image_alloc(out[k], outStride[k], c.outWidth, outHeight, AV_PIX_FMT_YUV420P, 64);
            ASSERT_GT(outBytes, 0);
            memset(out[k][0], k ? 0xff : 0, size_t(outBytes));
            sws_scale(plain, src, srcStride, 0, height, out[k], outStride[k]);
        }
        // Whether a picture's rows match the reference's (out[0]).
        const auto matches = [&](uint8_t* const data[], const int linesize[]) {
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane ? (c.outWidth + 1) / 2 : c.outWidth;
                const int h = plane ? (c.outHeight + 1) / 2 : c.outHeight;
                for (int y = 0; y < h; ++y) {
                    if (memcmp(data[plane] + y * linesize[plane], out[0][plane] + y * outStride[0][plane], size_t(w))
                        != 0) {
                        ADD_FAILURE() << "plane " << plane << " row " << y;
                        return false;
                    }
                }
            }
            return true;
        };
        ASSERT_TRUE(matches(out[1], outStride[1])) << "the reference conversion left rows unwritten";

        // Scaled once, then again over zeros and over ones: a row the scaler
        // leaves unwritten keeps them.
        AVFrame* frame = scaler.Scale(picture, int(bytes), 3);
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(matches(frame->data, frame->linesize));
        for (int fill : { 0, 0xff }) {
            ASSERT_TRUE(av_frame_is_writable(frame));
            for (int plane = 0; plane < 3; ++plane)
                memset(frame->data[plane], fill,
                       size_t(frame->linesize[plane]) * size_t(plane ? (c.outHeight + 1) / 2 : c.outHeight));
            frame = scaler.Scale(picture, int(bytes), 3);
            ASSERT_NE(frame, nullptr);
            EXPECT_TRUE(matches(frame->data, frame->linesize)) << "over " << fill;
        }
        for (int k = 0; k < 2; ++k)
            av_freep(&out[k][0]);
        sws_freeContext(plain);
        munmap(map, (pages + 1) * page);
    }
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

// The output's stamps follow each other sample for sample; chunks stamped
// late or early stretch or squeeze the output within the limit, and only an
// error past 100 ms moves the output's stamp, with a line in the log.
TEST(AudioConverter, FollowsTheStampsWithinItsLimits)
{
    const int limit = AudioConverter::kMaxCorrectionPpm * AudioConverter::kCorrectionSamples / 1000000;
    struct Case {
        const char* what;
        int64_t step;     // between the stamps of consecutive chunks from the 11th
        int64_t jump;     // added to the 11th chunk's stamp and every later one
        int compensation; // sign of the stretch at the end: 1, -1 or 0
        int64_t moved;    // how far the output's stamp moved at the 11th chunk
        const char* line;
    } cases[] = {
        { "stamps on time", 1152, 0, 0, 0, nullptr },
        { "stamps running ahead of the samples", 1153, 0, 1, 0, nullptr },
        { "stamps falling behind the samples", 1151, 0, -1, 0, nullptr },
        { "a jump of 50 ms", 1152, 2205, 1, 0, nullptr },
        { "a jump of 300 ms", 1152, 13230, 0, 13230, "silence inserted" },
        { "a jump of 300 ms back", 1152, -13230, 0, -13230, "samples dropped" },
        { "a jump of two hours", 1152, int64_t{ 7200 } * 44100, 0, 0, "taken as their new origin" },
        { "a stamp beyond any sense", 1152, INT64_MAX / 2, 0, 0, "taken as their new origin" },
        { "a stamp far below zero", 1152, INT64_MIN / 2, 0, 0, "taken as their new origin" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        AudioConverter converter;
        ASSERT_EQ(converter.Init(), 0);
        std::vector<uint8_t> chunk = ToneChunk(1152, 0);
        int64_t stamp = 5000;
        int64_t next = 5000; // where the next output frame must start
        int64_t produced = 0; // from the 11th chunk on
        for (int k = 0; k < 200; ++k) {
            if (k == 10)
                stamp += c.jump;
            AVFrame* frame = converter.Convert(chunk.data(), 4608, stamp);
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(frame->pts, next + (k == 10 ? c.moved : 0)) << k;
            EXPECT_GE(frame->nb_samples, 1000) << k;
            EXPECT_LE(frame->nb_samples, 1200) << k;
            EXPECT_LE(std::abs(converter.Compensation()), limit);
            next = frame->pts + frame->nb_samples;
            if (k >= 10)
                produced += frame->nb_samples;
            stamp += k < 10 ? 1152 : c.step;
        }
        const int sign = (converter.Compensation() > 0) - (converter.Compensation() < 0);
        EXPECT_EQ(sign, c.compensation);
        // Stretching gives more samples than came in, squeezing fewer (by
        // more than the resampler holds back); otherwise exactly as many.
        const int64_t extra = produced - 190 * 1152;
        EXPECT_EQ((extra > 20) - (extra < -20), c.compensation) << extra;
        if (c.compensation == 0) {
            EXPECT_EQ(extra, 0);
        }
        AVFrame* tail = converter.Flush();
        if (tail) {
            EXPECT_EQ(tail->pts, next);
            EXPECT_LT(tail->nb_samples, 100);
        }
        const char* lines[] = { "silence inserted", "samples dropped", "taken as their new origin" };
        for (const char* line : lines)
            EXPECT_EQ(log.Matching(line).size(), c.line && strcmp(c.line, line) == 0 ? 1u : 0u) << line;
    }
}

// Where a picture lies in an output of another shape: as large as it fits,
// centred, on even pixels; the whole output when the shapes agree to within a
// pixel, or when it is stretched.
TEST(VideoScaler, PlacesAPictureOfAnotherShapeBetweenBars)
{
    using Fit = VideoScaler::Fit;
    struct Case {
        int srcW, srcH, dstW, dstH;
        Fit fit;
        int x, y, w, h;
    } cases[] = {
        { 1366, 768, 1024, 768, Fit::kKeepShape, 0, 96, 1024, 576 },    // 16:9 into 4:3: above and below
        { 1920, 1080, 640, 480, Fit::kKeepShape, 0, 60, 640, 360 },
        { 1024, 768, 1024, 576, Fit::kKeepShape, 128, 0, 768, 576 },    // 4:3 into 16:9: beside
        { 1280, 1024, 1024, 576, Fit::kKeepShape, 152, 0, 720, 576 },   // 5:4
        { 600, 400, 1024, 768, Fit::kKeepShape, 0, 42, 1024, 682 },     // 682.7 high, from an even row
        { 1366, 768, 1280, 720, Fit::kKeepShape, 0, 0, 1280, 720 },     // 719.6 high: the shapes agree
        { 1366, 768, 1024, 576, Fit::kKeepShape, 0, 0, 1024, 576 },
        { 1920, 1080, 1280, 720, Fit::kKeepShape, 0, 0, 1280, 720 },
        { 1366, 768, 1024, 768, Fit::kStretch, 0, 0, 1024, 768 },
        { 7, 5, 7, 5, Fit::kKeepShape, 0, 0, 7, 5 },                    // odd, the same shape
        { 4000, 1, 640, 480, Fit::kKeepShape, 0, 238, 640, 2 },          // a line: never thinner than 2
        { 1, 4000, 640, 480, Fit::kKeepShape, 318, 0, 2, 480 },
        { 0, 768, 1024, 768, Fit::kKeepShape, 0, 0, 1024, 768 },        // no picture: refused by Init
        { 1366, -1, 1024, 768, Fit::kKeepShape, 0, 0, 1024, 768 },
        { 65535, 65535, 65535, 1, Fit::kKeepShape, 32766, 0, 2, 1 },    // no overflow
        { 1366, 768, 7, 5, Fit::kKeepShape, 0, 0, 7, 4 },               // an odd output
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " into " << c.dstW << "x" << c.dstH);
        const VideoScaler::Area a = VideoScaler::PlacePicture(c.srcW, c.srcH, c.dstW, c.dstH, c.fit);
        EXPECT_EQ(c.x, a.x);
        EXPECT_EQ(c.y, a.y);
        EXPECT_EQ(c.w, a.width);
        EXPECT_EQ(c.h, a.height);
    }
}

// A 16:9 screen holding a white square, scaled to 4:3 and a 4:3 one to 16:9:
// the bars are black in every plane, also where the output's memory held
// something else before, and the square stays square.
TEST(VideoScaler, KeepsTheShapeWithBlackBars)
{
    struct Case {
        int srcW, srcH, dstW, dstH;
    } cases[] = { { 1366, 768, 1024, 768 }, { 1024, 768, 1024, 576 }, { 1366, 768, 640, 480 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " into " << c.dstW << "x" << c.dstH);
        // Grey, with a white square of a third of the height in the middle.
        std::vector<uint8_t> screen(size_t(c.srcW) * size_t(c.srcH) * 4, 0x80);
        const int side = c.srcH / 3;
        for (int y = (c.srcH - side) / 2; y < (c.srcH + side) / 2; ++y)
            memset(&screen[(size_t(y) * size_t(c.srcW) + size_t((c.srcW - side) / 2)) * 4], 0xff, size_t(side) * 4);
        VideoScaler scaler;
        ASSERT_EQ(0, scaler.Init(c.srcW, c.srcH, 0, 32, c.dstW, c.dstH, VideoScaler::Fit::kKeepShape));
        const VideoScaler::Area a = scaler.PictureArea();
        ASSERT_TRUE(a.width < c.dstW || a.height < c.dstH) << "no bars";
        AVFrame* frame = nullptr;
        for (int fill : { -1, 0x00, 0xff }) {
            SCOPED_TRACE(fill);
            if (frame && fill >= 0) {
                for (int plane = 0; plane < 3; ++plane)
                    memset(frame->data[plane], fill,
                           size_t(frame->linesize[plane]) * size_t(plane ? (c.dstH + 1) / 2 : c.dstH));
            }
            frame = scaler.Scale(screen.data(), int(screen.size()), 1);
            ASSERT_NE(frame, nullptr);
            ASSERT_EQ(c.dstW, frame->width);
            ASSERT_EQ(c.dstH, frame->height);
            // Outside the area: black (Y 16, no colour).
            int wrong = 0;
            for (int plane = 0; plane < 3; ++plane) {
                const int s = plane ? 1 : 0;
                for (int y = 0; y < (c.dstH + s) >> s; ++y) {
                    for (int x = 0; x < (c.dstW + s) >> s; ++x) {
                        const bool inside = x >= a.x >> s && x < (a.x + a.width) >> s && y >= a.y >> s
                            && y < (a.y + a.height) >> s;
                        const uint8_t v = frame->data[plane][size_t(frame->linesize[plane]) * size_t(y) + size_t(x)];
                        if (!inside && v != (plane ? 128 : 16))
                            wrong++;
                        // Inside: the grey picture or the square, never a bar.
                        if (inside && plane == 0 && v < 100)
                            wrong++;
                    }
                }
            }
            EXPECT_EQ(0, wrong);
            // The square's width and height in the output, along its middle.
            const int midX = a.x + a.width / 2;
            const int midY = a.y + a.height / 2;
            int w = 0, h = 0;
            for (int x = 0; x < c.dstW; ++x)
                w += frame->data[0][size_t(frame->linesize[0]) * size_t(midY) + size_t(x)] > 200;
            for (int y = 0; y < c.dstH; ++y)
                h += frame->data[0][size_t(frame->linesize[0]) * size_t(y) + size_t(midX)] > 200;
            EXPECT_NEAR(double(side) * a.height / c.srcH, h, 2);
            EXPECT_NEAR(w, h, 2);
        }
    }
}
