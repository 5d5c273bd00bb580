#include "AvWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "MediaFormat.h"
#include "OS_Log.h"
#include "RecordingFile.h"

namespace {
constexpr int kVideoBitRate = 2000000;
constexpr int kGopSize = 25;
constexpr int kAudioBitRate = 64000;
constexpr int kAudioSampleRate = MediaFormat::kAudioRate;
constexpr int kAudioChannels = MediaFormat::kAudioChannels;
constexpr int kAudioFrameSize = MediaFormat::kAudioBlockFrames; // when the encoder takes any size
constexpr int64_t kMaxInterleaveUs = 40000;
constexpr int64_t kMaxAudioGap = int64_t{ 3600 } * kAudioSampleRate;
constexpr int kIoBufferSize = 32 * 1024;

// The AVI file as the muxer lays it out, for the room its end needs: every
// packet is a chunk with an 8-byte header; the index holds an entry per
// chunk, 16 bytes in the first RIFF's "idx1" and 8 in the OpenDML "ix##"
// chunks, which every RIFF of 1 GiB ends with (its header, a 12-byte "RIFF"
// and a 12-byte "LIST", and a 32-byte "ix##" header per stream); the sizes in
// the header are written in place. The margin covers what the muxer adds at
// the end (an empty chunk for a last skipped picture, chunk padding).
constexpr int64_t kChunkHeaderBytes = 8;
constexpr int64_t kIndexHeaderBytes = 8;
constexpr int64_t kIndexEntryBytes = 16 + 8;
constexpr int64_t kRiffBytes = int64_t{ 1 } << 30;
constexpr int64_t kRiffEndBytes = 24 + 2 * 32;
constexpr int64_t kEndMargin = 1024;
// The muxer fills no longer gap with empty chunks.
constexpr int64_t kMaxSkipped = 60000;

std::string ErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// The muxer's output goes through the writer's own file, which it created
// exclusively (libavformat's file protocol cannot).
int WriteToFile(void* opaque, uint8_t* data, int size)
{
    auto* file = static_cast<RecordingFile*>(opaque);
    return file->Write(data, size) == 0 ? size : AVERROR(file->Error());
}

int64_t SeekInFile(void* opaque, int64_t offset, int whence)
{
    auto* file = static_cast<RecordingFile*>(opaque);
    whence &= ~AVSEEK_FORCE;
    const int64_t at = whence == AVSEEK_SIZE ? file->Size() : file->Seek(offset, whence);
    return at < 0 ? AVERROR(file->Error()) : at;
}
} // namespace

AvWriter::AvWriter() = default;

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
    m_audioLaid = 0;
    m_audioEncoded = 0;
    m_lastFramePts = 0;
    m_anyVideo = false;
    m_lastVideoPts = 0;
    m_videoPackets = 0;
    m_writeError = 0;
    m_dataEnd = 0;
    m_nameTaken = false;
    m_stoppedInTime = false;
    m_fileLost = false;
    m_lock.Create();
    if (!file_name || fps < 1)
        return -1;
    if (Begin(file_name) == 0)
        return 0;
    // Nothing of a recording that could not begin is kept.
    Release(false);
    return -1;
}

