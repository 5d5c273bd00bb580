#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioInputDevice.h"
#include "AudioTestSupport.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "Recorder.h"
#include "RecorderCallback.h"
#include "SyncBeep.h"
#include "SyncLog.h"
#include "TestProcess.h"

namespace {
const char* const kCreateFailed = "Sound Capture: DirectSoundCaptureCreate failed  \n";
const char* const kStartFailed = "sound capture: Failed to start \n";
constexpr int kWaitMs = 20000; // a monitor can take a second or two to deliver

std::string GuidOf(const char* sourceName)
{
    char guid[39];
    SoundDeviceGuid(sourceName, guid);
    return guid;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(tolower(c)); });
    return s;
}

// Keeps every block it is handed.
class Blocks : public RecorderCallback {
public:
    struct Block {
        int id;
        int64_t captureUs;
        int64_t deliveredUs;
        int bytes;
    };

    explicit Blocks(bool keepData = false)
        : m_keepData(keepData)
    {
    }
    void OnRecorderData(int id, int64_t captureUs, const void* data, int bytes) override
    {
        const int64_t now = OS_MonotonicUs();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back({id, captureUs, now, bytes});
        if (m_keepData)
            m_data.insert(m_data.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks.size();
    }
    std::vector<Block> List() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }
    std::vector<uint8_t> Data() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    bool WaitForMore(size_t n) const
    {
        const size_t target = Count() + n;
        return WaitFor(kWaitMs, [&] { return Count() >= target; });
    }

private:
    mutable std::mutex m_mutex;
    bool m_keepData;
    std::vector<Block> m_blocks;
    std::vector<uint8_t> m_data;
};

// A sound server of the test's own, which it may kill: a null sink "own"
// whose monitor records, and the modules in `extra`.
class OwnPulse {
public:
    bool Start(const std::vector<std::string>& extra = {})
    {
        const std::string runtime = m_dir.Path() + "/runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(m_dir.Path() + "/home");
        m_server = "unix:" + runtime + "/pulse/native";
        {
            EnvOverride x("XDG_RUNTIME_DIR", runtime.c_str());
            EnvOverride h("HOME", (m_dir.Path() + "/home").c_str());
            EnvOverride s("PULSE_SERVER", nullptr);
            std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                             "--disallow-exit", "--load=module-native-protocol-unix",
                                             "--load=module-null-sink sink_name=own"};
            for (const std::string& m : extra)
                argv.push_back("--load=" + m);
            if (!m_daemon.Start(argv, std::string(), m_dir.Path() + "/pulse.log"))
                return false;
        }
        EnvOverride s("PULSE_SERVER", m_server.c_str());
        return WaitFor(10000, [] {
            int rc = -1;
            RunCommand({"pactl", "info"}, &rc);
            return rc == 0;
        });
    }
    const std::string& Server() const { return m_server; }
    void Kill()
    {
        if (m_daemon.Running())
            kill(m_daemon.Pid(), SIGKILL);
        int code = 0;
        m_daemon.Wait(5000, &code);
    }

private:
    TempDir m_dir;
    TestProcess m_daemon;
    std::string m_server;
};

// The onsets of tone bursts in the blocks it is handed: the moment of the
// first frame past half the bursts' amplitude after at least 0.3 s below it.
class BurstOnsets : public RecorderCallback {
public:
    explicit BurstOnsets(int rate)
        : m_rate(rate)
    {
    }
    void OnRecorderData(int, int64_t captureUs, const void* data, int bytes) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (int f = 0; f < bytes / 4; ++f) {
            int16_t left;
            memcpy(&left, p + size_t(f) * 4, 2);
            if (left > -13000 && left < 13000)
                continue;
            const int64_t t = captureUs + int64_t(f) * 1000000 / m_rate;
            if (t - m_last > 300000)
                m_onsets.push_back(t);
            m_last = t;
        }
    }
    std::vector<int64_t> List() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_onsets;
    }

private:
    mutable std::mutex m_mutex;
    int m_rate;
    int64_t m_last = INT64_MIN / 2;
    std::vector<int64_t> m_onsets;
};

