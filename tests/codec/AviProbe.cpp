/*
 * Reads a finished media file back through FFmpeg, so that tests can compare what it holds with
 * what was written. ProbeFile demuxes only: it lists the streams, then the packets of each. The
 * other functions go through one template that demuxes, decodes and hands every frame to a
 * callback, and they differ in what they gather there: RGB pictures, sample counts, samples or
 * brightness. Each call opens and closes the file itself, so no state is shared and the order of
 * calls is free.
 */
#include "AviProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

// Returns -1 if either opening fails. After a failed second one, out already holds the streams,
// but without packets.
int ProbeFile(const std::string& path, ProbedFile* out)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(fmt, nullptr);
    out->format = fmt->iformat->name;
    out->streams.clear();
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        ProbedStream s;
        s.type = st->codecpar->codec_type;
        s.codec = st->codecpar->codec_id;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.sample_rate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        s.time_base = st->time_base;
        out->streams.push_back(s);
    }
    // Read the packets from a fresh start: probing has consumed some.
    avformat_close_input(&fmt);
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // Empty packets are left out, so a picture index that carries no data shows as a gap in
        // the stamps, not as a packet. The index check keeps the access in range if the demuxer
        // reports a stream that was not listed above.
        if (pkt->size > 0 && pkt->stream_index < static_cast<int>(out->streams.size())) {
            ProbedPacket p;
            // Where the demuxer gives no presentation stamp, the decoding stamp stands in for it.
            p.pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            p.size = pkt->size;
            p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            out->streams[pkt->stream_index].packets.push_back(p);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return 0;
}

namespace {
// The frame is unreferenced right after the callback, which must copy whatever it wants to keep. A
// packet the decoder refuses is skipped without failing the call; -1 means that the file, a
// matching stream or the decoder could not be opened.
template <class OnFrame>
int DecodeStreamTimed(const std::string& path, AVMediaType type, OnFrame onFrame)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(fmt, nullptr);
    int index = av_find_best_stream(fmt, type, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&fmt);
        return -1;
    }
    const AVRational time_base = fmt->streams[index]->time_base;
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, fmt->streams[index]->codecpar);
    // The decoder needs the unit of the packet stamps to adjust them, for instance when it trims
    // samples.
    dec->pkt_timebase = time_base;
    int ret = avcodec_open2(dec, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            onFrame(frame, time_base);
            av_frame_unref(frame);
        }
    };
    // If the decoder did not open, reading and flushing are skipped, but the cleanup below still
    // runs.
    while (ret >= 0 && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index && pkt->size > 0 && avcodec_send_packet(dec, pkt) >= 0)
            drain();
        av_packet_unref(pkt);
    }
    if (ret >= 0) {
        // A null packet starts the flush; without it, frames the decoder still holds back would be
        // lost.
        avcodec_send_packet(dec, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return ret < 0 ? -1 : 0;
}

// Runs the decoder of the first stream of `type` over the whole file; the
// callback gets each frame with its stream's time base.
template <class OnFrame>
int DecodeStream(const std::string& path, AVMediaType type, OnFrame onFrame)
{
    return DecodeStreamTimed(path, type, [&](AVFrame* f, AVRational) { onFrame(f); });
}
} // namespace

int DecodePicturesRgb(const std::string& path, std::vector<std::vector<uint8_t>>* pictures,
                      int* width, int* height)
{
    SwsContext* sws = nullptr;
    int ret = DecodeStream(path, AVMEDIA_TYPE_VIDEO, [&](AVFrame* f) {
        *width = f->width;
        *height = f->height;
        // The context is reused while size and format stay the same and replaced when they change,
        // so the result must be stored back and is freed once at the end.
        sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                   f->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        // Rows are packed without padding: 160x120 gives a stride of 480 and 57600 bytes.
        std::vector<uint8_t> rgb(static_cast<size_t>(f->width) * f->height * 3);
        uint8_t* dst[4] = { rgb.data(), nullptr, nullptr, nullptr };
        int stride[4] = { f->width * 3, 0, 0, 0 };
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
        pictures->push_back(std::move(rgb));
    });
    sws_freeContext(sws);
    return ret;
}

int64_t DecodeAudioSamples(const std::string& path)
{
    int64_t samples = 0;
    if (DecodeStream(path, AVMEDIA_TYPE_AUDIO, [&](AVFrame* f) { samples += f->nb_samples; }) < 0)
        return -1;
    return samples;
}

int DecodeAudio(const std::string& path, DecodedAudio* out)
{
    out->left.clear();
    out->first = 0;
    bool first = true;
    return DecodeStreamTimed(path, AVMEDIA_TYPE_AUDIO, [&](AVFrame* f, AVRational tb) {
        if (first) {
            first = false;
            out->sample_rate = f->sample_rate;
            int64_t pts = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
            // Converts the stamp to a sample position: 500 in units of 1/1000 s at 44100 Hz
            // becomes 22050.
            out->first = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, tb, AVRational{ 1, f->sample_rate });
        }
        // Only the first plane is read, as floats, so this relies on a decoder that delivers
        // planar float.
        const float* left = reinterpret_cast<const float*>(f->extended_data[0]);
        out->left.insert(out->left.end(), left, left + f->nb_samples);
    });
}

int DecodePictureTimes(const std::string& path, std::vector<DecodedPicture>* out)
{
    out->clear();
    return DecodeStreamTimed(path, AVMEDIA_TYPE_VIDEO, [&](AVFrame* f, AVRational tb) {
        DecodedPicture p;
        int64_t pts = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
        p.seconds = pts * av_q2d(tb);
        // The luma plane's mean.
        double sum = 0;
        // Rows are linesize bytes apart, which may exceed the width; the padding stays out of the
        // mean.
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x)
                sum += f->data[0][static_cast<size_t>(y) * f->linesize[0] + x];
        p.brightness = sum / (static_cast<double>(f->width) * f->height);
        out->push_back(p);
    });
}