int AvWriter::Begin(const char* file_name)
{
    m_packet = av_packet_alloc();
    if (!m_packet)
        return -1;
    const int made = avformat_alloc_output_context2(&m_context, nullptr, nullptr, file_name);
    if (!m_context) {
        LogError(&g_log, "writer: no container for %s: %s\n", file_name, ErrorText(made).c_str());
        return -1;
    }
    m_outputFormat = m_context->oformat;
    // Packets go to the file in time order across the streams, so the muxer
    // holds a picture until sound of its time arrives, which the sound
    // encoder gives a few pictures late. Held no longer than this, a file
    // cut off by a kill lacks at most its last two pictures.
    m_context->max_interleave_delta = kMaxInterleaveUs;

    // The file first: a name that is taken costs no encoder.
    if (!(m_outputFormat->flags & AVFMT_NOFILE)) {
        auto file = std::make_unique<RecordingFile>();
        if (file->Create(file_name) < 0) {
            const int error = file->Error();
            if (error == EEXIST) {
                m_nameTaken = true;
                LogInfo(&g_log, "writer: %s exists already: a recording never replaces a file\n", file_name);
            } else {
                LogError(&g_log, "writer: cannot create %s: %s\n", file_name, ErrorText(AVERROR(error)).c_str());
                LogError(&g_log, "failed to open ts file to write \n");
            }
            return -1;
        }
        m_file = std::move(file);
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
        if (buffer)
            m_io = avio_alloc_context(buffer, kIoBufferSize, 1, m_file.get(), nullptr, WriteToFile, SeekInFile);
        if (!m_io) {
            av_free(buffer);
            LogError(&g_log, "writer: no memory to write %s\n", file_name);
            return -1;
        }
        m_context->pb = m_io;
    }

    if (m_outputFormat->video_codec != AV_CODEC_ID_NONE && AddStream(m_video, m_outputFormat->video_codec) == 0
        && OpenEncoder(m_video) < 0) {
        LogError(&g_log, "failed to open the video encoder \n");
        return -1;
    }
    if (m_outputFormat->audio_codec != AV_CODEC_ID_NONE && AddStream(m_audio, m_outputFormat->audio_codec) == 0) {
        if (OpenEncoder(m_audio) < 0) {
            LogError(&g_log, "failed to open the audio encoder \n");
            return -1;
        }
        if (PrepareAudio() < 0)
            return -1;
    }

    const int header = avformat_write_header(m_context, nullptr);
    if (header < 0) {
        LogError(&g_log, "writer: cannot write the header of %s: %s\n", file_name, ErrorText(header).c_str());
        LogError(&g_log, "failed to write header \n");
        return -1;
    }
    // On disk at once: a recording cut off before its first packet is still
    // recognisable as one. A header that does not reach the disk is no start.
    if (m_context->pb) {
        avio_flush(m_context->pb);
        if (m_context->pb->error < 0) {
            LogError(&g_log, "writer: cannot write the header of %s: %s\n", file_name,
                     ErrorText(m_context->pb->error).c_str());
            LogError(&g_log, "failed to write header \n");
            return -1;
        }
        m_dataEnd = avio_tell(m_context->pb);
    }
    // A file whose end would not fit is not begun.
    if (m_file && m_file->Reserve(m_dataEnd + EndBytes()) < 0) {
        LogError(&g_log, "writer: no room to record into %s: %s\n", file_name,
                 ErrorText(AVERROR(m_file->Error())).c_str());
        return -1;
    }
    m_headerWritten = true;
    return 0;
}

