// The sound mixer: clamped sums, a lone source passing unchanged, sources
// waiting for each other, the second source laid on the first one's time line
// by its stamps, the queue cap for a source that stalls, reset, and blocks it
// must refuse.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "SoundMixer.h"

namespace {

constexpr int kFrames = 1152;
constexpr int kSamples = kFrames * 2;
constexpr int64_t kBlockUs = int64_t{ kFrames } * 1000000 / SoundMixer::kSampleRate;

// The capture moment of the `i`th block of a source, in microseconds.
int64_t At(int i)
{
    return 1000000 + i * kBlockUs;
}

// A heap record of one block whose every sample is `value`, stamped `pts`.
MMPacket Block(int16_t value, int64_t pts, int frames = kFrames)
{
    std::vector<int16_t> samples(size_t(frames) * 2, value);
    MMPacket p;
    p.CopyFrom(reinterpret_cast<const uint8_t*>(samples.data()), int32_t(samples.size() * 2), pts);
    return p;
}

// A block whose samples count up from `start`, so that each block is recognisable.
MMPacket Ramp(int start, int64_t pts)
{
    std::vector<int16_t> samples(kSamples);
    for (int j = 0; j < kSamples; j++)
        samples[j] = int16_t((start + j) % 30000 - 15000);
    MMPacket p;
    p.CopyFrom(reinterpret_cast<const uint8_t*>(samples.data()), int32_t(samples.size() * 2), pts);
    return p;
}

bool SameAs(const std::vector<int16_t>& out, int start)
{
    for (int j = 0; j < kSamples; j++)
        if (out[j] != int16_t((start + j) % 30000 - 15000))
            return false;
    return true;
}

bool AllEqual(const std::vector<int16_t>& out, int16_t value)
{
    for (int16_t s : out)
        if (s != value)
            return false;
    return true;
}

class Mixer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, mixer.Init(kFrames)); }

    int Mix(int id, MMPacket block)
    {
        stamp = -1;
        const int r = mixer.Mix(id, block, out.data(), &stamp);
        EXPECT_FALSE(block.owned); // the mixer took it over
        return r;
    }

    SoundMixer mixer;
    std::vector<int16_t> out = std::vector<int16_t>(kSamples, 0x5555);
    int64_t stamp = -1;
};

struct SumCase {
    int16_t a, b, sum;
};

TEST_F(Mixer, AddsBothSourcesAndClamps)
{
    const SumCase cases[] = {
        {16384, 16384, 32767}, {-16384, -16384, -32768}, {16384, -16384, 0},   {-1, -1, -2},
        {1000, -3000, -2000},  {32767, 32767, 32767},    {-32768, -32768, -32768}, {-32768, 32767, -1},
        {12345, -12345, 0},    {30000, 2767, 32767},     {30000, 2768, 32767},  {0, -32768, -32768},
    };
    mixer.MarkActive(1);
    mixer.MarkActive(2);
    for (const SumCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
        EXPECT_EQ(0, Mix(1, Block(c.a, 100)));
        EXPECT_EQ(1, Mix(2, Block(c.b, 200)));
        EXPECT_TRUE(AllEqual(out, c.sum)) << out[0];
        EXPECT_EQ(100, stamp); // the stereo mix's moment, first in id order
    }
}

TEST_F(Mixer, ALoneSourcePassesUnchanged)
{
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        mixer.Reset();
        mixer.MarkActive(id);
        for (int i = 0; i < 6; i++) {
            ASSERT_EQ(1, Mix(id, Ramp(i * 7, 1000 + i)));
            EXPECT_TRUE(SameAs(out, i * 7));
            EXPECT_EQ(1000 + i, stamp);
        }
        EXPECT_EQ(0, mixer.Queued(id));
    }
}

