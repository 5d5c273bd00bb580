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

    // How a picture fills an output of another shape.
    enum class Fit {
        kStretch,   // over the whole output
        kKeepShape, // as large as it fits, centred, with black bars beside or above and below it
    };
    // The part of the output a picture fills.
    struct Area {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // Where a src_width x src_height picture lies in a dst_width x dst_height
    // output: the whole output when stretched, or when the shapes agree to
    // within a pixel; otherwise the largest rectangle of the picture's shape
    // that fits, centred, its size and place in even pixels (the chroma of
    // 4:2:0 covers pixel pairs), so that the bars are whole chroma rows.
    static Area PlacePicture(int src_width, int src_height, int dst_width, int dst_height, Fit fit);

    VideoScaler() = default;
    ~VideoScaler();
    VideoScaler(const VideoScaler&) = delete;
    VideoScaler& operator=(const VideoScaler&) = delete;

    // compression: 0 for plain RGB (24 bits BGR, 32 bits BGRA, other depths RGB),
    // or a four-character code; only YUY2 is supported among those.
    // -1 for an unsupported code, a bad size or an allocation failure.
    int Init(int src_width, int src_height, uint32_t compression, int bits_per_pixel,
             int dst_width, int dst_height, Fit fit = Fit::kStretch);
    // Converts one raw picture and stamps it with pts; every pixel of the
    // result is written (the bars black). The result stays valid until the
    // next Scale or Close; null when the scaler is not initialised or `size`
    // is too small for one source picture (nothing is read then).
    AVFrame* Scale(const uint8_t* data, int size, int32_t pts);
    void Close();

    // Bytes one source picture occupies; 0 before Init.
    int SourceBytes() const { return m_srcBytes; }
    // Where the picture lies in the output, as Init placed it.
    Area PictureArea() const { return m_area; }
    // The pixel format Init picked from a compression code and depth,
    // AV_PIX_FMT_NONE when unsupported.
    static AVPixelFormat SourceFormat(uint32_t compression, int bits_per_pixel);

private:
    int PreparePicture();
    // Paints the output outside the picture's area black.
    void FillBars();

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
    Area m_area;
    bool m_bars = false; // the area leaves part of the output to the bars
    AVPixelFormat m_dstFormat = AV_PIX_FMT_YUV420P;
    int m_srcBytes = 0;
};
