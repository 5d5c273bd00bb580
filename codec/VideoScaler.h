#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "MediaFormat.h"

struct AVFrame;
struct SwsContext;

// Converts raw pictures (packed RGB or YUY2, top row first, rows without gaps)
// to planar YUV 4:2:0 at the output size, with bicubic scaling.
class VideoScaler {
public:
    // "YUY2" as a little-endian 32-bit number.
    static constexpr uint32_t kFourccYUY2 = MediaFormat::kFourccYUY2;

    VideoScaler() = default;
    ~VideoScaler();
    VideoScaler(const VideoScaler&) = delete;
    VideoScaler& operator=(const VideoScaler&) = delete;

    // compression: 0 for plain RGB (24 bits BGR, 32 bits BGRA, other depths RGB),
    // or a four-character code; only YUY2 is supported among those.
    // -1 for an unsupported code, a bad size or an allocation failure.
    int Init(int src_width, int src_height, uint32_t compression, int bits_per_pixel,
             int dst_width, int dst_height);
    // Converts one raw picture and stamps it with pts. The result stays valid
    // until the next Scale or Close; null when the scaler is not initialised or
    // `size` is too small for one source picture (nothing is read then).
    AVFrame* Scale(const uint8_t* data, int size, int32_t pts);
    void Close();

    // Bytes one source picture occupies; 0 before Init.
    int SourceBytes() const { return m_srcBytes; }
    // The pixel format Init picked from a compression code and depth,
    // AV_PIX_FMT_NONE when unsupported.
    static AVPixelFormat SourceFormat(uint32_t compression, int bits_per_pixel);

private:
    int PreparePicture();

    SwsContext* m_context = nullptr;
    AVFrame* m_picture = nullptr;
    uint8_t* m_tail = nullptr; // the source's last rows and a margin behind them
    int m_tailRows = 0;
    bool m_loneChromaRow = false; // the last chroma row is made here, not by libswscale
    int m_srcWidth = 0;
    int m_srcHeight = 0;
    AVPixelFormat m_srcFormat = AV_PIX_FMT_NONE;
    int m_dstWidth = 0;
    int m_dstHeight = 0;
    AVPixelFormat m_dstFormat = AV_PIX_FMT_YUV420P;
    int m_srcBytes = 0;
};