int AvWriter::AddStream(OutputStream& os, AVCodecID codec_id)
{
    os.codec = avcodec_find_encoder(codec_id);
    if (!os.codec) {
        LogError(&g_log, "writer: no encoder for '%s'\n", avcodec_get_name(codec_id));
        return -1;
    }
    os.stream = avformat_new_stream(m_context, nullptr);
    if (!os.stream) {
        LogError(&g_log, "writer: cannot add a stream for '%s'\n", avcodec_get_name(codec_id));
        return -1;
    }
    os.stream->id = static_cast<int>(m_context->nb_streams) - 1;

    // A fresh context carries the encoder's defaults.
    AVCodecContext* c = avcodec_alloc_context3(os.codec);
    if (!c) {
        LogError(&g_log, "writer: cannot allocate the encoder of '%s'\n", avcodec_get_name(codec_id));
        os.stream = nullptr;
        return -1;
    }
    os.encoder = c;
    switch (os.codec->type) {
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
    if (m_context->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return 0;
}

int AvWriter::OpenEncoder(OutputStream& os)
{
    int ret = avcodec_open2(os.encoder, os.codec, nullptr);
    if (ret >= 0)
        ret = avcodec_parameters_from_context(os.stream->codecpar, os.encoder);
    if (ret < 0) {
        LogError(&g_log, "writer: cannot open the encoder '%s': %s\n", os.codec->name, ErrorText(ret).c_str());
        return -1;
    }
    os.stream->time_base = os.encoder->time_base;
    return 0;
}

// The queue that cuts the sound into encoder frames, and the track's start:
// the encoder puts initial_padding samples of its own before the first sample
// it is given, so the first sample it is given belongs at that time.
int AvWriter::PrepareAudio()
{
    m_audioFrameSize = m_audio.encoder->frame_size > 0 ? m_audio.encoder->frame_size : kAudioFrameSize;
    m_audioLaid = m_audio.encoder->initial_padding;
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

int AvWriter::MakeRoom(OutputStream& os)
{
    // A picture stamped beyond the next one gets an empty chunk in the file
    // for every picture it skips, as the muxer keeps one entry per picture.
    int64_t skipped = 0;
    if (os.entries > 0 && os.stream->codecpar->block_align == 0 && m_packet->dts != AV_NOPTS_VALUE
        && m_packet->dts > os.entries)
        skipped = std::min(m_packet->dts - os.entries, kMaxSkipped);
    const int64_t size = m_packet->size;
    const int64_t end = m_dataEnd + (skipped + 1) * kChunkHeaderBytes + size + (size & 1);
    os.entries += skipped + 1;
    const int64_t dataEnd = m_dataEnd;
    m_dataEnd = end;
    if (!m_file || m_file->Reserve(end + EndBytes()) == 0)
        return 0;
    // What was reserved before this packet holds the end of the file as it
    // stands: the file stops here and still ends properly.
    os.entries -= skipped + 1;
    m_dataEnd = dataEnd;
    m_stoppedInTime = true;
    m_writeError = AVERROR(m_file->Error());
    LogError(&g_log, "writer: cannot keep room for more of %s: %s; the file ends here\n", m_file->Path().c_str(),
             ErrorText(m_writeError).c_str());
    LogError(&g_log, "the file takes no more data: %s\n", ErrorText(m_writeError).c_str());
    return -1;
}

int64_t AvWriter::EndBytes() const
{
    const int64_t entries = m_video.entries + m_audio.entries;
    const int64_t riffs = m_dataEnd / kRiffBytes + 1;
    return kIndexHeaderBytes + entries * kIndexEntryBytes + riffs * kRiffEndBytes + kEndMargin;
}

int AvWriter::WritePacket(OutputStream& os)
{
    if (m_writeError != 0)
        return m_writeError;
    int ret = 0;
    {
        OS_MutexLock guard(m_lock);
        if (MakeRoom(os) < 0)
            return m_writeError;
        ret = av_interleaved_write_frame(m_context, m_packet);
        if (ret >= 0 && m_context->pb) {
            avio_flush(m_context->pb);
            if (m_context->pb->error < 0)
                ret = m_context->pb->error;
        }
    }
    // A packet the muxer turns down (a stamp out of order) costs that packet;
    // a file that takes no more data ends the writing.
    if (ret < 0 && m_context->pb && m_context->pb->error < 0) {
        m_writeError = m_context->pb->error;
        LogError(&g_log, "the file takes no more data: %s\n", ErrorText(m_writeError).c_str());
    }
    return ret;
}

int AvWriter::WriteVideo(AVFrame* picture)
{
    if (!m_headerWritten || !m_video.stream || !picture)
        return -1;
    if (m_anyVideo && picture->pts <= m_lastVideoPts) {
        LogDebug(&g_log, "drop a video frame, pts=%d is not after %d\n",
                 static_cast<int>(picture->pts), static_cast<int>(m_lastVideoPts));
        return -1;
    }
    const int sent = avcodec_send_frame(m_video.encoder, picture);
    if (sent < 0) {
        LogError(&g_log, "writer: the video encoder refused a picture: %s\n", ErrorText(sent).c_str());
        return -1;
    }
    m_anyVideo = true;
    m_lastVideoPts = picture->pts;
    int written = Drain(m_video);
    if (written < 0)
        return -1;
    return written > 0 ? 1 : 0;
}

// Both streams' packets take the same way to the file. Pictures keep the
// stamps the encoder gives them; sound packets follow each other without a
// gap from time 0, one per frame of samples, so that the track has no holes.
int AvWriter::Drain(OutputStream& os)
{
    const bool audio = &os == &m_audio;
    int written = 0;
    for (;;) {
        int ret = avcodec_receive_packet(os.encoder, m_packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return written;
        if (ret < 0) {
            LogError(&g_log, "writer: the %s encoder failed: %s\n", audio ? "audio" : "video", ErrorText(ret).c_str());
            return -1;
        }
        m_packet->stream_index = os.stream->index;
        if (audio) {
            const AVRational samples = { 1, kAudioSampleRate };
            const int64_t pts = av_rescale_q(os.packets * m_audioFrameSize, samples, os.stream->time_base);
            m_packet->pts = pts;
            m_packet->dts = pts;
            m_packet->duration = av_rescale_q(m_audioFrameSize, samples, os.stream->time_base);
        } else {
            av_packet_rescale_ts(m_packet, os.encoder->time_base, os.stream->time_base);
        }
        ++os.packets;
        const int size = m_packet->size;
        const int64_t pts = m_packet->pts;
        ret = WritePacket(os);
        if (audio) {
            LogDebug(&g_log, "save a audio packet(ret=%d): %d bytes, frame pts:%d, packet pts=%d, delta:%d\n", ret,
                     size, static_cast<int>(m_lastFramePts), static_cast<int>(pts),
                     static_cast<int>(static_cast<uint64_t>(m_lastFramePts) - static_cast<uint64_t>(pts)));
        } else {
            LogDebug(&g_log, "save a video packet(ret=%d): %d bytes, pts=%d\n", ret, size, static_cast<int>(pts));
            if (ret >= 0)
                ++m_videoPackets;
        }
        av_packet_unref(m_packet);
        ++written;
    }
}

int AvWriter::WriteAudio(AVFrame* frame)
{
    if (!m_headerWritten || !m_audio.stream || !frame)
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
        m_audioFrame->pts = av_rescale_q(m_audioEncoded, AVRational{ 1, kAudioSampleRate }, m_audio.encoder->time_base);
        m_audioEncoded += m_audioFrameSize;
        const int sent = avcodec_send_frame(m_audio.encoder, m_audioFrame);
        if (sent < 0) {
            LogError(&g_log, "writer: the audio encoder refused samples: %s\n", ErrorText(sent).c_str());
            return -1;
        }
        int more = Drain(m_audio);
        if (more < 0)
            return -1;
        written += more;
    }
}

void AvWriter::CheckFile()
{
    if (!m_headerWritten || !m_file || m_fileLost)
        return;
    OS_MutexLock guard(m_lock);
    const int linked = m_file->Linked();
    if (linked < 0) {
        LogError(&g_log, "writer: cannot look at %s: %s\n", m_file->Path().c_str(),
                 ErrorText(AVERROR(m_file->Error())).c_str());
        return;
    }
    if (linked > 0)
        return;
    LogError(&g_log, "writer: %s was deleted during the recording (its folder removed?): putting it back\n",
             m_file->Path().c_str());
    if (m_file->Restore() == 0) {
        LogInfo(&g_log, "writer: %s is back in its folder with everything recorded so far\n", m_file->Path().c_str());
        return;
    }
    const int error = AVERROR(m_file->Error());
    LogError(&g_log, "writer: %s cannot be put back: %s; what was recorded is lost\n", m_file->Path().c_str(),
             ErrorText(error).c_str());
    if (m_writeError == 0)
        m_writeError = error;
    m_fileLost = true;
}

void AvWriter::Close()
{
    if (m_headerWritten) {
        // The encoders still hold the last pictures and sound: write them first.
        if (m_video.encoder && avcodec_send_frame(m_video.encoder, nullptr) >= 0)
            Drain(m_video);
        if (m_audio.encoder && m_audioFifo && EncodeQueued(true) >= 0
            && avcodec_send_frame(m_audio.encoder, nullptr) >= 0)
            Drain(m_audio);
        // A file that lost its name gets it back before it ends.
        CheckFile();
        OS_MutexLock guard(m_lock);
        // A file that refused data gets no trailer: it would be written after
        // the gap the lost data left, and the buffered bytes are gone anyway.
        // One that stopped for want of room still has room for its end.
        if (!m_fileLost && (m_writeError == 0 || m_stoppedInTime)) {
            int ret = av_write_trailer(m_context);
            if (ret >= 0 && m_context->pb) {
                avio_flush(m_context->pb);
                ret = m_context->pb->error;
            }
            if (ret < 0)
                LogError(&g_log, "writer: cannot finish the file: %s\n", ErrorText(ret).c_str());
            else if (m_file)
                LogDebug(&g_log, "writer: %s ends at %lld bytes; room was kept up to %lld\n", m_file->Path().c_str(),
                         static_cast<long long>(m_file->Size()), static_cast<long long>(m_dataEnd + EndBytes()));
        }
        m_headerWritten = false;
    }
    Release(true);
}

void AvWriter::Release(bool keep)
{
    av_audio_fifo_free(m_audioFifo);
    m_audioFifo = nullptr;
    av_frame_free(&m_audioFrame);
    avcodec_free_context(&m_video.encoder);
    avcodec_free_context(&m_audio.encoder);
    if (m_context) {
        if (m_io) {
            av_freep(&m_io->buffer);
            avio_context_free(&m_io);
            m_context->pb = nullptr;
        }
        avformat_free_context(m_context);
        m_context = nullptr;
    }
    if (m_file) {
        if (!keep)
            m_file->Discard();
        else if (m_file->Close() < 0)
            LogError(&g_log, "writer: cannot close %s: %s\n", m_file->Path().c_str(),
                     ErrorText(AVERROR(m_file->Error())).c_str());
        m_file.reset();
    }
    m_outputFormat = nullptr;
    m_video = OutputStream{};
    m_audio = OutputStream{};
    av_packet_free(&m_packet);
}
