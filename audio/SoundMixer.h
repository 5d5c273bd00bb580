#pragma once

#include <cstdint>
#include <list>

#include "MMPacket.h"
#include "MediaFormat.h"

// Mixes the blocks of the two sound sources (1 stereo mix, 2 microphone) of a
// recording into one stream of blocks of interleaved stereo 16-bit samples.
// A source takes part from its first block after a reset.
//
// The first source in id order that takes part leads: each output block is
// one of its blocks, with its stamp. Every other source that takes part
// follows on the leader's time line by its own stamps: an output block gets
// the follower's samples of the moments it covers, added sample by sample and
// clamped. The two sources run on clocks of their own (two sound cards, or a
// server that started their streams apart), so a follower's samples are taken
// on without a break for as long as they lie within kSlackUs of their place
// (the mean of the distances measured at the last few blocks); past that, or
// at once past kJumpUs (a block of it that came late, a stall, stamps that
// jumped), it is moved to its place: the samples of moments already given out
// are dropped, or silence fills in before samples of moments still to come.
//
// A source that stops delivering holds the other back by at most kQueueCap
// blocks; past that it is mixed as silence. Blocks of a leader that come later
// for moments already given out as silence (their stamps follow on from its
// last block instead of leaving the silenced moments out) are dropped, so
// that it keeps its place instead of trailing by a block for every time it
// was late; a follower's late samples are dropped by their stamps.
class SoundMixer {
public:
    static constexpr int kSources = 3;  // index 0 unused
    static constexpr int kQueueCap = 4; // blocks a source may wait for another
    static constexpr int kMaxFrames = 1 << 20;
    static constexpr int kSampleRate = MediaFormat::kAudioRate; // of the blocks, for their length in time
    // A follower is moved to its place when the mean distance from it over
    // the last kSlackBlocks blocks is past kSlackUs, and at once when one
    // block's is past kJumpUs. A microphone's stamps may wander by several
    // milliseconds against the stereo mix's over seconds (each move is a
    // small skip in its sound), while sound within 10 ms of the picture is
    // in time for any viewer.
    static constexpr int64_t kSlackUs = 10000;
    static constexpr int kSlackBlocks = 16;
    static constexpr int64_t kJumpUs = 20000;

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
    // `pts` is the capture moment of its first frame in microseconds, and
    // mixes when it can. 1 when `out` (frames × 2 samples) received a block
    // and `outCaptureUs` its capture moment (that of the leader's block, or of
    // the first sample mixed when the leader was silent), 0 while waiting for
    // another source, -1 after an error line for an unknown source or a block
    // of the wrong size (it is dropped).
    int Mix(int id, MMPacket& block, int16_t* out, int64_t* outCaptureUs);
    // Every source stops taking part; queued blocks are released.
    void Reset();

    // Blocks of source `id` waiting to be mixed, a block partly mixed counting
    // as one (0 for an unknown source).
    int Queued(int id) const;

private:
    struct Slot {
        bool active = false;
        std::list<MMPacket> queue;
        int used = 0;     // frames of the front block already mixed (a follower's)
        int64_t owed = 0; // blocks mixed as silence in its place, not yet come (a leader's)
        bool heard = false;
        int64_t lastPts = 0; // the stamp of its last block
        // A follower's distance from its place (µs, later positive) at the
        // blocks since it was last moved, newest last.
        int64_t distances[kSlackBlocks] = {};
        int measured = 0;
        // A follower's place in the next output block is settled: its frames
        // go in after `silence` frames of silence.
        bool placed = false;
        int silence = 0;
    };

    // The first source taking part, or 0.
    int Leader() const;
    // Frames a source holds that are not mixed yet.
    int64_t Held(const Slot& s) const;
    // The moment of a follower's next frame (it holds one).
    int64_t NextUs(const Slot& s) const;
    // Drops up to `count` of a source's unmixed frames; the frames dropped.
    int64_t DropFrames(Slot& s, int64_t count);
    // Adds up to `count` of a source's frames into `out`; the frames added.
    int AddFrames(Slot& s, int16_t* out, int count);
    // Settles where a follower's frames go in the next output block, stamped
    // `atUs`, once it holds a frame: moved to its place when it lies too far
    // from it (frames of moments gone are dropped; silence is put in before
    // frames of moments to come).
    void Place(Slot& s, int64_t atUs);
    void MixOut(int16_t* out, int64_t* outCaptureUs);

    Slot sourceSlots[kSources];
    int frames = 0;
};
