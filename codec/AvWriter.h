#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "OS_Mutex.h"

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVOutputFormat;
struct AVPacket;
struct AVStream;

// Owns one output file: the container chosen from the file name, a video
// stream 0 and an audio stream 1 with their encoders, the header, the packets
// and the trailer.
class AvWriter {
public:
    AvWriter() = default;
    ~AvWriter();
    AvWriter(const AvWriter&) = delete;
    AvWriter& operator=(const AvWriter&) = delete;

    // Creates the file with its streams and writes the header. 0 on success,
    // -1 on failure; nothing is ever written after a failure.
    int Open(const char* file_name, int width, int height, int fps);
    // Adds a stream for the encoder of `codec_id` to `context`, makes and sets
    // up its encoder context. Null when there is no such encoder or no stream.
    AVStream* AddStream(AVFormatContext* context, const AVCodec** codec,
                        AVCodecContext** encoder, AVCodecID codec_id);
    // 1 when a packet was written, 0 when the encoder gave none, -1 when the
    // picture could not be encoded (or did not come after the last one).
    int WriteVideo(AVFrame* picture);
    // 1 when a packet was written, 0 when the encoder gave none, -1 on failure.
    int WriteAudio(AVFrame* frame);
    // Drains both encoders, writes the trailer and frees everything.
    void Close();

    bool IsOpen() const { return m_headerWritten; }
    // Video packets the file accepted since Open.
    int VideoPacketsWritten() const { return m_videoPackets; }

private:
    int OpenEncoder(AVStream* stream, AVCodecContext* encoder, const AVCodec* codec);
    // Takes every packet the encoder has ready; the write count, or -1 on failure.
    int ReceiveVideo();
    int ReceiveAudio(int64_t frame_pts);
    int WritePacket();

    const AVOutputFormat* m_outputFormat = nullptr;
    AVFormatContext* m_context = nullptr;
    AVStream* m_videoStream = nullptr;
    AVStream* m_audioStream = nullptr;
    const AVCodec* m_videoCodec = nullptr;
    const AVCodec* m_audioCodec = nullptr;
    AVCodecContext* m_videoEncoder = nullptr;
    AVCodecContext* m_audioEncoder = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_fps = 0;
    int64_t m_audioPts = 0;
    OS_Mutex m_lock;

    AVPacket* m_packet = nullptr;
    bool m_fileOpen = false;
    bool m_headerWritten = false;
    bool m_anyVideo = false;
    int64_t m_lastVideoPts = 0;
    int m_videoPackets = 0;
};
