#include "AvWriter.h"

#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "OS_Log.h"

namespace {
constexpr int kVideoBitRate = 2000000;
constexpr int kGopSize = 25;
constexpr int kAudioBitRate = 64000;
constexpr int kAudioSampleRate = 44100;
constexpr int kAudioChannels = 2;
constexpr int kAudioFrameSize = 1152; // when the encoder takes any size
constexpr int64_t kMaxInterleaveUs = 40000;
constexpr int64_t kMaxAudioGap = int64_t{ 3600 } * kAudioSampleRate;
} // namespace

AvWriter::~AvWriter()
{
    Close();
}

int AvWriter::Open(const char* file_name, int width, int height, int fps)
{
    Close();
    m_width = width;
    m_height = height;
    m_fps = fps;
    m_audioPts = 0;
    m_audioLaid = 0;
    m_audioEncoded = 0;
    m_lastFramePts = 0;
    m_anyVideo = false;
    m_lastVideoPts = 0;
    m_videoPackets = 0;
    m_writeError = 0;
    m_lock.Create();
    if (!file_name || fps < 1)
        return -1;

    m_packet = av_packet_alloc();
    if (!m_packet)
        return -1;
    avformat_alloc_output_context2(&m_context, nullptr, nullptr, file_name);
    if (!m_context)
        return -1;
    m_outputFormat = m_context->oformat;
    // Packets go to the file in time order across the streams, so the muxer
    // holds a picture until sound of its time arrives, which the sound
    // encoder gives a few pictures late. Held no longer than this, a file
    // cut off by a kill lacks at most its last two pictures.
    m_context->max_interleave_delta = kMaxInterleaveUs;
    m_videoStream = nullptr;
    m_audioStream = nullptr;

    if (m_outputFormat->video_codec != AV_CODEC_ID_NONE) {
        m_videoStream = AddStream(m_context, &m_videoCodec, &m_videoEncoder, m_outputFormat->video_codec);
        if (m_videoStream && OpenEncoder(m_videoStream, m_videoEncoder, m_videoCodec) < 0) {
            LogError(&g_log, "failed to open the video encoder \n");
            return -1;
        }
    }
    if (m_outputFormat->audio_codec != AV_CODEC_ID_NONE) {
        m_audioStream = AddStream(m_context, &m_audioCodec, &m_audioEncoder, m_outputFormat->audio_codec);
        if (m_audioStream && OpenEncoder(m_audioStream, m_audioEncoder, m_audioCodec) < 0) {
            LogError(&g_log, "failed to open the audio encoder \n");
            return -1;
        }
        if (m_audioStream && PrepareAudio() < 0)
            return -1;
    }

    if (!(m_outputFormat->flags & AVFMT_NOFILE)) {
        if (avio_open(&m_context->pb, file_name, AVIO_FLAG_WRITE) < 0) {
            LogError(&g_log, "failed to open ts file to write \n");
            return -1;
        }
        m_fileOpen = true;
    }
    if (avformat_write_header(m_context, nullptr) < 0) {
        LogError(&g_log, "failed to write header \n");
        return -1;
    }
    m_headerWritten = true;
    // On disk at once: a recording cut off before its first packet is still
    // recognisable as one.
    if (m_context->pb)
        avio_flush(m_context->pb);
    return 0;
}

AVStream* AvWriter::AddStream(AVFormatContext* context, const AVCodec** codec,
                              AVCodecContext** encoder, AVCodecID codec_id)
{
    *codec = avcodec_find_encoder(codec_id);
    if (!*codec) {
        fprintf(stderr, "Could not find encoder for '%s'\n", avcodec_get_name(codec_id));
        return nullptr;
    }
    AVStream* stream = avformat_new_stream(context, nullptr);
    if (!stream) {
        fprintf(stderr, "Could not allocate stream\n");
        return nullptr;
    }
    stream->id = static_cast<int>(context->nb_streams) - 1;

    // A fresh context carries the encoder's defaults.
    AVCodecContext* c = avcodec_alloc_context3(*codec);
    if (!c) {
        fprintf(stderr, "Could not allocate stream\n");
        return nullptr;
    }
    *encoder = c;
    switch ((*codec)->type) {
    case AVMEDIA_TYPE_AUDIO: {
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->bit_rate = kAudioBitRate;
        c->sample_rate = kAudioSampleRate;
        av_channel_layout_copy(&c->ch_layout, &stereo);
        break;
    }
    case AVMEDIA_TYPE_VIDEO:
        c->codec_id = codec_id;
        c->bit_rate = kVideoBitRate;
        c->width = m_width;
        c->height = m_height;
        c->time_base = AVRational{ 1, m_fps };
        c->gop_size = kGopSize;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->max_b_frames = 0;
        break;
    default:
        break;
    }
    if (context->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return stream;
}

int AvWriter::OpenEncoder(AVStream* stream, AVCodecContext* encoder, const AVCodec* codec)
{
    if (avcodec_open2(encoder, codec, nullptr) < 0)
        return -1;
    if (avcodec_parameters_from_context(stream->codecpar, encoder) < 0)
        return -1;
    stream->time_base = encoder->time_base;
    return 0;
}

// The queue that cuts the sound into encoder frames, and the track's start:
// the encoder puts initial_padding samples of its own before the first sample
// it is given, so the first sample it is given belongs at that time.
int AvWriter::PrepareAudio()
{
    m_audioFrameSize = m_audioEncoder->frame_size > 0 ? m_audioEncoder->frame_size : kAudioFrameSize;
    m_audioLaid = m_audioEncoder->initial_padding;
    m_audioFifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kAudioChannels, 2 * m_audioFrameSize);
    m_audioFrame = av_frame_alloc();
    if (!m_audioFifo || !m_audioFrame)
        return -1;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    m_audioFrame->nb_samples = m_audioFrameSize;
    m_audioFrame->format = AV_SAMPLE_FMT_FLTP;
    m_audioFrame->sample_rate = kAudioSampleRate;
    if (av_channel_layout_copy(&m_audioFrame->ch_layout, &stereo) < 0)
        return -1;
    return av_frame_get_buffer(m_audioFrame, 0);
}

