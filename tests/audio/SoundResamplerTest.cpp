// The microphone's resampler: 288 frames at 11025 Hz make one fully defined
// block of 1152 frames at 44100 Hz, its start-up delay as silence at the
// front; every recording starts with a fresh converter; the reported delay
// places the sound on its capture moment; bad calls give silence.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "SoundResampler.h"

namespace {

constexpr int kIn = 288;
constexpr int kOut = 1152;
constexpr int16_t kCanary = 0x5555; // never produced by the signals below

// Block `n` of a 440 Hz tone at 11025 Hz, both channels, amplitude 10000.
std::vector<int16_t> Tone(int n)
{
    std::vector<int16_t> s(kIn * 2);
    for (int i = 0; i < kIn; i++) {
        const double t = double(n * kIn + i) / SoundResampler::kInRate;
        s[2 * i] = s[2 * i + 1] = int16_t(std::lround(10000 * std::sin(2 * M_PI * 440 * t)));
    }
    return s;
}

int LeadingSilentFrames(const std::vector<int16_t>& out)
{
    int n = 0;
    while (n < kOut && out[2 * n] == 0 && out[2 * n + 1] == 0)
        n++;
    return n;
}

TEST(SoundResampler, FirstBlockIsFullWithItsDelayAsSilenceInFront)
{
    SoundResampler r;
    ASSERT_EQ(0, r.Init());
    std::vector<int16_t> out(kOut * 2, kCanary);
    const int got = r.Resample(Tone(0).data(), kIn, out.data(), kOut);
    ASSERT_GT(got, kOut / 2);
    ASSERT_LT(got, kOut); // the converter holds some frames back at first
    for (int16_t s : out)
        ASSERT_NE(kCanary, s);
    // Exactly the frames not produced are silent, all at the front; the tone follows.
    EXPECT_GE(LeadingSilentFrames(out), kOut - got);
    EXPECT_LE(LeadingSilentFrames(out), kOut - got + 2);
    int loud = 0;
    for (int i = kOut - got; i < kOut; i++)
        loud = std::max(loud, std::abs(int(out[2 * i])));
    EXPECT_GT(loud, 9000);

    // After that every block comes out whole and without a gap.
    for (int n = 1; n < 40; n++) {
        std::fill(out.begin(), out.end(), kCanary);
        EXPECT_EQ(kOut, r.Resample(Tone(n).data(), kIn, out.data(), kOut)) << n;
        for (int16_t s : out)
            ASSERT_NE(kCanary, s) << n;
        EXPECT_LT(LeadingSilentFrames(out), 3) << n;
    }
}

TEST(SoundResampler, InitStartsAFreshConverter)
{
    SoundResampler r;
    ASSERT_EQ(0, r.Init());
    std::vector<int16_t> out(kOut * 2);
    for (int n = 0; n < 10; n++)
        r.Resample(Tone(n).data(), kIn, out.data(), kOut);
    // A new recording: nothing of the tone held back before may come out.
    ASSERT_EQ(0, r.Init());
    std::vector<int16_t> silence(kIn * 2, 0);
    std::fill(out.begin(), out.end(), kCanary);
    const int got = r.Resample(silence.data(), kIn, out.data(), kOut);
    EXPECT_LT(got, kOut);
    EXPECT_EQ(std::vector<int16_t>(kOut * 2, 0), out);

    // And it behaves as the very first one did.
    SoundResampler first;
    ASSERT_EQ(0, first.Init());
    std::vector<int16_t> other(kOut * 2);
    EXPECT_EQ(got, first.Resample(silence.data(), kIn, other.data(), kOut));
}

TEST(SoundResampler, DelayPlacesAClickAtItsCaptureMoment)
{
    SoundResampler r;
    ASSERT_EQ(0, r.Init());
    const int clickBlock = 5, clickFrame = 100;
    const double clickUs = double(clickBlock * kIn + clickFrame) * 1e6 / SoundResampler::kInRate;
    std::vector<int16_t> out(kOut * 2);
    double foundUs = -1;
    int peak = 0;
    for (int n = 0; n < 12; n++) {
        std::vector<int16_t> in(kIn * 2, 0);
        if (n == clickBlock)
            in[2 * clickFrame] = in[2 * clickFrame + 1] = 20000;
        r.Resample(in.data(), kIn, out.data(), kOut);
        // The capture moment of this input block, and so of the output block's
        // first frame once the delay is taken off.
        const double blockUs = double(n * kIn) * 1e6 / SoundResampler::kInRate - double(r.DelayUs());
        for (int i = 0; i < kOut; i++)
            if (out[2 * i] > peak) {
                peak = out[2 * i];
                foundUs = blockUs + i * 1e6 / SoundResampler::kOutRate;
            }
    }
    ASSERT_GT(peak, 2000);
    EXPECT_NEAR(clickUs, foundUs, 100.0);
}

TEST(SoundResampler, BadCallsDeliverSilence)
{
    std::vector<int16_t> in = Tone(0);
    std::vector<int16_t> out(kOut * 2, kCanary);
    SoundResampler uninitialised;
    EXPECT_EQ(-1, uninitialised.Resample(in.data(), kIn, out.data(), kOut));
    EXPECT_EQ(std::vector<int16_t>(kOut * 2, 0), out);

    SoundResampler r;
    ASSERT_EQ(0, r.Init());
    struct Case {
        const void* in;
        int inFrames;
    } cases[] = {{nullptr, kIn}, {in.data(), -1}, {in.data(), 1 << 24}};
    for (const Case& c : cases) {
        std::fill(out.begin(), out.end(), kCanary);
        EXPECT_EQ(-1, r.Resample(c.in, c.inFrames, out.data(), kOut));
        EXPECT_EQ(std::vector<int16_t>(kOut * 2, 0), out);
    }
    EXPECT_EQ(-1, r.Resample(in.data(), kIn, nullptr, kOut));
    EXPECT_EQ(-1, r.Resample(in.data(), kIn, out.data(), 0));
    // Still usable afterwards.
    EXPECT_GT(r.Resample(in.data(), kIn, out.data(), kOut), 0);
}

// Other capture rates: a block of 576 frames at 22050 Hz fills one block at
// 44100 Hz with its tone, its delay counted at that rate; rates it cannot
// convert are refused with silence.
TEST(SoundResampler, ConvertsFromTheRateItIsGiven)
{
    SoundResampler r;
    ASSERT_EQ(0, r.Init(22050));
    EXPECT_EQ(22050, r.InRate());
    std::vector<int16_t> in(576 * 2);
    std::vector<int16_t> out(kOut * 2, kCanary);
    int loud = 0;
    for (int n = 0; n < 10; n++) {
        for (int i = 0; i < 576; i++) {
            const double t = double(n * 576 + i) / 22050;
            in[2 * i] = in[2 * i + 1] = int16_t(std::lround(10000 * std::sin(2 * M_PI * 7000 * t)));
        }
        const int got = r.Resample(in.data(), 576, out.data(), kOut);
        if (n > 0) {
            EXPECT_EQ(kOut, got) << n; // one block in, one block out
        }
        for (int16_t s : out)
            loud = std::max(loud, std::abs(int(s)));
        // Less than one input block of delay, counted at 22050 Hz.
        EXPECT_GE(r.DelayUs(), 0);
        EXPECT_LT(r.DelayUs(), 26122);
    }
    EXPECT_GT(loud, 9000); // 7 kHz lies below 22050 Hz's band limit
    for (int rate : {0, -44100, 999, 384001}) {
        SoundResampler bad;
        EXPECT_EQ(-1, bad.Init(rate)) << rate;
        std::fill(out.begin(), out.end(), kCanary);
        EXPECT_EQ(-1, bad.Resample(in.data(), 576, out.data(), kOut));
        EXPECT_EQ(std::vector<int16_t>(kOut * 2, 0), out);
    }
}

} // namespace
