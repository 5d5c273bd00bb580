#include "AudioConverter.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

AudioConverter::~AudioConverter()
{
    Close();
}

int AudioConverter::Init()
{
    Close();
    m_sampleCount = kSampleCount;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;

    m_context = swr_alloc();
    if (!m_context)
        return -1;
    av_opt_set_chlayout(m_context, "in_chlayout", &stereo, 0);
    av_opt_set_int(m_context, "in_sample_rate", kSampleRate, 0);
    av_opt_set_sample_fmt(m_context, "in_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_opt_set_chlayout(m_context, "out_chlayout", &stereo, 0);
    av_opt_set_int(m_context, "out_sample_rate", kSampleRate, 0);
    av_opt_set_sample_fmt(m_context, "out_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
    m_frame = av_frame_alloc();
    m_padded = static_cast<uint8_t*>(av_malloc(kChunkBytes));
    if (swr_init(m_context) < 0 || !m_frame || !m_padded || PrepareFrame() < 0) {
        Close();
        return -1;
    }
    return 0;
}

// The frame's samples are reference counted so that the encoder takes them
// without a copy; when it still holds the last ones, fresh ones are taken.
int AudioConverter::PrepareFrame()
{
    if (m_frame->buf[0] && av_frame_is_writable(m_frame))
        return 0;
    av_frame_unref(m_frame);
    m_frame->nb_samples = m_sampleCount;
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->sample_rate = kSampleRate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (av_channel_layout_copy(&m_frame->ch_layout, &stereo) < 0)
        return -1;
    return av_frame_get_buffer(m_frame, 0);
}

AVFrame* AudioConverter::Convert(const uint8_t* data, int size, int64_t pts)
{
    if (!m_context || !m_frame || !data || PrepareFrame() < 0)
        return nullptr;
    const uint8_t* input = data;
    if (size < kChunkBytes) {
        int used = size > 0 ? size : 0;
        memcpy(m_padded, data, used);
        memset(m_padded + used, 0, kChunkBytes - used);
        input = m_padded;
    }
    const uint8_t* in[1] = { input };
    if (swr_convert(m_context, m_frame->extended_data, m_sampleCount, in, m_sampleCount) < 0)
        return nullptr;
    m_frame->pts = pts;
    return m_frame;
}

void AudioConverter::Close()
{
    swr_free(&m_context);
    av_frame_free(&m_frame);
    av_freep(&m_padded);
}