int AvWriter::WritePacket()
{
    if (m_writeError != 0)
        return m_writeError;
    m_lock.Lock();
    int ret = av_interleaved_write_frame(m_context, m_packet);
    if (ret >= 0 && m_context->pb) {
        avio_flush(m_context->pb);
        if (m_context->pb->error < 0)
            ret = m_context->pb->error;
    }
    m_lock.Unlock();
    // A packet the muxer turns down (a stamp out of order) costs that packet;
    // a file that takes no more data ends the writing.
    if (ret < 0 && m_context->pb && m_context->pb->error < 0) {
        m_writeError = m_context->pb->error;
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(m_writeError, text, sizeof text);
        LogError(&g_log, "the file takes no more data: %s\n", text);
    }
    return ret;
}

int AvWriter::WriteVideo(AVFrame* picture)
{
    if (!m_headerWritten || !m_videoStream || !picture)
        return -1;
    if (m_anyVideo && picture->pts <= m_lastVideoPts) {
        LogDebug(&g_log, "drop a video frame, pts=%d is not after %d\n",
                 static_cast<int>(picture->pts), static_cast<int>(m_lastVideoPts));
        return -1;
    }
    if (avcodec_send_frame(m_videoEncoder, picture) < 0)
        return -1;
    m_anyVideo = true;
    m_lastVideoPts = picture->pts;
    int written = ReceiveVideo();
    if (written < 0)
        return -1;
    return written > 0 ? 1 : 0;
}

