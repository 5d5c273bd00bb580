// Camera pictures sent as JPEG, decoded into the camera's YUY2 pictures.
//
// Input: u16 width, u16 height, then the JPEG data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include "FuzzInput.h"
#include "MjpegDecoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // FFmpeg's complaints about every broken input would only slow the run.
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const int width = in.U16();
    const int height = in.U16();
    // Sizes that would only cost time and memory are left out.
    if (int64_t(width) * height > (1 << 21))
        return 0;
    MjpegDecoder decoder;
    if (decoder.Init(width, height) < 0)
        return 0;
    // The data is a heap block of exactly its size, so that reading past it
    // is caught. The picture is followed by a guard: the conversion runs in
    // code built without the sanitizers, which would not see it overrun.
    const size_t bytes = in.RestSize();
    std::unique_ptr<uint8_t[]> jpeg(new uint8_t[bytes ? bytes : 1]);
    memcpy(jpeg.get(), in.Rest(), bytes);
    const size_t pictureBytes = size_t(width) * 2 * height;
    constexpr size_t kGuard = 4096;
    std::unique_ptr<uint8_t[]> yuy2(new uint8_t[pictureBytes + kGuard]);
    memset(yuy2.get() + pictureBytes, 0xA5, kGuard);
    // Twice, as pictures follow each other from a camera.
    for (int i = 0; i < 2; ++i) {
        decoder.Decode(jpeg.get(), bytes, yuy2.get());
        for (size_t g = 0; g < kGuard; ++g)
            if (yuy2[pictureBytes + g] != 0xA5) {
                fprintf(stderr, "mjpeg_decoder_fuzz: the decoder wrote %zu bytes past the picture\n", g + 1);
                abort();
            }
    }
    return 0;
}
