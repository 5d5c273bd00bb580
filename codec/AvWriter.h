#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "OS_Mutex.h"

class RecordingFile;
struct AVAudioFifo;
struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVOutputFormat;
struct AVPacket;
struct AVStream;

// Owns one output file: the container chosen from the file name, a video
// stream 0 and an audio stream 1 with their encoders, the header, the packets
// and the trailer.
//
// The file is always a new one (see RecordingFile): a name that is taken,
// also by a symbolic link, is refused and nothing is overwritten. It is
// locked while it is written. Disk space for its end (the index and the
// sizes in the header) is kept reserved as it grows: when the disk is full or
// the file would pass the process's file-size limit, the writer takes no
// more packets and the file still ends properly at Close, playable to its
// last packet.
//
// Sound is laid on the file's time line sample by sample: every frame given to
// WriteAudio goes at its stamp (a sample index at 44100 Hz on the recording's
// time line, as for the pictures). A gap before a frame is filled with
// silence, samples stamped before the end of what is already laid are
// dropped, and the track is cut into frames of the encoder's size. The track
// starts at time 0 and allows for the encoder's start-up delay, which an AVI
// file cannot express: the first sample stamped t decodes at t.
class AvWriter {
public:
    AvWriter();
    ~AvWriter();
    AvWriter(const AvWriter&) = delete;
    AvWriter& operator=(const AvWriter&) = delete;

    // Creates the file with its streams and writes the header. 0 on success,
    // -1 on failure; nothing is ever written after a failure, and a file the
    // writer created is removed again.
    int Open(const char* file_name, int width, int height, int fps);
    // 1 when a packet was written, 0 when the encoder gave none, -1 when the
    // picture could not be encoded (or did not come after the last one).
    int WriteVideo(AVFrame* picture);
    // Lays planar float stereo samples at 44100 Hz at their stamp. 1 when a
    // packet was written, 0 when the encoder gave none, -1 on failure (a
    // frame of another layout, or an encoder error).
    int WriteAudio(AVFrame* frame);
    // Drains both encoders, writes the trailer and frees everything.
    void Close();
    // Looks whether the file still has its name; one that lost it (its
    // folder was deleted) gets it back with everything written so far, its
    // folder made again. When that cannot be done the file is lost:
    // WriteError() and FileLost() say so. Call between writes.
    void CheckFile();

    bool IsOpen() const { return m_headerWritten; }
    // The last Open failed because the name is taken.
    bool NameTaken() const { return m_nameTaken; }
    // The file takes no more data (disk full, file-size limit, I/O error, the
    // file lost): the error (an AVERROR), or 0 while every write went
    // through. Once failed, nothing more is written; Close still ends what it
    // can, and a file stopped by a full disk or the size limit completely.
    int WriteError() const { return m_writeError; }
    // The file lost its name during the recording and could not get it back:
    // what was written is gone.
    bool FileLost() const { return m_fileLost; }
    // Video packets the file accepted since Open.
    int VideoPacketsWritten() const { return m_videoPackets; }

private:
    // One stream of the file with its encoder.
    struct OutputStream {
        AVStream* stream = nullptr;
        const AVCodec* codec = nullptr;
        AVCodecContext* encoder = nullptr;
        int64_t packets = 0; // packets the encoder gave since Open
        int64_t entries = 0; // entries of the file's index, with the empty ones for skipped pictures
    };

    // Adds a stream for the encoder of `codec_id` and sets up its encoder
    // context. -1 when there is no such encoder or no stream.
    int AddStream(OutputStream& os, AVCodecID codec_id);
    int OpenEncoder(OutputStream& os);
    // Takes every packet the encoder has ready and writes it; the number of
    // packets, or -1 when the encoder failed.
    int Drain(OutputStream& os);
    int PrepareAudio();
    int PlaceAudio(AVFrame* frame);
    int QueueSilence(int64_t count);
    int EncodeQueued(bool all);
    // Writes m_packet and hands what the muxer wrote to the system at once,
    // so that a recording cut off by a kill keeps every packet written.
    int WritePacket(OutputStream& os);
    // Counts m_packet into the file's end and reserves room for it and for
    // the end of the file; -1 (the writing stops) when there is none.
    int MakeRoom(OutputStream& os);
    // Bytes the end of the file takes after the packets: indexes and chunk
    // headers of the packets written so far, with a margin.
    int64_t EndBytes() const;
    int Begin(const char* file_name);
    // Frees everything; the file is closed and kept, or else removed.
    void Release(bool keep);

    const AVOutputFormat* m_outputFormat = nullptr;
    AVFormatContext* m_context = nullptr;
    OutputStream m_video;
    OutputStream m_audio;
    int m_width = 0;
    int m_height = 0;
    int m_fps = 0;
    OS_Mutex m_lock;

    AVAudioFifo* m_audioFifo = nullptr; // laid samples not yet encoded
    AVFrame* m_audioFrame = nullptr;    // one encoder frame
    int m_audioFrameSize = 0;
    int64_t m_audioLaid = 0;     // the time line's end of the laid samples
    int64_t m_audioEncoded = 0;  // samples given to the encoder
    int64_t m_lastFramePts = 0;  // stamp of the last frame given to WriteAudio

    AVPacket* m_packet = nullptr;
    std::unique_ptr<RecordingFile> m_file;
    AVIOContext* m_io = nullptr;
    // Where the file ends once every packet given to the muxer is written.
    int64_t m_dataEnd = 0;
    bool m_nameTaken = false;
    // The writing stopped for want of room before anything was refused: the
    // file still ends properly.
    bool m_stoppedInTime = false;
    std::atomic<bool> m_fileLost{ false };
    bool m_headerWritten = false;
    bool m_anyVideo = false;
    int64_t m_lastVideoPts = 0;
    int m_videoPackets = 0;
    std::atomic<int> m_writeError{ 0 };
};