int AvWriter::ReceiveVideo()
{
    int written = 0;
    for (;;) {
        int ret = avcodec_receive_packet(m_videoEncoder, m_packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return written;
        if (ret < 0)
            return -1;
        m_packet->stream_index = m_videoStream->index;
        av_packet_rescale_ts(m_packet, m_videoEncoder->time_base, m_videoStream->time_base);
        int size = m_packet->size;
        int64_t pts = m_packet->pts;
        ret = WritePacket();
        LogDebug(&g_log, "save a video packet(ret=%d): %d bytes, pts=%d\n", ret, size,
                 static_cast<int>(pts));
        if (ret >= 0)
            ++m_videoPackets;
        av_packet_unref(m_packet);
        ++written;
    }
}

int AvWriter::WriteAudio(AVFrame* frame)
{
    if (!m_headerWritten || !m_audioStream || !frame)
        return -1;
    if (frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != kAudioChannels
        || frame->sample_rate != kAudioSampleRate || frame->nb_samples < 0) {
        LogDebug(&g_log, "Error encoding audio frame\n");
        return -1;
    }
    m_lastFramePts = frame->pts;
    int written = PlaceAudio(frame);
    if (written < 0) {
        LogDebug(&g_log, "Error encoding audio frame\n");
        return -1;
    }
    return written > 0 ? 1 : 0;
}

// Lays the frame at its stamp: silence up to it, or the part of it that is
// already covered left out; then encodes every whole encoder frame.
int AvWriter::PlaceAudio(AVFrame* frame)
{
    int written = 0;
    int64_t gap = 0;
    // A frame without a stamp, or one stamped beyond reason, follows the last.
    if (frame->pts == AV_NOPTS_VALUE || __builtin_sub_overflow(frame->pts, m_audioLaid, &gap)
        || gap > kMaxAudioGap || gap < -kMaxAudioGap)
        gap = 0;
    const int64_t pts = m_audioLaid + gap;
    if (gap > 0) {
        written = QueueSilence(gap);
        if (written < 0)
            return -1;
    }
    const int skip = gap < 0 ? static_cast<int>(-gap < frame->nb_samples ? -gap : frame->nb_samples) : 0;
    const int count = frame->nb_samples - skip;
    if (count > 0) {
        void* planes[kAudioChannels];
        for (int c = 0; c < kAudioChannels; ++c)
            planes[c] = frame->extended_data[c] + static_cast<size_t>(skip) * sizeof(float);
        if (av_audio_fifo_write(m_audioFifo, planes, count) < count)
            return -1;
        m_audioLaid = pts + frame->nb_samples;
    }
    int more = EncodeQueued(false);
    return more < 0 ? -1 : written + more;
}

// Silence in pieces of at most one encoder frame, each encoded as soon as a
// frame is full, so that a long gap takes no more memory than a short one.
int AvWriter::QueueSilence(int64_t count)
{
    int written = 0;
    while (count > 0) {
        int room = m_audioFrameSize - av_audio_fifo_size(m_audioFifo);
        int n = static_cast<int>(count < room ? count : room);
        if (av_frame_make_writable(m_audioFrame) < 0)
            return -1;
        av_samples_set_silence(m_audioFrame->extended_data, 0, n, kAudioChannels, AV_SAMPLE_FMT_FLTP);
        if (av_audio_fifo_write(m_audioFifo, reinterpret_cast<void**>(m_audioFrame->extended_data), n) < n)
            return -1;
        m_audioLaid += n;
        count -= n;
        int more = EncodeQueued(false);
        if (more < 0)
            return -1;
        written += more;
    }
    return written;
}

// Gives the encoder every whole frame queued; with `all`, the rest too,
// completed with silence. The number of packets written, or -1.
int AvWriter::EncodeQueued(bool all)
{
    int written = 0;
    for (;;) {
        int queued = av_audio_fifo_size(m_audioFifo);
        if (queued < m_audioFrameSize && !(all && queued > 0))
            return written;
        if (av_frame_make_writable(m_audioFrame) < 0)
            return -1;
        int n = av_audio_fifo_read(m_audioFifo, reinterpret_cast<void**>(m_audioFrame->extended_data),
                                   m_audioFrameSize);
        if (n < 0)
            return -1;
        if (n < m_audioFrameSize)
            av_samples_set_silence(m_audioFrame->extended_data, n, m_audioFrameSize - n, kAudioChannels,
                                   AV_SAMPLE_FMT_FLTP);
        m_audioFrame->nb_samples = m_audioFrameSize;
        m_audioFrame->pts = av_rescale_q(m_audioEncoded, AVRational{ 1, kAudioSampleRate }, m_audioEncoder->time_base);
        m_audioEncoded += m_audioFrameSize;
        if (avcodec_send_frame(m_audioEncoder, m_audioFrame) < 0)
            return -1;
        int more = ReceiveAudio(m_lastFramePts);
        if (more < 0)
            return -1;
        written += more;
    }
}

// Packets follow each other without a gap from time 0: the encoder gives one
// packet per frame of samples, and the track has no holes.
int AvWriter::ReceiveAudio(int64_t frame_pts)
{
    int written = 0;
    for (;;) {
        int ret = avcodec_receive_packet(m_audioEncoder, m_packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return written;
        if (ret < 0)
            return -1;
        const AVRational samples = { 1, kAudioSampleRate };
        const int64_t pts = av_rescale_q(m_audioPts * m_audioFrameSize, samples, m_audioStream->time_base);
        ++m_audioPts;
        m_packet->pts = pts;
        m_packet->dts = pts;
        m_packet->duration = av_rescale_q(m_audioFrameSize, samples, m_audioStream->time_base);
        m_packet->stream_index = m_audioStream->index;
        int size = m_packet->size;
        ret = WritePacket();
        LogDebug(&g_log, "save a audio packet(ret=%d): %d bytes, frame pts:%d, packet pts=%d, delta:%d\n",
                 ret, size, static_cast<int>(frame_pts), static_cast<int>(pts),
                 static_cast<int>(static_cast<uint64_t>(frame_pts) - static_cast<uint64_t>(pts)));
        av_packet_unref(m_packet);
        ++written;
    }
}

void AvWriter::Close()
{
    if (m_headerWritten) {
        // The encoders still hold the last pictures and sound: write them first.
        if (m_videoEncoder && avcodec_send_frame(m_videoEncoder, nullptr) >= 0)
            ReceiveVideo();
        if (m_audioEncoder && m_audioFifo && EncodeQueued(true) >= 0
            && avcodec_send_frame(m_audioEncoder, nullptr) >= 0)
            ReceiveAudio(m_lastFramePts);
        // A file that refused data gets no trailer: it would be written after
        // the gap the lost data left, and the buffered bytes are gone anyway.
        m_lock.Lock();
        if (m_writeError == 0)
            av_write_trailer(m_context);
        m_lock.Unlock();
        m_headerWritten = false;
    }
    av_audio_fifo_free(m_audioFifo);
    m_audioFifo = nullptr;
    av_frame_free(&m_audioFrame);
    avcodec_free_context(&m_videoEncoder);
    avcodec_free_context(&m_audioEncoder);
    if (m_context) {
        if (m_fileOpen)
            avio_closep(&m_context->pb);
        avformat_free_context(m_context);
        m_context = nullptr;
    }
    m_fileOpen = false;
    m_outputFormat = nullptr;
    m_videoStream = nullptr;
    m_audioStream = nullptr;
    m_videoCodec = nullptr;
    m_audioCodec = nullptr;
    av_packet_free(&m_packet);
}