// The moments the sync source's bursts into `sink` played, from its log.
std::vector<int64_t> PlayedBursts(const std::string& logFile, const std::string& sink)
{
    std::vector<int64_t> played;
    std::istringstream in(ReadFile(logFile));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name;
        long long n = 0, frame = 0, target = 0, planned = 0, at = 0;
        if (words >> kind >> name >> n >> frame >> target >> planned >> at && kind == "beep" && name == sink)
            played.push_back(at);
    }
    return played;
}

// How long `f` takes, in milliseconds.
template <class F>
int64_t TimeMs(F f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

TEST(RecorderOpen, OpensTheNamedOrDefaultSourceAndRefusesAnyOther)
{
    const std::string mic = GuidOf("mic");
    const std::string stereo = GuidOf("speakers.monitor");
    struct Case {
        const char* what;
        const char* guid;
        const char* source; // null: Open fails
    };
    const std::string lowerStereo = Lower(stereo);
    const std::string cut = mic.substr(0, 37);
    const std::string tail = mic + "}";
    const Case cases[] = {
        {"null", nullptr, "mic"},
        {"empty", "", "mic"},
        {"upper case", stereo.c_str(), "speakers.monitor"},
        {"lower case", lowerStereo.c_str(), "speakers.monitor"},
        {"microphone", mic.c_str(), "mic"},
        {"unknown", "{00000000-0000-0000-0000-000000000000}", nullptr},
        {"cut short", cut.c_str(), nullptr},
        {"too long", tail.c_str(), nullptr},
        {"not hexadecimal", "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", nullptr},
        {"a source's name", "mic", nullptr},
        {"one brace", "{", nullptr},
    };
    for (const Case& c : cases) {
        LogLines log;
        Blocks blocks;
        Recorder recorder(&blocks);
        const int rc = recorder.Open(c.guid, AUDIO_SOURCE_MIC, 11025, 288);
        if (!c.source) {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(log.At(LOG_ERROR), std::vector<std::string>{kCreateFailed}) << c.what;
            EXPECT_TRUE(SourcesRecordedByThisProcess().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_TRUE(log.At(LOG_ERROR).empty()) << c.what;
        EXPECT_EQ(SourcesRecordedByThisProcess(), std::vector<std::string>{c.source}) << c.what;
        EXPECT_EQ(log.At(LOG_INFO),
                  (std::vector<std::string>{"sound capture caps: format=000FFFFF, channel=2 \n",
                                            "buffer created: size 44928 \n", // a second, in whole blocks
                                            "audio format: channel=2, sample_rate=11025 \n"}))
            << c.what;
        recorder.Close();
        EXPECT_TRUE(SourcesRecordedByThisProcess().empty()) << c.what;
    }
}

TEST(RecorderOpen, UnusableFormatsAreRefused)
{
    struct Case {
        int rate, frames;
    };
    const Case cases[] = {{0, 288}, {-44100, 1152}, {44100, 0}, {44100, -1}, {44100, 1 << 30}, {1 << 30, 1152}};
    for (const Case& c : cases) {
        LogLines log;
        Recorder recorder(nullptr);
        EXPECT_EQ(recorder.Open("", AUDIO_SOURCE_STEREO, c.rate, c.frames), -1) << c.rate << " " << c.frames;
        EXPECT_EQ(log.At(LOG_ERROR).size(), 1u);
    }
    EXPECT_TRUE(SourcesRecordedByThisProcess().empty());
}

TEST(RecorderBlocks, ExactBlocksStampedWithTheirFirstFramesCapture)
{
    struct Case {
        const char* source;
        int id, rate, frames;
    };
    const Case cases[] = {
        {"mic", AUDIO_SOURCE_MIC, 11025, 288},
        {"speakers.monitor", AUDIO_SOURCE_STEREO, 44100, 1152},
    };
    for (const Case& c : cases) {
        Blocks blocks;
        Recorder recorder(&blocks);
        ASSERT_EQ(recorder.Open(GuidOf(c.source).c_str(), c.id, c.rate, c.frames), 0);
        ASSERT_EQ(recorder.StartCapture(), 0);
        ASSERT_TRUE(blocks.WaitForMore(1)) << c.source << ": no sound";
        // About three seconds: a stream that has just started may take a
        // second or two (more on a busy machine) before the latency the
        // server reports settles.
        ASSERT_TRUE(blocks.WaitForMore(120)) << c.source;
        recorder.Close();
        const std::vector<Blocks::Block> list = blocks.List();
        const double blockUs = c.frames * 1e6 / c.rate;
        const size_t settled = list.size() - 40; // the last second
        std::vector<double> delays;
        int jumps = 0;
        for (size_t k = 0; k < list.size(); ++k) {
            EXPECT_EQ(list[k].id, c.id);
            EXPECT_EQ(list[k].bytes, c.frames * 4);
            // Its last frame was captured before it was handed over (a monitor's
            // sink renders a little ahead of playing: a few milliseconds' grace).
            EXPECT_GE(list[k].deliveredUs - list[k].captureUs, blockUs - 10000) << c.source << " block " << k;
            if (k >= settled)
                delays.push_back(double(list[k].deliveredUs - list[k].captureUs) - blockUs);
            if (k == 0)
                continue;
            const double step = double(list[k].captureUs - list[k - 1].captureUs);
            EXPECT_GT(step, 0) << c.source << " block " << k;
            // One block length apart; while the stream settles the server may
            // correct the latency it reports once or twice, and the stamps
            // follow the correction at once.
            if (std::fabs(step - blockUs) > 2000)
                ++jumps;
        }
        EXPECT_LE(jumps, 2) << c.source;
        // The last second: settled, every step one block length.
        for (size_t k = settled; k < list.size(); ++k)
            EXPECT_NEAR(double(list[k].captureUs - list[k - 1].captureUs), blockUs, 2000) << c.source << " block " << k;
        // Handed over soon after the block was complete.
        std::sort(delays.begin(), delays.end());
        EXPECT_LT(delays[delays.size() / 2], 100000) << c.source;
    }
}

// A burst into the speakers at every whole second, each placed by the sink's
// own timing reports so that it plays at that moment (the soak's sync source),
// is stamped at the moment the sink plays it. The stamps come from the latency
// the server reports, which on a monitor lags by about half the fragments the
// stream is handed in: with fragments of a whole 26 ms block, by 11 to 13 ms.
TEST(RecorderBlocks, WhatTheSpeakersPlayIsStampedWithTheMomentItPlays)
{
    TempDir dir;
    const std::string logFile = dir.Path() + "/bursts.log";
    SyncLog log;
    ASSERT_EQ(log.Open(logFile.c_str()), 0);
    SyncBeep bursts;
    ASSERT_EQ(bursts.Open({{"speakers", 0, 1000}}, &log), 0);
    BurstOnsets onsets(44100);
    Recorder recorder(&onsets);
    ASSERT_EQ(recorder.Open(GuidOf("speakers.monitor").c_str(), AUDIO_SOURCE_STEREO, 44100, 1152), 0);
    ASSERT_EQ(recorder.StartCapture(), 0);
    std::atomic<bool> stop{false};
    const int64_t epochUs = (OS_MonotonicUs() / 1000000 + 2) * 1000000;
    std::thread player([&] { bursts.Run(epochUs, 100, stop); });
    // The first two meet a stream that has just started.
    constexpr size_t kSkipped = 2;
    constexpr size_t kMeasured = 8;
    const bool heard = WaitFor(30000, [&] {
        return PlayedBursts(logFile, "speakers").size() >= kSkipped + kMeasured &&
               onsets.List().size() >= kSkipped + kMeasured;
    });
    stop.store(true);
    player.join();
    recorder.Close();
    ASSERT_TRUE(heard) << ReadFile(logFile);

    const std::vector<int64_t> played = PlayedBursts(logFile, "speakers");
    const std::vector<int64_t> stamped = onsets.List();
    std::string offsets;
    for (size_t k = kSkipped; k < played.size(); ++k) {
        int64_t nearest = INT64_MAX;
        for (int64_t t : stamped)
            if (std::llabs(t - played[k]) < std::llabs(nearest))
                nearest = t - played[k];
        char text[16];
        snprintf(text, sizeof text, " %+.1f", double(nearest) / 1000);
        offsets += text;
        EXPECT_LT(std::llabs(nearest), 5000) << "burst " << k;
    }
    printf("[ measured ] bursts stamped off the moment they played by (ms):%s\n", offsets.c_str());
}

TEST(RecorderBlocks, WhatTheSpeakersPlayComesBackWithoutGapOrRepeat)
{
    // Two seconds of 44100 Hz stereo frames numbered 1, 2, 3, …: left the
    // number's low 16 bits, right its high bits plus one, so no frame is silent.
    constexpr int kFrames = 2 * 44100;
    std::vector<int16_t> pattern;
    for (int32_t v = 1; v <= kFrames; ++v) {
        pattern.push_back(int16_t(uint16_t(v & 0xffff)));
        pattern.push_back(int16_t((v >> 16) + 1));
    }
    TempDir dir;
    const std::string file = dir.Path() + "/counter.raw";
    ASSERT_TRUE(WriteFile(file, std::string(reinterpret_cast<const char*>(pattern.data()), pattern.size() * 2)));

    Blocks blocks(true);
    Recorder recorder(&blocks);
    ASSERT_EQ(recorder.Open(GuidOf("speakers.monitor").c_str(), AUDIO_SOURCE_STEREO, 44100, 1152), 0);
    ASSERT_EQ(recorder.StartCapture(), 0);
    ASSERT_TRUE(blocks.WaitForMore(1)) << "no sound";
    int rc = -1;
    RunCommand({"paplay", "--raw", "-d", "speakers", "--rate=44100", "--channels=2", "--format=s16le", file}, &rc,
               30000);
    EXPECT_EQ(rc, 0);
    // Everything played has been captured once the counter's end is in.
    auto lastValue = [&] {
        const std::vector<uint8_t> data = blocks.Data();
        const size_t frames = data.size() / 4;
        for (size_t f = frames; f-- > 0;) {
            int16_t lr[2];
            memcpy(lr, &data[f * 4], 4);
            if (lr[0] || lr[1])
                return int32_t(uint16_t(lr[0])) | (int32_t(lr[1] - 1) << 16);
        }
        return 0;
    };
    EXPECT_TRUE(WaitFor(kWaitMs, [&] { return lastValue() == kFrames; }));
    recorder.Close();

    // The sink may re-render its first few milliseconds once the new stream
    // is in (a rewind), after its monitor has passed them on: the counter
    // starts at a small number, then runs without a gap or a repeat.
    const std::vector<uint8_t> data = blocks.Data();
    int32_t expected = -1;
    size_t mismatches = 0;
    for (size_t f = 0; f < data.size() / 4; ++f) {
        int16_t lr[2];
        memcpy(lr, &data[f * 4], 4);
        const bool silent = !lr[0] && !lr[1];
        if (expected < 0 && silent)
            continue; // silence before the sound
        const int32_t v = int32_t(uint16_t(lr[0])) | (int32_t(lr[1] - 1) << 16);
        if (expected < 0) {
            EXPECT_LT(v, 4410) << "the first tenth of a second is missing";
        } else if (expected == kFrames) {
            if (!silent)
                ++mismatches; // nothing but silence after it
            continue;
        } else if (v != expected + 1) {
            ADD_FAILURE() << "frame " << f << ": " << v << " after " << expected;
            if (++mismatches > 5)
                break;
        }
        expected = v;
    }
    EXPECT_EQ(expected, kFrames);
    EXPECT_EQ(mismatches, 0u);
}

TEST(RecorderClose, ReturnsPromptlyInEveryStateAndReleasesTheStream)
{
    enum Stage { kOpened, kCapturing };
    for (Stage stage : {kOpened, kCapturing}) {
        Blocks blocks;
        auto recorder = std::make_unique<Recorder>(&blocks);
        ASSERT_EQ(recorder->Open("", AUDIO_SOURCE_MIC, 11025, 288), 0);
        if (stage == kCapturing) {
            ASSERT_EQ(recorder->StartCapture(), 0);
            ASSERT_TRUE(blocks.WaitForMore(3));
        }
        EXPECT_LT(TimeMs([&] { recorder->Close(); }), 2000) << stage;
        const size_t after = blocks.Count();
        EXPECT_TRUE(SourcesRecordedByThisProcess().empty()) << stage;
        recorder->Close(); // a second Close does nothing
        recorder.reset();
        EXPECT_EQ(blocks.Count(), after);
        if (stage == kOpened) {
            EXPECT_EQ(after, 0u) << "nothing is captured before StartCapture";
        }
    }
    // Deleted while open and capturing: the destructor closes.
    Blocks blocks;
    {
        Recorder recorder(&blocks);
        ASSERT_EQ(recorder.Open("", AUDIO_SOURCE_MIC, 11025, 288), 0);
        ASSERT_EQ(recorder.StartCapture(), 0);
        ASSERT_TRUE(blocks.WaitForMore(2));
    }
    EXPECT_TRUE(SourcesRecordedByThisProcess().empty());
}

TEST(RecorderClose, AServerThatDiesLeavesARecorderThatStillCloses)
{
    enum Stage { kBeforeStart, kWhileCapturing };
    for (Stage stage : {kBeforeStart, kWhileCapturing}) {
        OwnPulse pulse;
        ASSERT_TRUE(pulse.Start());
        EnvOverride server("PULSE_SERVER", pulse.Server().c_str());
        LogLines log;
        Blocks blocks;
        Recorder recorder(&blocks);
        ASSERT_EQ(recorder.Open(GuidOf("own.monitor").c_str(), AUDIO_SOURCE_STEREO, 44100, 1152), 0);
        if (stage == kWhileCapturing) {
            ASSERT_EQ(recorder.StartCapture(), 0);
            ASSERT_TRUE(blocks.WaitForMore(3));
        }
        pulse.Kill();
        if (stage == kBeforeStart) {
            // The recorder may not have noticed yet: either way it does not start.
            EXPECT_EQ(recorder.StartCapture(), -1);
            EXPECT_EQ(log.Count(LOG_ERROR, kStartFailed), 1);
        }
        EXPECT_LT(TimeMs([&] { recorder.Close(); }), 4000) << stage;
        if (stage == kBeforeStart) {
            EXPECT_EQ(blocks.Count(), 0u);
        }
        // And a recorder opened now fails at once.
        Recorder late(&blocks);
        EXPECT_EQ(late.Open("", AUDIO_SOURCE_STEREO, 44100, 1152), -1);
        EXPECT_EQ(log.Count(LOG_ERROR, kCreateFailed), 1);
    }
}

TEST(RecorderServerDeath, CaptureGoesOnWithSilenceStampedWithoutAGap)
{
    OwnPulse pulse;
    ASSERT_TRUE(pulse.Start({"module-sine-source source_name=sine rate=44100"}));
    EnvOverride server("PULSE_SERVER", pulse.Server().c_str());
    LogLines log;
    Blocks blocks(true);
    Recorder recorder(&blocks);
    constexpr int kFrames = 1152;
    constexpr int kBytes = kFrames * 4;
    const double blockUs = kFrames * 1e6 / 44100;
    ASSERT_EQ(recorder.Open(GuidOf("sine").c_str(), AUDIO_SOURCE_STEREO, 44100, kFrames), 0);
    ASSERT_EQ(recorder.StartCapture(), 0);
    ASSERT_TRUE(blocks.WaitForMore(10));
    const size_t before = blocks.Count();
    const int64_t killedUs = OS_MonotonicUs();
    pulse.Kill();
    // Two seconds of blocks after the server died, at the pace of the clock.
    ASSERT_TRUE(blocks.WaitForMore(size_t(2e6 / blockUs)));
    const int64_t lastWantedUs = OS_MonotonicUs();
    ASSERT_TRUE(blocks.WaitForMore(10));
    recorder.Close();
    const std::vector<Blocks::Block> list = blocks.List();
    const std::vector<uint8_t> data = blocks.Data();

    // The sine before, silence after; where the sound stopped, silence to the end.
    auto silent = [&](size_t i) {
        return std::all_of(data.begin() + ptrdiff_t(i * kBytes), data.begin() + ptrdiff_t((i + 1) * kBytes),
                           [](uint8_t b) { return b == 0; });
    };
    EXPECT_FALSE(silent(0));
    size_t firstSilent = 0;
    while (firstSilent < list.size() && !silent(firstSilent))
        ++firstSilent;
    EXPECT_GE(firstSilent, before);
    for (size_t i = firstSilent; i < list.size(); ++i)
        ASSERT_TRUE(silent(i)) << "block " << i << " of " << list.size();
    EXPECT_GT(list.size() - firstSilent, size_t(2e6 / blockUs) - 5);

    // Stamps one block apart throughout, none before the delivery it was
    // handed in (no silence sent ahead of time), and the clock kept up with.
    ASSERT_GT(firstSilent, 0u);
    for (size_t i = firstSilent; i < list.size(); ++i) {
        EXPECT_EQ(list[i].bytes, kBytes);
        const double step = double(list[i].captureUs - list[i - 1].captureUs);
        EXPECT_NEAR(step, blockUs, 2.0) << "block " << i;
        if (i > firstSilent) {
            EXPECT_LE(list[i].captureUs + int64_t(blockUs), list[i].deliveredUs + 1000) << "block " << i;
        }
    }
    const auto caughtUp = std::find_if(list.begin(), list.end(),
                                       [&](const Blocks::Block& b) { return b.deliveredUs >= lastWantedUs; });
    ASSERT_NE(caughtUp, list.end());
    EXPECT_GT(caughtUp->captureUs, killedUs + 1500000) << "the silence keeps the clock's pace";

    EXPECT_EQ(log.Count(LOG_ERROR,
                        "sound capture: the sound server stopped delivering (source 1), recording silence \n"),
              1);
}

TEST(RecorderCallbackNull, BlocksAreCapturedAndDropped)
{
    // A second recorder on the same source shows that sound flows.
    Blocks witness;
    Recorder silent(nullptr), watched(&witness);
    const std::string stereo = GuidOf("speakers.monitor");
    ASSERT_EQ(silent.Open(stereo.c_str(), AUDIO_SOURCE_STEREO, 44100, 1152), 0);
    ASSERT_EQ(watched.Open(stereo.c_str(), AUDIO_SOURCE_STEREO, 44100, 1152), 0);
    ASSERT_EQ(silent.StartCapture(), 0);
    ASSERT_EQ(watched.StartCapture(), 0);
    ASSERT_TRUE(witness.WaitForMore(1));
    ASSERT_TRUE(witness.WaitForMore(20));
    EXPECT_LT(TimeMs([&] { silent.Close(); }), 2000);
    watched.Close();
}

namespace {
// Stalls in its first block until the recorder reports that its queue
// overflowed, then keeps the stamps of the blocks that follow.
class StalledReceiver : public RecorderCallback {
public:
    void OnRecorderData(int, int64_t captureUs, const void*, int) override
    {
        // The first block holds the thread up for longer than the queue lasts.
        if (!m_stalled) {
            m_stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stamps.push_back(captureUs);
    }
    std::vector<int64_t> Stamps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stamps;
    }

private:
    bool m_stalled = false;
    mutable std::mutex m_mutex;
    std::vector<int64_t> m_stamps;
};
} // namespace

TEST(RecorderBlocks, AStalledReceiverLosesTheNewestSoundAndTheStampsShowTheGap)
{
    LogLines log;
    StalledReceiver receiver;
    Recorder recorder(&receiver);
    ASSERT_EQ(recorder.Open("", AUDIO_SOURCE_MIC, 11025, 288), 0);
    ASSERT_EQ(recorder.StartCapture(), 0);
    // The queue holds about a second: held up longer, the receiver gets what
    // was queued, in order, misses what came after, and then gets the rest.
    ASSERT_TRUE(WaitFor(kWaitMs, [&] { return receiver.Stamps().size() >= 60; }));
    recorder.Close();
    const std::vector<std::string> errors = log.At(LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("sound capture: queue full, dropping ", 0), 0u) << errors[0];

    const std::vector<int64_t> stamps = receiver.Stamps();
    const double blockUs = 288 * 1e6 / 11025;
    // The first block and the second-long queue behind it are one stretch of
    // sound; one step afterwards jumps over what was dropped.
    int gaps = 0;
    for (size_t k = 1; k < stamps.size(); ++k) {
        const double step = double(stamps[k] - stamps[k - 1]);
        EXPECT_GT(step, 0) << k;
        if (step > blockUs + 20000)
            ++gaps;
    }
    EXPECT_GE(gaps, 1);
}
