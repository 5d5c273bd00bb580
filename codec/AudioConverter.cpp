/*
 * Converts 16-bit stereo chunks to planar float with libswresample while holding the output to the
 * incoming stamps. For each chunk, Convert pads short input, Follow compares the stamp with the
 * output position and sets the correction, and Output runs the resampler and stamps the result.
 * That position is m_origin + m_output: m_output only counts samples, so a jump in time moves
 * m_origin. Init has to succeed first, and one frame is reused for the results.
 */
#include "AudioConverter.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "OS_Log.h"

namespace {
constexpr int kMinCapacity = 4 * AudioConverter::kSampleCount;

long long Milliseconds(int64_t samples)
{
    // Computed in double because a wild stamp can bring the count near the int64 limit, where
    // times 1000 would overflow; 4410 samples give 100.
    return static_cast<long long>(static_cast<double>(samples) * 1000.0 / AudioConverter::kSampleRate);
}
} // namespace

AudioConverter::~AudioConverter()
{
    Close();
}

int AudioConverter::Init()
{
    Close();
    m_sampleCount = kSampleCount;
    m_started = false;
    m_origin = 0;
    m_output = 0;
    m_stampOffset = 0;
    m_compensation = 0;
    m_stretching = false;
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
    const int ready = swr_init(m_context);
    if (ready < 0 || !m_frame || !m_padded || PrepareFrame(kMinCapacity) < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = "out of memory";
        if (ready < 0)
            av_strerror(ready, text, sizeof text);
        LogError(&g_log, "audio converter: cannot be set up: %s\n", text);
        Close();
        return -1;
    }
    return 0;
}

// The frame's buffer is reused while it is large enough and nobody else holds it.
int AudioConverter::PrepareFrame(int capacity)
{
    // In planar format buf[0] holds a single channel, so the capacity counts 4 bytes a sample:
    // 4608 samples need 18432.
    if (m_frame->buf[0] && av_frame_is_writable(m_frame)
        && static_cast<int>(m_frame->buf[0]->size) >= capacity * static_cast<int>(sizeof(float))) {
        // Output lowered this to the samples it got; swr_convert reads it as the room available,
        // so it is raised again.
        m_frame->nb_samples = capacity;
        return 0;
    }
    av_frame_unref(m_frame);
    m_frame->nb_samples = capacity > kMinCapacity ? capacity : kMinCapacity;
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->sample_rate = kSampleRate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (av_channel_layout_copy(&m_frame->ch_layout, &stereo) < 0)
        return -1;
    return av_frame_get_buffer(m_frame, 0);
}

AVFrame* AudioConverter::Convert(const uint8_t* data, int size, int64_t pts)
{
    if (!m_context || !m_frame || !data)
        return nullptr;
    const uint8_t* input = data;
    // The resampler is always told m_sampleCount samples, so a short chunk must not be passed on
    // directly. A size of zero or less gives a chunk of pure silence.
    if (size < kChunkBytes) {
        int used = size > 0 ? size : 0;
        memcpy(m_padded, data, used);
        memset(m_padded + used, 0, kChunkBytes - used);
        input = m_padded;
    }
    // Before Output, while m_output and the resampler's delay do not yet include this chunk.
    Follow(pts);
    const uint8_t* in[1] = { input };
    return Output(in, m_sampleCount);
}

AVFrame* AudioConverter::Flush()
{
    if (!m_context || !m_frame || !m_started)
        return nullptr;
    AVFrame* frame = Output(nullptr, 0);
    return frame && frame->nb_samples > 0 ? frame : nullptr;
}

// Compares the chunk's stamp with the time at which its first sample will
// leave the converter, and sets the stretch that works the difference off
// over kCorrectionSamples; too large a difference moves the output's stamp.
void AudioConverter::Follow(int64_t pts)
{
    int64_t stamp = 0;
    if (__builtin_sub_overflow(pts, m_stampOffset, &stamp))
        stamp = pts; // beyond any sense: taken as a new origin below
    if (!m_started) {
        m_started = true;
        m_origin = stamp;
        return;
    }
    // With origin 1000, 11520 samples out and a delay of 16, the chunk is expected at 12536; a
    // stamp of 12636 gives an error of 100, so the sound is stretched by 100 samples.
    const int64_t expected = m_origin + m_output + swr_get_delay(m_context, kSampleRate);
    int64_t error = 0;
    if (__builtin_sub_overflow(stamp, expected, &error))
        error = stamp < 0 ? -kMaxJumpSamples - 1 : kMaxJumpSamples + 1;
    if (error > kMaxJumpSamples || error < -kMaxJumpSamples) {
        // The stamps start again from this one.
        if (__builtin_sub_overflow(pts, expected, &m_stampOffset))
            m_stampOffset = 0;
        LogInfo(&g_log, "sound stamps jumped by %lld ms: taken as their new origin\n", Milliseconds(error));
        error = 0;
    } else if (error > kHardErrorSamples) {
        LogInfo(&g_log, "sound %lld ms behind its time line: silence inserted\n", Milliseconds(error));
        // Only the origin moves: a chunk 5000 samples late raises this frame's stamp by 5000, and
        // no sample is added here.
        m_origin += error;
        error = 0;
    } else if (error < -kHardErrorSamples) {
        LogInfo(&g_log, "sound %lld ms ahead of its time line: samples dropped\n", Milliseconds(-error));
        m_origin += error;
        error = 0;
    }
    // 500 ppm of 441000 samples, 220 after integer division, so an error of 3000 is worked off
    // over several correction periods.
    constexpr int64_t limit = int64_t{ kMaxCorrectionPpm } * kCorrectionSamples / 1000000;
    m_compensation = static_cast<int>(error > limit ? limit : (error < -limit ? -limit : error));
    // Samples pass unchanged until the first stretch sets up the resampling
    // stage (its delay is counted above); from then on the stretch is set
    // again for every chunk, so that it never runs out.
    if (m_compensation != 0 || m_stretching)
        m_stretching = swr_set_compensation(m_context, m_compensation, kCorrectionSamples) >= 0;
}

AVFrame* AudioConverter::Output(const uint8_t** in, int count)
{
    int capacity = swr_get_out_samples(m_context, count);
    if (capacity < 0 || PrepareFrame(capacity + 16) < 0)
        return nullptr;
    int n = swr_convert(m_context, m_frame->extended_data, m_frame->nb_samples, in, count);
    if (n < 0)
        return nullptr;
    m_frame->nb_samples = n;
    // Stamped before m_output grows: with origin 1000, a first frame of 1152 samples gets 1000 and
    // the next 2152.
    m_frame->pts = m_origin + m_output;
    m_output += n;
    return m_frame;
}

void AudioConverter::Close()
{
    swr_free(&m_context);
    av_frame_free(&m_frame);
    av_freep(&m_padded);
}
