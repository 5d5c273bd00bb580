#include "SoundResampler.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "OS_Log.h"

namespace {
constexpr int kFrameBytes = 4; // two 16-bit channels
constexpr int kMaxFrames = 1 << 20;
} // namespace

SoundResampler::~SoundResampler()
{
    Free();
}

void SoundResampler::Free()
{
    swr_free(&m_context);
    m_delayUs = 0;
}

int SoundResampler::Init(int inRate)
{
    Free();
    if (inRate < kMinInRate || inRate > kMaxInRate) {
        LogError(&g_log, "sound resampler: cannot convert from %d Hz (%d to %d Hz are taken)\n", inRate, kMinInRate,
                 kMaxInRate);
        return -1;
    }
    m_inRate = inRate;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO; // the 5.1 call takes it non-const
    int ret = swr_alloc_set_opts2(&m_context, &stereo, AV_SAMPLE_FMT_S16, kOutRate, &stereo, AV_SAMPLE_FMT_S16,
                                  m_inRate, 0, nullptr);
    if (ret >= 0)
        ret = swr_init(m_context);
    if (ret < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, text, sizeof text);
        LogError(&g_log, "sound resampler: cannot create the converter: %s\n", text);
        Free();
        return -1;
    }
    return 0;
}

int SoundResampler::Resample(const void* in, int inFrames, void* out, int outFrames)
{
    if (!out || outFrames <= 0 || outFrames > kMaxFrames)
        return -1;
    uint8_t* dst = static_cast<uint8_t*>(out);
    const size_t outBytes = size_t(outFrames) * kFrameBytes;
    if (!m_context || !in || inFrames < 0 || inFrames > kMaxFrames) {
        memset(dst, 0, outBytes);
        return -1;
    }
    const uint8_t* src[1] = {static_cast<const uint8_t*>(in)};
    uint8_t* dsts[1] = {dst};
    const int got = swr_convert(m_context, dsts, outFrames, src, inFrames);
    if (got < 0) {
        LogError(&g_log, "sound resampler: conversion failed\n");
        memset(dst, 0, outBytes);
        return -1;
    }
    if (got < outFrames) {
        const size_t gap = size_t(outFrames - got) * kFrameBytes;
        memmove(dst + gap, dst, size_t(got) * kFrameBytes);
        memset(dst, 0, gap);
    }
    // The last output frame stands for the end of the input minus what the
    // converter still holds; the block's first frame lies one block before.
    const int64_t held = swr_get_delay(m_context, 1000000);
    const int64_t inUs = int64_t(inFrames) * 1000000 / m_inRate;
    const int64_t outUs = int64_t(outFrames) * 1000000 / kOutRate;
    m_delayUs = outUs - inUs + held;
    return got;
}
