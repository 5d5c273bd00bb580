// The sound inputs of a recorder with PipeWire's PulseAudio server as the
// sound server (the test Wayland desktop runs it, with the speakers and the
// clocked microphone of the X11 tests' PulseAudio): both inputs open on the
// right devices, their levels follow what each one hears, the mix of a
// recording holds both in whole blocks over the recording, and each block is
// stamped with the moment its sound was captured: a beep placed on
// PipeWire's own graph clock at every whole second lies there in the blocks.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "AudioCaptureListener.h"
#include "AudioInputDevice.h"
#include "OS_Time.h"
#include "SoundInputs.h"
#include "TestProcess.h"
#include "WaylandDesktop.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 1152;

QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "wayland_pipewire_pulse_sound_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Keeps every mixed block of a recording with its stamp.
class Blocks : public AudioCaptureListener {
public:
    int OnAudioSamples(const void* samples, int frames, int64_t captureUs) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto* s = static_cast<const int16_t*>(samples);
        m_samples.insert(m_samples.end(), s, s + size_t(frames) * 2);
        m_stamps.push_back(captureUs);
        m_frames.push_back(frames);
        return 0;
    }
    void Take(std::vector<int16_t>* samples, std::vector<int64_t>* stamps, std::vector<int>* frames)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        *samples = m_samples;
        *stamps = m_stamps;
        *frames = m_frames;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stamps.size();
    }

private:
    std::mutex m_lock;
    std::vector<int16_t> m_samples; // interleaved stereo
    std::vector<int64_t> m_stamps;
    std::vector<int> m_frames;
};

// The strength of `hz` in the left channel of `frames` frames from `first`
// (Goertzel), relative to full scale.
double Strength(const std::vector<int16_t>& stereo, size_t first, size_t frames, double hz)
{
    const double k = 2 * std::cos(2 * M_PI * hz / kRate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double s0 = stereo[(first + i) * 2] / 32768.0 + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / (frames / 2.0);
}

class PipeWirePulseSound : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(desktop::Rig().empty()) << "run inside tests/wayland/wayland.sh";
        App();
    }

    void SetUp() override
    {
        QObject::connect(&m_inputs.Levels(), &EventBridge::eventTriggered, &m_inputs.Levels(),
                         [this](int id, uint level, uint) {
                             if (id == AUDIO_SOURCE_MIC)
                                 m_micLevel = int(level);
                             else if (id == AUDIO_SOURCE_STEREO)
                                 m_stereoLevel = int(level);
                         },
                         Qt::DirectConnection);
        ASSERT_EQ(0, m_inputs.Open()) << "both inputs open";
    }

    void TearDown() override
    {
        m_inputs.Close();
        for (TestProcess* p : {&m_mic, &m_speakers, &m_beeper})
            p->Kill();
    }

    // A 20 s tone of `hz` into `sink`.
    void Play(TestProcess& player, const char* sink, int hz)
    {
        const std::string file = m_root.Path() + "/tone" + std::to_string(hz) + ".wav";
        RunCommand({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", "20", "sine",
                    std::to_string(hz), "vol", "0.5"});
        ASSERT_TRUE(player.Start({"paplay", "-d", sink, file}));
    }

    TempDir m_root;
    SoundInputs m_inputs;
    std::atomic<int> m_micLevel{-1};
    std::atomic<int> m_stereoLevel{-1};
    TestProcess m_mic;
    TestProcess m_speakers;
    TestProcess m_beeper;
};

TEST_F(PipeWirePulseSound, BothInputsOpenAndTheirLevelsFollowWhatEachHears)
{
    EXPECT_TRUE(m_inputs.IsOpen(AUDIO_SOURCE_MIC));
    EXPECT_TRUE(m_inputs.IsOpen(AUDIO_SOURCE_STEREO));
    // Silence first: both levels low.
    ASSERT_TRUE(WaitFor(10000, [&] { return m_micLevel >= 0 && m_stereoLevel >= 0; }));
    EXPECT_LT(m_micLevel, 5);
    EXPECT_LT(m_stereoLevel, 5);

    Play(m_mic, "micfeed", 440);
    EXPECT_TRUE(WaitFor(10000, [&] { return m_micLevel > 50; })) << "microphone level " << m_micLevel;
    EXPECT_LT(m_stereoLevel, 5) << "the speakers play nothing";
    m_mic.Kill();
    EXPECT_TRUE(WaitFor(10000, [&] { return m_micLevel < 5; }));

    Play(m_speakers, "speakers", 1000);
    EXPECT_TRUE(WaitFor(10000, [&] { return m_stereoLevel > 50; })) << "stereo mix level " << m_stereoLevel;
    EXPECT_LT(m_micLevel, 5) << "the microphone hears nothing";
}