TEST_F(Mixer, FirstSourceAloneUntilTheOtherArrivesThenPairs)
{
    mixer.MarkActive(1);
    ASSERT_EQ(1, Mix(1, Block(300, 10)));
    EXPECT_TRUE(AllEqual(out, 300));
    EXPECT_EQ(10, stamp);
    // The microphone joins: from now on each output is one block of each,
    // the earlier of the two waiting for the other.
    mixer.MarkActive(2);
    EXPECT_EQ(0, Mix(2, Block(5, 21)));
    EXPECT_EQ(1, Mix(1, Block(400, 30)));
    EXPECT_TRUE(AllEqual(out, 405));
    EXPECT_EQ(30, stamp);
    EXPECT_EQ(0, Mix(1, Block(500, 40)));
    EXPECT_EQ(0, Mix(1, Block(600, 50)));
    EXPECT_EQ(1, Mix(2, Block(6, 41)));
    EXPECT_TRUE(AllEqual(out, 506));
    EXPECT_EQ(40, stamp);
    EXPECT_EQ(1, Mix(2, Block(7, 51)));
    EXPECT_TRUE(AllEqual(out, 607));
    EXPECT_EQ(0, mixer.Queued(1));
    EXPECT_EQ(0, mixer.Queued(2));
}

TEST_F(Mixer, AStalledSourceIsMixedAsSilencePastTheCap)
{
    mixer.MarkActive(1);
    mixer.MarkActive(2);
    ASSERT_EQ(0, Mix(1, Ramp(0, At(0))));
    ASSERT_EQ(1, Mix(2, Block(2, At(0) + 1)));
    // The stereo mix stops; the microphone waits for it at most kQueueCap blocks.
    for (int i = 1; i <= SoundMixer::kQueueCap; i++)
        EXPECT_EQ(0, Mix(2, Ramp(i, At(i)))) << i;
    for (int i = SoundMixer::kQueueCap + 1; i <= SoundMixer::kQueueCap + 20; i++) {
        ASSERT_EQ(1, Mix(2, Ramp(i, At(i)))) << i;
        const int oldest = i - SoundMixer::kQueueCap;
        EXPECT_TRUE(SameAs(out, oldest)) << i; // alone, unchanged, in order
        EXPECT_EQ(At(oldest), stamp);
        EXPECT_EQ(SoundMixer::kQueueCap, mixer.Queued(2));
    }
    // The stereo mix comes back, on time, and pairs with what waited, in order.
    ASSERT_EQ(1, Mix(1, Block(1, At(21))));
    EXPECT_EQ(At(21), stamp);
    std::vector<int16_t> expected(kSamples);
    for (int j = 0; j < kSamples; j++)
        expected[j] = int16_t(((21 + j) % 30000 - 15000) + 1);
    EXPECT_EQ(expected, out);
    EXPECT_EQ(SoundMixer::kQueueCap - 1, mixer.Queued(2));
}

