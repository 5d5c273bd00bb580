#include "VideoScaler.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "OS_Log.h"

namespace {
// Bytes libswscale may read past the end of a source row.
constexpr size_t kReadMargin = 64;
// Black in the limited range libswscale converts RGB to.
constexpr uint8_t kBlackY = 16;
constexpr uint8_t kBlackChroma = 128;

// numerator / denominator rounded to the nearest even number, at least 2.
int EvenLength(int64_t numerator, int64_t denominator)
{
    const int64_t even = 2 * ((numerator + denominator) / (2 * denominator));
    return int(even < 2 ? 2 : even);
}
} // namespace

VideoScaler::Area VideoScaler::PlacePicture(int src_width, int src_height, int dst_width, int dst_height, Fit fit)
{
    Area area{ 0, 0, dst_width, dst_height };
    if (fit != Fit::kKeepShape || src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0)
        return area;
    // The picture's shape against the output's: which side it fills.
    const int64_t wide = int64_t(src_width) * dst_height;
    const int64_t tall = int64_t(dst_width) * src_height;
    if (wide > tall) {
        // Its height at the output's width is dst_width * src_height / src_width.
        if (int64_t(dst_height) * src_width - tall <= src_width)
            return area; // within a pixel
        area.height = EvenLength(tall, src_width);
        area.y = ((dst_height - area.height) / 2) & ~1;
    } else if (tall > wide) {
        if (int64_t(dst_width) * src_height - wide <= src_height)
            return area;
        area.width = EvenLength(wide, src_height);
        area.x = ((dst_width - area.width) / 2) & ~1;
    }
    return area;
}

VideoScaler::~VideoScaler()
{
    Close();
}

AVPixelFormat VideoScaler::SourceFormat(uint32_t compression, int bits_per_pixel)
{
    if (compression == 0) {
        if (bits_per_pixel == 24)
            return AV_PIX_FMT_BGR24;
        if (bits_per_pixel == 32)
            return AV_PIX_FMT_BGRA;
        return AV_PIX_FMT_RGB24;
    }
    if (compression == kFourccYUY2)
        return AV_PIX_FMT_YUYV422;
    return AV_PIX_FMT_NONE;
}

int VideoScaler::Init(int src_width, int src_height, uint32_t compression, int bits_per_pixel,
                      int dst_width, int dst_height, Fit fit)
{
    Close();
    AVPixelFormat format = SourceFormat(compression, bits_per_pixel);
    if (format == AV_PIX_FMT_NONE)
        return -1;
    if (av_image_check_size(src_width, src_height, 0, nullptr) < 0
        || av_image_check_size(dst_width, dst_height, 0, nullptr) < 0)
        return -1;
    int bytes = av_image_get_buffer_size(format, src_width, src_height, 1);
    if (bytes <= 0)
        return -1;

    m_srcWidth = src_width;
    m_srcHeight = src_height;
    m_srcFormat = format;
    m_dstWidth = dst_width;
    m_dstHeight = dst_height;
    m_dstFormat = AV_PIX_FMT_YUV420P;
    m_srcBytes = bytes;
    // A picture of another shape keeps its own, with bars around it; it is
    // scaled straight into its place in the output.
    m_area = PlacePicture(src_width, src_height, dst_width, dst_height, fit);
    m_bars = m_area.width != dst_width || m_area.height != dst_height;
    if (m_bars)
        LogInfo(&g_log, "video: %dx%d kept in its shape at %dx%d in the %dx%d picture, with black bars\n", src_width,
                src_height, m_area.width, m_area.height, dst_width, dst_height);

    // Bicubic scaling; the chroma of RGB sources is taken from every pixel
    // rather than from averaged pairs, which is both sharper and, with the
    // vector code libswscale has for it, faster.
    m_context = sws_getContext(src_width, src_height, format, m_area.width, m_area.height, m_dstFormat,
                               SWS_BICUBIC | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    m_picture = av_frame_alloc();
    // Enough last rows that a read off the end of any row before them stays
    // inside the picture. The two parts meet on an even row: libswscale's
    // shortcut for YUY2 at an unchanged size makes each chroma row of the
    // output from a pair of rows counted from the first row of each part, so
    // a part starting on an odd row would pair the wrong rows and leave a
    // chroma row unwritten.
    const size_t rowBytes = size_t(bytes) / size_t(src_height);
    m_tailRows = int(std::min<size_t>(size_t(src_height), (kReadMargin + rowBytes - 1) / rowBytes));
    if ((src_height - m_tailRows) % 2 != 0)
        ++m_tailRows;
    m_tail = static_cast<uint8_t*>(av_malloc(rowBytes * size_t(m_tailRows) + kReadMargin));
    // That shortcut makes no chroma row from the lone last row of an odd
    // height; Scale makes it from that row alone, as from a pair of equal rows.
    m_loneChromaRow = format == AV_PIX_FMT_YUYV422 && src_width == m_area.width && src_height == m_area.height
        && src_height % 2 != 0;
    if (!m_context || !m_picture || !m_tail || PreparePicture() < 0) {
        Close();
        return -1;
    }
    return 0;
}

// The picture's image is reference counted so that the encoder can keep it
// without a copy; when the encoder still holds the last one, a fresh image is
// taken instead of overwriting it.
int VideoScaler::PreparePicture()
{
    if (m_picture->buf[0] && av_frame_is_writable(m_picture))
        return 0;
    av_frame_unref(m_picture);
    m_picture->format = m_dstFormat;
    m_picture->width = m_dstWidth;
    m_picture->height = m_dstHeight;
    return av_frame_get_buffer(m_picture, 0);
}

void VideoScaler::FillBars()
{
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes cover pixel pairs, rounded up at an odd edge.
        const int shift = plane == 0 ? 0 : 1;
        const uint8_t black = plane == 0 ? kBlackY : kBlackChroma;
        const int width = (m_dstWidth + shift) >> shift;
        const int height = (m_dstHeight + shift) >> shift;
        const int left = m_area.x >> shift;
        const int right = (m_area.x + m_area.width + shift) >> shift;
        const int top = m_area.y >> shift;
        const int bottom = (m_area.y + m_area.height + shift) >> shift;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = m_picture->data[plane] + size_t(m_picture->linesize[plane]) * size_t(y);
            if (y < top || y >= bottom) {
                memset(row, black, size_t(width));
                continue;
            }
            memset(row, black, size_t(left));
            memset(row + right, black, size_t(width - right));
        }
    }
}

