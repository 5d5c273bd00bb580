#pragma once

#include <cstdint>

#include "MediaFormat.h"

struct SwrContext;

// Converts the microphone's interleaved stereo 16-bit samples to 44100 Hz
// when it is captured at another rate (11025 Hz unless Init is told
// otherwise). Every output buffer comes back fully defined: what the
// converter has not produced yet (its start-up delay, at the front of the
// first block) is silence, and so is the whole block after an error.
class SoundResampler {
public:
    static constexpr int kInRate = MediaFormat::kNarrowMicRate;
    static constexpr int kOutRate = MediaFormat::kAudioRate;
    // The input rates Init takes.
    static constexpr int kMinInRate = 1000;
    static constexpr int kMaxInRate = 384000;

    SoundResampler() = default;
    ~SoundResampler();
    SoundResampler(const SoundResampler&) = delete;
    SoundResampler& operator=(const SoundResampler&) = delete;

    // A fresh converter from `inRate` Hz, with nothing held back from
    // earlier input. 0, or -1 after an error line (also for a rate outside
    // kMinInRate … kMaxInRate; Resample then delivers silence).
    int Init(int inRate = kInRate);
    int InRate() const { return m_inRate; }
    // Converts `inFrames` frames of `in` into `out`, which receives exactly
    // `outFrames` frames; when the converter produced fewer, the produced
    // ones come last and silence fills the front. The count produced, or -1
    // (with `out` silent when there is one) for bad arguments or a failed
    // conversion.
    int Resample(const void* in, int inFrames, void* out, int outFrames);
    // How far the sound at the start of the latest output block lies before
    // the start of the input block it was made with, in microseconds.
    int64_t DelayUs() const { return m_delayUs; }

private:
    void Free();

    SwrContext* m_context = nullptr;
    int m_inRate = kInRate;
    int64_t m_delayUs = 0;
};