// A source that is only late (its blocks come in a burst after the other went
// out with silence in their place) loses the blocks whose moments are gone and
// pairs again with the other's blocks of the same moments; paired in order, it
// would trail the other, and the picture, by one block for every time it was
// late. Either source may be the late one; the two sources' stamps of one
// moment agree only to a few milliseconds.
TEST_F(Mixer, ALateSourceKeepsItsPlaceBesideTheOther)
{
    struct Case {
        int late;         // the source that falls behind
        int64_t micAfter; // how far the microphone's stamps lie after the stereo mix's
    };
    for (const Case c : {Case{2, 300}, Case{2, -3000}, Case{1, 3000}, Case{1, -300}}) {
        SCOPED_TRACE(testing::Message() << "late " << c.late << ", microphone after by " << c.micAfter);
        mixer.Reset();
        mixer.MarkActive(1);
        mixer.MarkActive(2);
        // Stereo block i holds 1000 + 10 i, microphone block i holds i.
        const auto block = [&](int id, int i) {
            return id == 1 ? Block(int16_t(1000 + 10 * i), At(i)) : Block(int16_t(i), At(i) + c.micAfter);
        };
        const int onTime = 3 - c.late;
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, Mix(c.late, block(c.late, i)));
            ASSERT_EQ(1, Mix(onTime, block(onTime, i)));
            EXPECT_TRUE(AllEqual(out, int16_t(1000 + 11 * i))) << i;
        }
        // One source falls behind: past the cap the other goes out alone.
        int alone = 0;
        for (int i = 3; i <= 4 + SoundMixer::kQueueCap + 1; i++) {
            if (Mix(onTime, block(onTime, i)) == 1) {
                const int shown = 3 + alone;
                EXPECT_TRUE(AllEqual(out, int16_t(onTime == 1 ? 1000 + 10 * shown : shown))) << i;
                ++alone;
            }
        }
        ASSERT_EQ(3, alone);
        // Its blocks come all at once: those of moments gone are dropped, the
        // next pairs with the other's block of its own moment (a follower
        // moved to its place may bring a few frames of the block before).
        for (int i = 3; i <= 4 + SoundMixer::kQueueCap + 1; i++) {
            const int r = Mix(c.late, block(c.late, i));
            if (i < 3 + alone) {
                EXPECT_EQ(0, r) << i;
                continue;
            }
            ASSERT_EQ(1, r) << i;
            EXPECT_EQ(int16_t(1000 + 11 * i), out[kSamples / 2]) << i;
            EXPECT_EQ(At(i), stamp);
        }
        EXPECT_EQ(0, mixer.Queued(1));
        EXPECT_LE(mixer.Queued(2), 1);
    }
}

// The microphone follows the stereo mix's time line by its own stamps: each
// of its samples goes out where the stereo mix's stamps put the moment it was
// captured, to within SoundMixer::kSlackUs, whether its stamps lie apart from
// the other's (its blocks captured between two of the other's), its clock runs
// off the other's, or its stamps jitter; jitter alone never moves it.
TEST_F(Mixer, TheMicrophoneLiesOnTheStereoMixsTimeLineByItsStamps)
{
    struct Case {
        const char* what;
        int64_t micAfterUs; // the microphone's first block, after the stereo mix's
        double ppm;         // how much longer the microphone's blocks last
        int jitterUs;       // each microphone stamp off by up to this
        bool movesAllowed;
    } cases[] = {
        {"stamps agreeing", 400, 0, 0, false},
        {"microphone 25 ms after", 25000, 0, 0, true},
        {"microphone 15 ms before", -15000, 0, 0, true},
        {"microphone 9 ms before, slow by 300 ppm", -9000, 300, 0, true},
        {"microphone fast by 300 ppm", 0, -300, 0, true},
        {"stamps jittering by 5 ms", 0, 0, 5000, false},
    };
    constexpr int kBlocks = 2500; // 65 s
    const double frameUs = 1e6 / SoundMixer::kSampleRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mixer.Reset();
        mixer.MarkActive(1);
        mixer.MarkActive(2);
        // The microphone's frame m was captured at micStart + m * micFrameUs;
        // its samples hold m, so that the output tells which frame lies where.
        const double micFrameUs = frameUs * (1 + c.ppm * 1e-6);
        const double micStart = double(At(0) + c.micAfterUs);
        uint32_t noise = 7;
        double worst = 0;
        int checked = 0;
        int m = 0;
        for (int i = 0; i < kBlocks; i++) {
            std::vector<int16_t> samples(kSamples);
            for (int f = 0; f < kFrames; f++)
                samples[2 * f] = samples[2 * f + 1] = int16_t(1 + (m + f) % 30000);
            int64_t micStamp = std::llround(micStart + m * micFrameUs);
            if (c.jitterUs > 0) {
                noise = noise * 1103515245u + 12345u;
                micStamp += int64_t((noise >> 8) % uint32_t(2 * c.jitterUs + 1)) - c.jitterUs;
            }
            m += kFrames;
            MMPacket mic;
            mic.CopyFrom(reinterpret_cast<const uint8_t*>(samples.data()), int32_t(samples.size() * 2), micStamp);
            const int64_t stereoStamp = std::llround(double(At(0)) + double(i) * kFrames * frameUs);
            // Either block may complete an output: the microphone may hold
            // enough already, or its block completes the stereo mix's.
            for (int id : {1, 2}) {
                if ((id == 1 ? Mix(1, Block(0, stereoStamp)) : Mix(2, mic)) != 1)
                    continue;
                // Where each microphone frame in the block was captured,
                // against the moment the stereo mix's stamp gives its place.
                int previous = -1;
                for (int f = 0; f < kFrames; f++) {
                    const int v = out[2 * f];
                    if (v == 0)
                        continue; // silence put in before the microphone's frames
                    int frame = v - 1 + (m / 30000) * 30000;
                    while (frame > m)
                        frame -= 30000;
                    const double error = (micStart + frame * micFrameUs) - (double(stamp) + f * frameUs);
                    worst = std::max(worst, std::fabs(error));
                    if (previous >= 0 && frame != previous + 1 && !c.movesAllowed)
                        ADD_FAILURE() << "block " << i << ": frame " << frame << " follows " << previous;
                    previous = frame;
                    ++checked;
                }
            }
        }
        printf("[ measured ] %s: at most %.2f ms off\n", c.what, worst / 1000);
        EXPECT_GT(checked, kBlocks * kFrames * 9 / 10);
        // The mean distance that moves it lags a drifting clock a little.
        EXPECT_LE(worst, double(SoundMixer::kSlackUs + c.jitterUs) + 200);
    }
}

