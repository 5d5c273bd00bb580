#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "OS_Mutex.h"
#include "OS_Semaphore.h"

// The queue between a sound stream and its capture thread. The stream appends
// pieces of any size, each with the moment its first byte was captured; the
// thread takes exact blocks, strictly in order, each stamped with the moment
// its first frame was captured. Unread data is never overwritten: what does not
// fit is dropped, with an error line once per overflow.
//
// Stamps: a block's measured stamp comes from the latest piece that starts at
// or before it, advanced by the frames between them. Consecutive blocks then
// advance by exactly one block length, pulled a sixteenth of the way toward the
// measurement each block (so the jitter of the measurements is smoothed and the
// drift between the sound card's and the system's clocks is followed); when the
// two disagree by more than kResyncUs (dropped data, a stall, a restarted
// stream, the server correcting the latency it reports) the measurement is
// taken as it is, though never earlier than the previous block's stamp.
//
// Thread-safe; its lock is taken before the log's.
class SoundBlockFifo {
public:
    static constexpr int64_t kResyncUs = 20000;

    SoundBlockFifo() = default;
    SoundBlockFifo(const SoundBlockFifo&) = delete;
    SoundBlockFifo& operator=(const SoundBlockFifo&) = delete;

    // `capacityBytes` is rounded up to whole blocks, at least two. 0, or -1
    // for sizes that are not positive or too large, or when the lock or the
    // semaphore cannot be made.
    int Create(int blockBytes, int frameBytes, int sampleRate, int capacityBytes);
    int Capacity() const { return int(m_data.size()); }

    // Appends `bytes` bytes of `data` (null: that much silence) whose first
    // byte was captured at `capturedUs` (monotonic clock). Returns the bytes
    // dropped for lack of room. Wakes the waiting thread when a block is ready.
    int Append(const void* data, int bytes, int64_t capturedUs);
    // Copies the oldest full block to `block` (blockBytes long) and gives its
    // stamp. 0, or -1 when no full block is queued.
    int TakeBlock(void* block, int64_t* captureUs);
    // Empties the queue and forgets the stamps' history.
    void Clear();

    // Blocks until a block may be ready or Wake() was called.
    void Wait();
    // The same, for at most `milliseconds`: 0 when woken, -1 on time-out.
    int WaitMs(unsigned milliseconds);
    void Wake();

private:
    struct Anchor {
        int64_t position; // stream byte position of a piece's first byte
        int64_t capturedUs;
    };
    static constexpr size_t kMaxAnchors = 256;

    mutable OS_Mutex m_lock;
    OS_Semaphore m_ready;
    std::vector<uint8_t> m_data;
    int m_blockBytes = 0;
    int m_frameBytes = 0;
    int m_sampleRate = 0;
    // Positions count the bytes accepted since creation or Clear().
    int64_t m_readPos = 0;
    int64_t m_writePos = 0;
    std::vector<Anchor> m_anchors; // oldest first
    bool m_overflowing = false;
    bool m_haveStamp = false;
    double m_lastStampUs = 0;
};
