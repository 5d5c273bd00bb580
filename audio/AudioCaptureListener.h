#pragma once

#include <cstdint>

// Receiver of the mixed sound of a recording (a recorder window).
class AudioCaptureListener {
public:
    // One mixed block: `frames` (1152) frames of interleaved stereo signed
    // 16-bit PCM at 44100 Hz, valid only during the call. `captureUs` is the
    // moment its first frame was captured, on the monotonic clock
    // (OS_MonotonicUs). Called on a capture thread, never on two at once.
    // Returns 0.
    virtual int OnAudioSamples(const void* samples, int frames, int64_t captureUs) = 0;

protected:
    ~AudioCaptureListener() = default;
};