TEST_F(Mixer, AQueueThatStaysOverTheCapDropsItsOldestBlocks)
{
    // Blocks of a source not (yet) taking part wait, but never more than the cap.
    mixer.MarkActive(1);
    for (int i = 0; i < SoundMixer::kQueueCap + 3; i++)
        EXPECT_EQ(0, Mix(2, Ramp(i, i)));
    EXPECT_EQ(SoundMixer::kQueueCap, mixer.Queued(2));
    mixer.MarkActive(2);
    ASSERT_EQ(1, Mix(1, Block(0, 77)));
    EXPECT_TRUE(SameAs(out, 3)); // blocks 0, 1 and 2 were dropped
}

TEST_F(Mixer, ResetReleasesQueuedBlocksAndStartsAfresh)
{
    mixer.MarkActive(1);
    mixer.MarkActive(2);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, Mix(1, Block(9, i)));
    EXPECT_EQ(3, mixer.Queued(1));
    mixer.Reset(); // the sanitizer reports the blocks if they were not released
    EXPECT_EQ(0, mixer.Queued(1));
    // No source takes part any more: the next block of either is delivered at once.
    mixer.MarkActive(2);
    ASSERT_EQ(1, Mix(2, Block(-7, 55)));
    EXPECT_TRUE(AllEqual(out, -7));
    EXPECT_EQ(55, stamp);
}

TEST_F(Mixer, RefusesUnknownSourcesAndBlocksOfTheWrongSize)
{
    mixer.MarkActive(1);
    struct Bad {
        int id;
        int frames;
    } cases[] = {{0, kFrames}, {3, kFrames}, {-1, kFrames}, {1, kFrames - 1}, {1, 288}, {1, kFrames + 1}};
    for (const Bad& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << ", " << c.frames << " frames");
        EXPECT_EQ(-1, Mix(c.id, Block(1, 0, c.frames)));
        EXPECT_EQ(0x5555, out[0]);
    }
    MMPacket empty;
    EXPECT_EQ(-1, mixer.Mix(1, empty, out.data(), &stamp));
    EXPECT_EQ(0, mixer.Queued(1));
    // Without a block size nothing is taken.
    SoundMixer fresh;
    EXPECT_EQ(-1, fresh.Init(0));
    fresh.MarkActive(1);
    MMPacket b = Block(1, 0);
    EXPECT_EQ(-1, fresh.Mix(1, b, out.data(), &stamp));
}

} // namespace
