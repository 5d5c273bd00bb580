#pragma once

#include <cstdint>

#include "MediaFormat.h"

struct AVFrame;
struct SwrContext;

// Turns chunks of 1152 interleaved signed 16-bit stereo sample frames at
// 44100 Hz into planar float samples on the recording's time line.
//
// Each chunk carries the stamp of its first sample (a sample index at 44100 Hz
// on the recording's stopwatch). The sound card's clock drifts against that
// stopwatch, so the converter keeps a running account of where its output
// stands and stretches or squeezes the sound slightly toward the stamps. An
// error past kHardErrorSamples is not stretched away: the output's stamp jumps
// instead, and the writer fills the gap with silence or drops the overlap.
// The output of one chunk is about 1152 samples, a few more or fewer while
// the converter corrects; its stamp is the time of its first sample, and the
// stamps of consecutive frames follow each other exactly unless they jump.
class AudioConverter {
public:
    static constexpr int kSampleCount = MediaFormat::kAudioBlockFrames;
    static constexpr int kSampleRate = MediaFormat::kAudioRate;
    static constexpr int kChannels = MediaFormat::kAudioChannels;
    static constexpr int kChunkBytes = MediaFormat::kAudioBlockBytes;
    // Errors up to this are corrected by stretching: about 100 ms.
    static constexpr int kHardErrorSamples = kSampleRate / 10;
    // The strongest stretch, in parts per million, and the time over which
    // an error is worked off.
    static constexpr int kMaxCorrectionPpm = 500;
    static constexpr int kCorrectionSamples = 10 * kSampleRate;
    // Stamps further than this from the output are not followed: they are
    // taken as a new origin of the stamps.
    static constexpr int64_t kMaxJumpSamples = int64_t{ 3600 } * kSampleRate;

    AudioConverter() = default;
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    // 0, or -1 when the resampler or a buffer cannot be made.
    int Init();
    // Converts one chunk stamped with pts. A chunk shorter than 1152 frames is
    // completed with silence; bytes past 1152 frames are not used. The frame
    // stays valid until the next Convert, Flush or Close; null before Init or
    // on failure.
    AVFrame* Convert(const uint8_t* data, int size, int64_t pts);
    // The samples the resampler still holds, at the end of a recording; null
    // when there are none.
    AVFrame* Flush();
    void Close();

    // The stretch currently applied, in samples per kCorrectionSamples.
    int Compensation() const { return m_compensation; }

private:
    int PrepareFrame(int capacity);
    void Follow(int64_t pts);
    AVFrame* Output(const uint8_t** in, int count);

    SwrContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    uint8_t* m_padded = nullptr; // a short chunk followed by silence
    int m_sampleCount = 0;
    bool m_started = false;
    int64_t m_origin = 0;      // the output's stamp minus the samples put out so far
    int64_t m_output = 0;      // samples put out since Init
    int64_t m_stampOffset = 0; // subtracted from every stamp after a jump too far
    int m_compensation = 0;
    bool m_stretching = false; // the resampling stage is set up
};
