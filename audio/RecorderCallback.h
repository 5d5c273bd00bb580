#pragma once

#include <cstdint>

// Receiver of the blocks of a Recorder.
class RecorderCallback {
public:
    // Called on the recorder's thread for every block, in capture order.
    // `id` is the source given to Recorder::Open; `captureUs` is the moment the
    // block's first frame was captured, on the monotonic clock (OS_MonotonicUs);
    // `data` holds `bytes` bytes (exactly one block) of interleaved stereo
    // signed 16-bit PCM at the recorder's rate, valid only during the call.
    virtual void OnRecorderData(int id, int64_t captureUs, const void* data, int bytes) = 0;
    // Called once on the recorder's thread when the sound server stopped
    // delivering (it died or dropped the device): from then on the blocks
    // are silence at the pace of the clock.
    virtual void OnRecorderLost(int id) { (void)id; }

protected:
    ~RecorderCallback() = default;
};
