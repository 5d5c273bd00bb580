// Raw pictures of random size and format into the scaler that prepares them
// for the encoder, stretched and kept in their shape.
//
// Input: i16 source width, i16 source height, u8 format (0 RGB, 1 YUY2, else
// the u32 that follows), u8 bits per pixel, i16 output width, i16 output
// height, then the picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/frame.h>
}

#include "FuzzInput.h"
#include "VideoScaler.h"

namespace {
void Fail(const char* what)
{
    fprintf(stderr, "video_scaler_fuzz: %s\n", what);
    abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // FFmpeg's complaints about every broken input would only slow the run.
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const int srcWidth = in.I16();
    const int srcHeight = in.I16();
    const uint8_t formatCode = in.U8();
    const uint32_t compression = formatCode == 0 ? 0 : formatCode == 1 ? VideoScaler::kFourccYUY2 : in.U32();
    const int bits = in.U8();
    const int dstWidth = in.I16();
    const int dstHeight = in.I16();
    // Sizes that would only cost time and memory are left out.
    if (int64_t(srcWidth) * srcHeight > (1 << 20) || int64_t(dstWidth) * dstHeight > (1 << 20))
        return 0;
    const size_t bytes = std::min(in.RestSize(), size_t(1) << 24);
    // The picture goes straight to libswscale: reading past it must fault.
    GuardedBuffer picture(in.Rest(), bytes);
    if (!picture.Data())
        return 0;

    // Stretched over the output, and in its own shape between bars.
    for (VideoScaler::Fit fit : { VideoScaler::Fit::kStretch, VideoScaler::Fit::kKeepShape }) {
        VideoScaler scaler;
        if (scaler.Init(srcWidth, srcHeight, compression, bits, dstWidth, dstHeight, fit) < 0)
            return 0;
        if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
            Fail("a picture without pixels was taken");
        const VideoScaler::Area area = scaler.PictureArea();
        if (area.x < 0 || area.y < 0 || area.width < 1 || area.height < 1 || area.x + area.width > dstWidth
            || area.y + area.height > dstHeight)
            Fail("the picture's place is not inside the output");
        // Twice: the second picture reuses the first one's image.
        for (int32_t pts = 0; pts < 2; ++pts) {
            AVFrame* frame = scaler.Scale(picture.Data(), int(bytes), pts);
            if (int64_t(bytes) < scaler.SourceBytes()) {
                if (frame)
                    Fail("a short picture was scaled");
                return 0;
            }
            if (!frame || frame->width != dstWidth || frame->height != dstHeight || frame->pts != pts)
                Fail("a whole picture was not scaled to the output size");
        }
    }
    return 0;
}