TEST_F(PipeWirePulseSound, ARecordingMixesBothInWholeBlocksOverItsLength)
{
    Play(m_mic, "micfeed", 440);
    Play(m_speakers, "speakers", 1000);
    ASSERT_TRUE(WaitFor(10000, [&] { return m_micLevel > 50 && m_stereoLevel > 50; }));
    Blocks blocks;
    m_inputs.SetUsed(AUDIO_SOURCE_MIC, true);
    m_inputs.SetUsed(AUDIO_SOURCE_STEREO, true);
    m_inputs.SetListener(&blocks);
    const int64_t startUs = OS_MonotonicUs();
    m_inputs.StartRecording();
    WaitFor(3000, [] { return false; });
    const int64_t stopUs = OS_MonotonicUs();
    m_inputs.StopRecording(stopUs);
    m_inputs.SetListener(nullptr);

    std::vector<int16_t> samples;
    std::vector<int64_t> stamps;
    std::vector<int> frames;
    blocks.Take(&samples, &stamps, &frames);
    ASSERT_GE(stamps.size(), size_t(2.5 * kRate / kBlock));
    for (int f : frames)
        ASSERT_EQ(kBlock, f);
    // They span the recording.
    const double blockUs = 1e6 * kBlock / kRate;
    EXPECT_NEAR(double(stamps.front() - startUs) / 1000, 0, 150);
    EXPECT_NEAR(double(stamps.back() + blockUs - stopUs) / 1000, 0, 100);
    // Both tones are in the mix.
    const size_t middle = samples.size() / 4;
    EXPECT_GT(Strength(samples, middle, 4410, 440), 0.1);
    EXPECT_GT(Strength(samples, middle, 4410, 1000), 0.1);
    EXPECT_LT(Strength(samples, middle, 4410, 700), 0.02);
}

// The test scene in "sync" mode beeps for 100 ms from every whole second of
// the monotonic clock, placed by PipeWire's graph clock; the blocks' stamps
// put each beep's start there.
TEST_F(PipeWirePulseSound, EachBlockIsStampedWithTheMomentItsSoundWasCaptured)
{
    ASSERT_TRUE(m_beeper.Start({"env", "PULSE_SINK=micfeed", SCENE_BIN, "sync"}, "", m_root.Path() + "/scene.txt"));
    ASSERT_TRUE(WaitFor(10000, [&] { return m_micLevel > 50; })) << "no beep in the microphone";
    Blocks blocks;
    m_inputs.SetUsed(AUDIO_SOURCE_MIC, true);
    m_inputs.SetUsed(AUDIO_SOURCE_STEREO, false);
    m_inputs.SetListener(&blocks);
    m_inputs.StartRecording();
    WaitFor(6000, [] { return false; });
    m_inputs.StopRecording();
    m_inputs.SetListener(nullptr);

    std::vector<int16_t> samples;
    std::vector<int64_t> stamps;
    std::vector<int> frames;
    blocks.Take(&samples, &stamps, &frames);
    std::vector<double> offsetsMs;
    size_t quietSince = 0;
    const size_t count = samples.size() / 2;
    for (size_t i = 0; i < count; ++i) {
        if (std::abs(samples[i * 2]) < 4000)
            continue;
        if (i - quietSince > kRate / 2) {
            const size_t block = i / kBlock;
            const double atUs = double(stamps[block]) + double(i % kBlock) * 1e6 / kRate;
            double within = std::fmod(atUs, 1e6);
            if (within > 5e5)
                within -= 1e6;
            offsetsMs.push_back(within / 1000);
        }
        quietSince = i;
    }
    ASSERT_GE(offsetsMs.size(), 4u);
    std::sort(offsetsMs.begin(), offsetsMs.end());
    const double median = offsetsMs[offsetsMs.size() / 2];
    printf("[ measured ] beeps stamped %+.1f ms from their moment (median of %zu, %+.1f … %+.1f)\n", median,
           offsetsMs.size(), offsetsMs.front(), offsetsMs.back());
    // Held to what a recording must keep at its start, 20 ms. pipewire-pulse
    // answers a latency query with its indices as of its last graph cycle but
    // the time of the answer, so every measurement comes out short by the time
    // since that cycle: the stamps run late by one such phase for as long as
    // the client library keeps one answer (up to 1.5 s), 1 to 13 ms here
    // depending on how busy the machine is. Their spread is not held either:
    // each new answer moves them.
    EXPECT_LT(std::fabs(median), 20.0);
}

} // namespace
