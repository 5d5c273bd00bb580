#pragma once

#include <cstdint>
#include <list>

#include "MMPacket.h"
#include "MediaFormat.h"

// Mixes the blocks of the two sound sources (1 stereo mix, 2 microphone) of a
// recording into one stream of blocks of interleaved stereo 16-bit samples.
// A source takes part from its first block after a reset; each output block
// is one block of every taking part source, added sample by sample and
// clamped. A source that stops delivering holds the other back by at most
// kQueueCap blocks; past that it is mixed as silence. Blocks of it that come
// later for moments already given out as silence (their stamps follow on from
// its last block instead of leaving the silenced moments out) are dropped, so
// that the source keeps its place beside the other instead of trailing it by
// a block for every time it was late.
class SoundMixer {
public:
    static constexpr int kSources = 3;  // index 0 unused
    static constexpr int kQueueCap = 4; // blocks a source may wait for another
    static constexpr int kMaxFrames = 1 << 20;
    static constexpr int kSampleRate = MediaFormat::kAudioRate; // of the blocks, for their length in time

    SoundMixer() = default;
    ~SoundMixer();
    SoundMixer(const SoundMixer&) = delete;
    SoundMixer& operator=(const SoundMixer&) = delete;

    // Frames per block (1 … kMaxFrames); empties every queue. 0, or -1 (no
    // block is then accepted) for another count.
    int Init(int frames);
    // Source `id` (1 or 2) takes part from now on.
    void MarkActive(int id);
    // Takes over `block` (the caller's record owns nothing afterwards), whose
    // `pts` is the capture moment of its first frame, and mixes when it can.
    // 1 when `out` (frames × 2 samples) received a block and `outCaptureUs`
    // its capture moment (that of the first source in id order that took
    // part), 0 while waiting for another source, -1 after an error line for
    // an unknown source or a block of the wrong size (it is dropped).
    int Mix(int id, MMPacket& block, int16_t* out, int64_t* outCaptureUs);
    // Every source stops taking part; queued blocks are released.
    void Reset();

    // Blocks of source `id` waiting to be mixed (0 for an unknown source).
    int Queued(int id) const;

private:
    struct Slot {
        bool active = false;
        std::list<MMPacket> queue;
        int64_t owed = 0; // blocks mixed as silence in its place, not yet come
        bool heard = false;
        int64_t lastPts = 0; // the stamp of its last block
    };

    void MixOut(int16_t* out, int64_t* outCaptureUs);

    Slot sourceSlots[kSources];
    int frames = 0;
};
