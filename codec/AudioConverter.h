#pragma once

#include <cstdint>

struct AVFrame;
struct SwrContext;

// Turns one chunk of 1152 interleaved signed 16-bit stereo sample frames at
// 44100 Hz into one encoder frame of planar float samples.
class AudioConverter {
public:
    static constexpr int kSampleCount = 1152;
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kChunkBytes = kSampleCount * kChannels * 2;

    AudioConverter() = default;
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    // 0, or -1 when the resampler or a buffer cannot be made.
    int Init();
    // Converts one chunk stamped with pts. A chunk shorter than 1152 frames is
    // completed with silence; bytes past 1152 frames are not used. The frame
    // stays valid until the next Convert or Close; null before Init.
    AVFrame* Convert(const uint8_t* data, int size, int64_t pts);
    void Close();

private:
    int PrepareFrame();

    SwrContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    uint8_t* m_padded = nullptr; // a short chunk followed by silence
    int m_sampleCount = 0;
};
