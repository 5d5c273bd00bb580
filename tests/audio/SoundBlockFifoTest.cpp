/*
 * Checks a byte queue that takes sound in pieces of varying size and hands it back as fixed-size
 * blocks, each with a capture time in microseconds. Most tests create a queue, append pieces with
 * a measured time, drain after each piece and compare the collected bytes or stamps with values
 * worked out separately. Append returns the number of bytes it dropped, while Create and TakeBlock
 * return 0 on success and -1 otherwise. Create has to succeed before data can pass through, and
 * each test uses queues of its own.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "OS_Log.h"
#include "SoundBlockFifo.h"

namespace {
constexpr int kRate = 44100;
constexpr int kFrame = 4;
constexpr int kBlockFrames = 1152;
constexpr int kBlock = kBlockFrames * kFrame;
// One byte lasts about 5.67 us and a 4608-byte block about 26122.4 us. Both are doubles because
// neither is a whole number, and rounding early would add up over many blocks.
constexpr double kUsPerByte = 1e6 / (kRate * kFrame);
constexpr double kBlockUs = kBlockFrames * 1e6 / kRate;

// The value depends only on the absolute stream position, so pieces made separately join into one
// sequence. The multiple of 7 alone would repeat after 256 bytes; the division by 251 breaks that,
// so a shift by 256 bytes still shows up.
std::vector<uint8_t> Counter(int64_t from, int n)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = uint8_t((from + i) * 7 + (from + i) / 251);
    return v;
}

// Takes every full block; their bytes appended to `out`, their stamps to `stamps`.
void Drain(SoundBlockFifo& fifo, std::vector<uint8_t>& out, std::vector<int64_t>& stamps)
{
    std::vector<uint8_t> block(kBlock);
    int64_t us = 0;
    // Stops at the first refusal, which leaves a partial block queued for the next call. Both
    // vectors are appended to, so repeated calls build up one continuous stream.
    while (fifo.TakeBlock(block.data(), &us) == 0) {
        out.insert(out.end(), block.begin(), block.end());
        stamps.push_back(us);
    }
}
} // namespace

TEST(SoundBlockFifo, PiecesOfAnySizeComeOutAsExactBlocksInOrder)
{
    // Piece sizes of every kind: tiny, odd, around a block, several blocks.
    const std::vector<std::vector<int>> patterns = {
        {1, 3, 7, 4093, 1},
        {kBlock - 1, 1, kBlock + 1, kBlock - 1},
        {3 * kBlock + 5, 11, 2 * kBlock - 16},
        {kFrame * 100, kFrame * 441, kFrame * 1000},
    };
    for (const std::vector<int>& sizes : patterns) {
        SoundBlockFifo fifo;
        ASSERT_EQ(fifo.Create(kBlock, kFrame, kRate, 8 * kBlock), 0);
        EXPECT_EQ(fifo.Capacity(), 8 * kBlock);
        std::vector<uint8_t> in, out;
        std::vector<int64_t> stamps;
        for (int round = 0; round < 6; ++round) {
            for (int n : sizes) {
                const std::vector<uint8_t> piece = Counter(int64_t(in.size()), n);
                // Zero means nothing was dropped. Draining after each piece leaves less than one
                // block behind, so even the largest piece, 3 * kBlock + 5, fits in the eight
                // blocks.
                EXPECT_EQ(fifo.Append(piece.data(), n, 1000000 + int64_t(in.size() * kUsPerByte)), 0);
                in.insert(in.end(), piece.begin(), piece.end());
                Drain(fifo, out, stamps);
            }
        }
        // The division rounds down to whole blocks. The first pattern feeds 6 * 4105 = 24630
        // bytes, so 5 blocks (23040 bytes) come out and 1590 bytes stay. The second and third
        // patterns end exactly on a block boundary, so there the last TakeBlock meets an empty
        // queue.
        ASSERT_EQ(out.size(), in.size() / kBlock * kBlock);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
        std::vector<uint8_t> rest(kBlock);
        int64_t us;
        EXPECT_EQ(fifo.TakeBlock(rest.data(), &us), -1) << "a partial block must stay queued";
    }
}

TEST(SoundBlockFifo, HolesBecomeSilence)
{
    SoundBlockFifo fifo;
    ASSERT_EQ(fifo.Create(kBlock, kFrame, kRate, 4 * kBlock), 0);
    const std::vector<uint8_t> a(1000, 0x5a), b(2 * kBlock - 3000, 0xa5);
    fifo.Append(a.data(), int(a.size()), 0);
    // A null pointer with a length queues that many zero bytes. The first block then holds the end
    // of one piece, the whole hole and the start of the next piece.
    fifo.Append(nullptr, 2000, 0);
    fifo.Append(b.data(), int(b.size()), 0);
    std::vector<uint8_t> out;
    std::vector<int64_t> stamps;
    Drain(fifo, out, stamps);
    ASSERT_EQ(out.size(), size_t(2 * kBlock));
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t want = i < 1000 ? 0x5a : i < 3000 ? 0 : 0xa5;
        ASSERT_EQ(out[i], want) << "byte " << i;
    }
}

TEST(SoundBlockFifo, OverflowDropsTheNewestNeverWhatIsUnread)
{
    LogLines log;
    SoundBlockFifo fifo;
    // The requested capacity is rounded up to whole blocks, here from 13724 to 13824 bytes.
    ASSERT_EQ(fifo.Create(kBlock, kFrame, kRate, 3 * kBlock - 100), 0);
    ASSERT_EQ(fifo.Capacity(), 3 * kBlock);
    int64_t written = 0;
    std::vector<uint8_t> in;
    auto append = [&](int n) {
        const std::vector<uint8_t> piece = Counter(written, n);
        // Advances by the full piece even if part is dropped, so the bytes after a gap differ from
        // those lost. Only the accepted front part goes into `in`, which is the expected output.
        written += n;
        const int dropped = fifo.Append(piece.data(), n, 0);
        in.insert(in.end(), piece.begin(), piece.end() - dropped);
        return dropped;
    };
    // A reader that stalls: the first three blocks are kept whole.
    EXPECT_EQ(append(2 * kBlock), 0);
    EXPECT_EQ(append(kBlock + 10), 10);
    EXPECT_EQ(append(500), 500);
    EXPECT_EQ(append(kBlock), kBlock);
    // Three appends in a row lost data, yet only the first is logged: one overflow gives one line
    // until an append fits completely again.
    EXPECT_EQ(log.At(LOG_ERROR), std::vector<std::string>{"sound capture: queue full, dropping 10 bytes \n"});

    std::vector<uint8_t> out;
    std::vector<int64_t> stamps;
    std::vector<uint8_t> block(kBlock);
    int64_t us;
    ASSERT_EQ(fifo.TakeBlock(block.data(), &us), 0);
    out.insert(out.end(), block.begin(), block.end());
    // Room for one block again: the stream goes on after the gap, and a new
    // overflow is reported again.
    EXPECT_EQ(append(kBlock - 4), 0);
    // After kBlock - 4 bytes only 4 are free, so half of this piece is kept. That fills the block
    // and brings the accepted total to 4 * kBlock.
    EXPECT_EQ(append(8), 4);
    EXPECT_EQ(log.At(LOG_ERROR).size(), 2u);
    Drain(fifo, out, stamps);
    ASSERT_EQ(in.size(), size_t(4 * kBlock));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(out == in);
}

TEST(SoundBlockFifo, StampsAreTheCaptureMomentOfEachBlocksFirstFrame)
{
    SoundBlockFifo fifo;
    ASSERT_EQ(fifo.Create(kBlock, kFrame, kRate, 16 * kBlock), 0);
    // Pieces of 441 frames (10 ms) whose measured capture moments agree with
    // the sound's own clock: each block's stamp is exact.
    const int64_t t0 = 5000000;
    const int piece = 441 * kFrame;
    std::vector<uint8_t> out;
    std::vector<int64_t> stamps;
    for (int i = 0; i < 100; ++i) {
        fifo.Append(nullptr, piece, t0 + i * 10000);
        Drain(fifo, out, stamps);
    }
    // 100 pieces make 176400 bytes, which is 38 whole blocks. Blocks and pieces do not line up, so
    // most stamps have to be calculated from a position inside a piece.
    ASSERT_EQ(stamps.size(), size_t(100 * piece / kBlock));
    for (size_t k = 0; k < stamps.size(); ++k)
        EXPECT_NEAR(double(stamps[k]), t0 + k * kBlockUs, 1.0) << k;
}

TEST(SoundBlockFifo, StampsAdvanceByTheBlockLengthAndFollowTheMeasurementsGently)
{
    const int piece = 441 * kFrame; // 10 ms
    struct Case {
        const char* what;
        double ppm;      // the sound card's clock against the system's
        double jitterUs; // alternating error of the measurements
    };
    const Case cases[] = {
        {"jitter", 0, 3000},
        {"card 300 ppm fast", 300, 500},
        {"card 300 ppm slow", -300, 500},
    };
    for (const Case& c : cases) {
        SoundBlockFifo fifo;
        ASSERT_EQ(fifo.Create(kBlock, kFrame, kRate, 16 * kBlock), 0);
        std::vector<uint8_t> out;
        std::vector<int64_t> stamps;
        // At 300 ppm fast a piece takes about 9997 us. Over 6000 pieces that adds up to some 18
        // ms, far beyond the 750 us error allowed below, so stamps that merely counted bytes would
        // fail.
        const double pieceUs = 10000 / (1 + c.ppm * 1e-6); // system time per piece
        const int pieces = 60 * 100;                        // a minute of sound
        for (int i = 0; i < pieces; ++i) {
            const double jitter = (i % 2 ? 1 : -1) * c.jitterUs;
            fifo.Append(nullptr, piece, int64_t(1e6 + i * pieceUs + jitter));
            Drain(fifo, out, stamps);
        }
        ASSERT_GT(stamps.size(), 2000u);
        double worstStep = 0, worstError = 0;
        for (size_t k = 1; k < stamps.size(); ++k) {
            worstStep = std::max(worstStep, std::fabs(double(stamps[k] - stamps[k - 1]) - kBlockUs));
            // Where the block's first frame truly was captured.
            const double truth = 1e6 + double(k * kBlock) / piece * pieceUs;
            // The first measurement is already off by the jitter, so the error is judged only
            // after about 2.6 s of settling. The step limit applies from the start.
            if (k > 100)
                worstError = std::max(worstError, std::fabs(double(stamps[k]) - truth));
        }
        // With 3000 us of jitter, neighbouring measurements swing by 6000 us, but a step between
        // blocks may be off by less than 475 us.
        EXPECT_LT(worstStep, c.jitterUs / 8 + 100) << c.what;
        EXPECT_LT(worstError, c.jitterUs / 2 + 500) << c.what;
    }
}

TEST(SoundBlockFifo, AGapInTheMeasurementsIsTakenAtOnce)
{
    SoundBlockFifo fifo;
    ASSERT_EQ(fifo.Create(kBlock, kFrame, kRate, 16 * kBlock), 0);
    std::vector<uint8_t> out;
    std::vector<int64_t> stamps;
    fifo.Append(nullptr, 4 * kBlock, 1000000);
    Drain(fifo, out, stamps);
    // The next piece was captured 100 ms after the previous one ended (data
    // was lost before it reached the queue).
    const int64_t later = 1000000 + int64_t(4 * kBlockUs) + 100000;
    fifo.Append(nullptr, 2 * kBlock, later);
    Drain(fifo, out, stamps);
    ASSERT_EQ(stamps.size(), 6u);
    EXPECT_NEAR(double(stamps[3]), 1000000 + 3 * kBlockUs, 1.0);
    // Exact equality: the 100 ms jump must not be smoothed like the jitter in the previous test,
    // and the block before it keeps its old timing.
    EXPECT_EQ(stamps[4], later);
    EXPECT_NEAR(double(stamps[5]), later + kBlockUs, 1.0);

    // Clear starts afresh: old data and stamps are forgotten.
    fifo.Append(nullptr, kBlock / 2, 0);
    fifo.Clear();
    fifo.Append(nullptr, kBlock, 42);
    stamps.clear();
    Drain(fifo, out, stamps);
    EXPECT_EQ(stamps, std::vector<int64_t>{42});
}

TEST(SoundBlockFifo, BadSizesAreRefused)
{
    struct Case {
        int block, frame, rate, capacity;
    };
    // Block size zero, negative or not a multiple of the frame, then frame size zero, rate zero,
    // and a block of 2^30 bytes.
    const Case cases[] = {{0, 4, 44100, 100}, {-4, 4, 44100, 100}, {6, 4, 44100, 100}, {4, 0, 44100, 100},
                          {4, 4, 0, 100},     {1 << 30, 4, 44100, 1 << 30}};
    for (const Case& c : cases) {
        SoundBlockFifo fifo;
        EXPECT_EQ(fifo.Create(c.block, c.frame, c.rate, c.capacity), -1) << c.block << " " << c.frame;
        std::vector<uint8_t> block(16);
        int64_t us;
        // After a refused Create the queue stays harmless to call: Append reports no dropped
        // bytes, though nothing can be taken out afterwards.
        EXPECT_EQ(fifo.Append(block.data(), 16, 0), 0);
        EXPECT_EQ(fifo.TakeBlock(block.data(), &us), -1);
    }
}
