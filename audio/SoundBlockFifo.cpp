/*
 * Sound passes through a byte ring from the stream's Append calls to the capture thread's
 * TakeBlock calls. The read and write positions only grow between clears and are reduced modulo
 * the buffer size just for indexing, so their difference is the count of unread bytes. Anchors tie
 * write positions to capture times, and TakeBlock turns them into smoothed stamps. Create has to
 * succeed before the queue is used. A wake-up is only a hint, since Wake posts too, so the woken
 * thread must check what TakeBlock returns.
 */
#include "SoundBlockFifo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "OS_Log.h"

namespace {
constexpr int kMaxCapacity = 64 << 20;
}

int SoundBlockFifo::Create(int blockBytes, int frameBytes, int sampleRate, int capacityBytes)
{
    if (blockBytes <= 0 || frameBytes <= 0 || sampleRate <= 0 || blockBytes % frameBytes != 0 ||
        blockBytes > kMaxCapacity / 2 || capacityBytes > kMaxCapacity)
        return -1;
    // Rounds up: 5000 bytes with 1920-byte blocks gives 6919 / 1920 = 3 blocks. The limits checked
    // above keep the sum within int.
    int blocks = capacityBytes > 0 ? (capacityBytes + blockBytes - 1) / blockBytes : 0;
    if (blocks < 2)
        blocks = 2;
    // Rounding up can pass the maximum. As a block is at most half of it, two blocks still fit
    // after this cut.
    if (blocks > kMaxCapacity / blockBytes)
        blocks = kMaxCapacity / blockBytes;
    if (m_lock.Create() != 0 || m_ready.Create(0) != 0)
        return -1;
    m_data.assign(size_t(blocks) * size_t(blockBytes), 0);
    m_blockBytes = blockBytes;
    m_frameBytes = frameBytes;
    m_sampleRate = sampleRate;
    m_anchors.reserve(kMaxAnchors);
    Clear();
    return 0;
}

int SoundBlockFifo::Append(const void* data, int bytes, int64_t capturedUs)
{
    if (bytes <= 0 || m_data.empty())
        return 0;
    bool ready = false;
    int dropped = 0;
    {
        OS_MutexLock guard(m_lock);
        const int64_t capacity = int64_t(m_data.size());
        const int64_t room = capacity - (m_writePos - m_readPos);
        const int accepted = int(bytes < room ? bytes : room);
        dropped = bytes - accepted;
        if (accepted > 0) {
            // With the list full the piece gets no anchor, and its blocks are timed by
            // extrapolating from the last anchor kept.
            if (m_anchors.size() < kMaxAnchors)
                m_anchors.push_back({m_writePos, capturedUs});
            const uint8_t* src = static_cast<const uint8_t*>(data);
            int done = 0;
            while (done < accepted) {
                const size_t at = size_t(m_writePos % capacity);
                // A piece that reaches the end of the ring is split, and the rest continues at
                // index 0.
                const int chunk = int(std::min<int64_t>(accepted - done, capacity - int64_t(at)));
                if (src)
                    memcpy(&m_data[at], src + done, size_t(chunk));
                else
                    memset(&m_data[at], 0, size_t(chunk));
                done += chunk;
                m_writePos += chunk;
            }
        }
        if (dropped > 0 && !m_overflowing)
            LogError(&g_log, "sound capture: queue full, dropping %d bytes \n", dropped);
        m_overflowing = dropped > 0;
        ready = m_writePos - m_readPos >= m_blockBytes;
    }
    // One post may stand for several ready blocks, so the consumer should take blocks until
    // TakeBlock returns -1.
    if (ready)
        m_ready.Post();
    return dropped;
}

int SoundBlockFifo::TakeBlock(void* block, int64_t* captureUs)
{
    OS_MutexLock guard(m_lock);
    if (m_data.empty() || m_writePos - m_readPos < m_blockBytes)
        return -1;
    // The anchor that measures this block: the latest one at or before it.
    size_t first = 0;
    while (first + 1 < m_anchors.size() && m_anchors[first + 1].position <= m_readPos)
        ++first;
    // The chosen anchor stays, because the next block may begin in the same piece.
    m_anchors.erase(m_anchors.begin(), m_anchors.begin() + std::ptrdiff_t(first));
    const Anchor& a = m_anchors.front(); // appended data always has an anchor at or before it
    const double usPerByte = 1e6 / (double(m_sampleRate) * m_frameBytes);
    const double measured = double(a.capturedUs) + double(m_readPos - a.position) * usPerByte;
    double stamp = measured;
    if (m_haveStamp) {
        // With a last stamp of 100000, 10000 µs blocks and a measurement of 111600, the error is
        // 1600 and the stamp becomes 110100.
        const double expected = m_lastStampUs + double(m_blockBytes) * usPerByte;
        const double error = measured - expected;
        if (std::fabs(error) <= double(kResyncUs))
            stamp = expected + error / 16;
        // Stamps only ever move forward.
        if (stamp <= m_lastStampUs)
            stamp = m_lastStampUs + 1;
    }
    m_haveStamp = true;
    // Kept unrounded, so that fractions of a microsecond do not add up over many blocks.
    m_lastStampUs = stamp;

    const int64_t capacity = int64_t(m_data.size());
    uint8_t* dst = static_cast<uint8_t*>(block);
    int done = 0;
    while (done < m_blockBytes) {
        const size_t at = size_t(m_readPos % capacity);
        const int chunk = int(std::min<int64_t>(m_blockBytes - done, capacity - int64_t(at)));
        memcpy(dst + done, &m_data[at], size_t(chunk));
        done += chunk;
        m_readPos += chunk;
    }
    *captureUs = int64_t(std::llround(stamp));
    return 0;
}

void SoundBlockFifo::Clear()
{
    OS_MutexLock guard(m_lock);
    m_readPos = 0;
    m_writePos = 0;
    // Anchors hold absolute positions, so they must go whenever the positions restart at 0.
    m_anchors.clear();
    m_overflowing = false;
    m_haveStamp = false;
    m_lastStampUs = 0;
}

void SoundBlockFifo::Wait()
{
    m_ready.Wait();
}

int SoundBlockFifo::WaitMs(unsigned milliseconds)
{
    return m_ready.TimedWait(milliseconds);
}

void SoundBlockFifo::Wake()
{
    m_ready.Post();
}
