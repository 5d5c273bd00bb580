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
} // namespace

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
                      int dst_width, int dst_height)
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

    // Bicubic scaling; the chroma of RGB sources is taken from every pixel
    // rather than from averaged pairs, which is both sharper and, with the
    // vector code libswscale has for it, faster.
    m_context = sws_getContext(src_width, src_height, format, dst_width, dst_height, m_dstFormat,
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
    m_loneChromaRow = format == AV_PIX_FMT_YUYV422 && src_width == dst_width && src_height == dst_height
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
    if (direct > 0)
        sws_scale(m_context, src, srcStride, 0, direct, m_picture->data, m_picture->linesize);
    memcpy(m_tail, data + tailOffset, size_t(m_srcBytes) - tailOffset);
    uint8_t* tail[4] = {m_tail, nullptr, nullptr, nullptr};
    sws_scale(m_context, tail, srcStride, direct, m_tailRows, m_picture->data, m_picture->linesize);
    if (m_loneChromaRow) {
        // YUY2 pixel pairs are Y0 U Y1 V (an odd width's rows end with a
        // whole pair).
        const uint8_t* last = m_tail + size_t(srcStride[0]) * size_t(m_tailRows - 1);
        uint8_t* u = m_picture->data[1] + size_t(m_picture->linesize[1]) * size_t(m_dstHeight / 2);
        uint8_t* v = m_picture->data[2] + size_t(m_picture->linesize[2]) * size_t(m_dstHeight / 2);
        for (int i = 0; i < (m_dstWidth + 1) / 2; ++i) {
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
}