AVFrame* VideoScaler::Scale(const uint8_t* data, int size, int32_t pts)
{
    if (!m_context || !m_picture || !data)
        return nullptr;
    if (size < m_srcBytes) {
        LogDebug(&g_log, "drop a video frame: %d bytes, %d expected\n", size, m_srcBytes);
        return nullptr;
    }
    if (PreparePicture() < 0)
        return nullptr;
    uint8_t* src[4];
    int srcStride[4];
    if (av_image_fill_arrays(src, srcStride, data, m_srcFormat, m_srcWidth, m_srcHeight, 1) < 0)
        return nullptr;
    // libswscale reads whole blocks of pixels, some bytes past the end of a
    // row: harmless inside the picture, but past its end lies memory that is
    // not the picture's (the end of a mapped buffer faults). The rows whose
    // reads could run off the end are scaled from a copy with room after it.
    const int direct = m_srcHeight - m_tailRows;
    const size_t tailOffset = size_t(srcStride[0]) * size_t(direct);
    // The picture's area of the output (all of it unless bars surround it;
    // its place is on even pixels, so the chroma planes start at half).
    uint8_t* dst[4] = { m_picture->data[0], m_picture->data[1], m_picture->data[2], nullptr };
    if (m_bars) {
        FillBars();
        dst[0] += size_t(m_picture->linesize[0]) * size_t(m_area.y) + size_t(m_area.x);
        for (int plane = 1; plane < 3; ++plane)
            dst[plane] += size_t(m_picture->linesize[plane]) * size_t(m_area.y / 2) + size_t(m_area.x / 2);
    }
    if (direct > 0)
        sws_scale(m_context, src, srcStride, 0, direct, dst, m_picture->linesize);
    memcpy(m_tail, data + tailOffset, size_t(m_srcBytes) - tailOffset);
    uint8_t* tail[4] = {m_tail, nullptr, nullptr, nullptr};
    sws_scale(m_context, tail, srcStride, direct, m_tailRows, dst, m_picture->linesize);
    if (m_loneChromaRow) {
        // YUY2 pixel pairs are Y0 U Y1 V (an odd width's rows end with a
        // whole pair).
        const uint8_t* last = m_tail + size_t(srcStride[0]) * size_t(m_tailRows - 1);
        uint8_t* u = dst[1] + size_t(m_picture->linesize[1]) * size_t(m_area.height / 2);
        uint8_t* v = dst[2] + size_t(m_picture->linesize[2]) * size_t(m_area.height / 2);
        for (int i = 0; i < (m_area.width + 1) / 2; ++i) {
            u[i] = last[4 * i + 1];
            v[i] = last[4 * i + 3];
        }
    }
    m_picture->pts = pts;
    return m_picture;
}

void VideoScaler::Close()
{
    av_freep(&m_tail);
    av_frame_free(&m_picture);
    sws_freeContext(m_context);
    m_context = nullptr;
    m_srcBytes = 0;
    m_loneChromaRow = false;
    m_area = Area{};
    m_bars = false;
}
