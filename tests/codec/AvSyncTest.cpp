#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "AudioConverter.h"
#include "AviProbe.h"
#include "AvPacker.h"
#include "AvWriter.h"
#include "CodecTestSupport.h"
#include "MMPacket.h"
#include "VideoScaler.h"

namespace {
constexpr int kRate = 44100;
constexpr int kChunk = 1152;
constexpr int kBurst = 441; // 10 ms of tone marks a moment in the sound
constexpr int kW = 64;
constexpr int kH = 48;

// The sound card's samples: silence with tone bursts starting at the given
// sample indices of the card's own count.
class MarkedSound {
public:
    explicit MarkedSound(std::vector<int64_t> marks) : m_marks(std::move(marks)) {}
    std::vector<uint8_t> Chunk(int64_t first) const
    {
        std::vector<uint8_t> out(kChunk * 4, 0);
        for (int64_t mark : m_marks) {
            for (int i = 0; i < kChunk; ++i) {
                int64_t k = first + i - mark;
                if (k < 0 || k >= kBurst)
                    continue;
                int16_t v = static_cast<int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * 1000.0 * k / kRate)));
                memcpy(&out[i * 4], &v, 2);
                memcpy(&out[i * 4 + 2], &v, 2);
            }
        }
        return out;
    }

private:
    std::vector<int64_t> m_marks;
};

// Where a burst starts in the decoded track: the first sample in the window
// whose magnitude reaches half the burst's, as a time line sample index.
int64_t FindOnset(const DecodedAudio& audio, int64_t from, int64_t to)
{
    for (int64_t t = from < audio.first ? audio.first : from; t < to; ++t) {
        size_t i = static_cast<size_t>(t - audio.first);
        if (i >= audio.left.size())
            break;
        if (std::fabs(audio.left[i]) > 0.25f)
            return t;
    }
    return -1;
}

// Sound chunks as the recorder hands them over: the card's sample count
// gives their content, the stopwatch their stamps.
struct Chunk {
    int64_t stamp;
    int64_t first_sample; // on the card's count
};

void WriteSound(AvWriter& writer, AudioConverter& converter, const MarkedSound& sound, const Chunk& c)
{
    std::vector<uint8_t> samples = sound.Chunk(c.first_sample);
    writer.WriteAudio(converter.Convert(samples.data(), static_cast<int>(samples.size()), c.stamp));
}

void FinishSound(AvWriter& writer, AudioConverter& converter)
{
    if (AVFrame* tail = converter.Flush())
        writer.WriteAudio(tail);
    writer.Close();
}

std::vector<uint8_t> Grey(uint8_t shade)
{
    return std::vector<uint8_t>(kW * kH * 4, shade);
}


// Writes the pictures stamped `first_picture` to 39 at 25 per second, the one
// stamped 1 s bright, and contiguous chunks from `first_stamp` with a burst at
// the time line's 1 s, either straight through a writer or through the packer,
// as a recording does.
void WriteTogether(const std::string& path, int64_t first_stamp, bool packer_thread, int first_picture)
{
    const MarkedSound sound({ kRate - first_stamp });
    LogCapture log;
    AvPacker packer;
    AvWriter writer;
    VideoScaler scaler;
    AudioConverter converter;
    if (packer_thread) {
        ASSERT_EQ(packer.Open(path.c_str(), kW, kH, 32, 0, kW, kH, 25), 0);
    } else {
        ASSERT_EQ(writer.Open(path.c_str(), kW, kH, 25), 0);
        ASSERT_EQ(scaler.Init(kW, kH, 0, 32, kW, kH), 0);
        ASSERT_EQ(converter.Init(), 0);
    }
    int64_t stamp = first_stamp;
    for (int picture = first_picture; picture < 40; ++picture) {
        std::vector<uint8_t> pic = Grey(picture == 25 ? 0xf0 : 0x10);
        if (packer_thread) {
            MMPacket rec;
            rec.CopyFrom(pic.data(), static_cast<int32_t>(pic.size()), picture);
            rec.type = MMPacket::kPicture;
            packer.Push(&rec);
            // Never more than one picture waiting, so that none is dropped.
            ASSERT_TRUE(WaitFor(
                [&] { return LoggedVideoPts(log).size() > static_cast<size_t>(picture - first_picture); }, 10000));
        } else {
            writer.WriteVideo(scaler.Scale(pic.data(), static_cast<int>(pic.size()), picture));
        }
        for (; stamp < (picture + 1) * kRate / 25; stamp += kChunk) {
            if (packer_thread) {
                std::vector<uint8_t> samples = sound.Chunk(stamp - first_stamp);
                MMPacket rec;
                rec.CopyFrom(samples.data(), static_cast<int32_t>(samples.size()), stamp);
                rec.type = MMPacket::kSound;
                packer.Push(&rec);
            } else {
                WriteSound(writer, converter, sound, { stamp, stamp - first_stamp });
            }
        }
    }
    if (packer_thread)
        packer.Stop();
    else
        FinishSound(writer, converter);
}
} // namespace

// A burst at the time line's 1 s and the one bright picture stamped 1 s come
// out of the file at the same moment, wherever the sound starts.
TEST(AvSync, SoundAndPictureStampedAlikePlayTogether)
{
    struct Case {
        const char* what;
        int64_t first_stamp; // of the first chunk
        bool packer_thread;
        int first_picture; // a recording's first picture comes one period or more after its start
    } cases[] = {
        { "burst opening the chunk stamped 1 s, sound from 0.32 s", kRate - 26 * kChunk, false, 0 },
        { "burst opening the first chunk, stamped 1 s", kRate, false, 0 },
        { "burst inside a chunk, sound from 0", 0, false, 0 },
        { "burst inside a chunk, sound from 0.28 s", 12345, false, 0 },
        { "through the packer, sound from 0.32 s", kRate - 26 * kChunk, true, 0 },
        { "through the packer, sound from 0", 0, true, 0 },
        { "pictures from index 1", 0, false, 1 },
        { "through the packer, pictures from index 3", 2000, true, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.Path("together.avi");
        WriteTogether(path, c.first_stamp, c.packer_thread, c.first_picture);

        std::vector<DecodedPicture> pictures;
        ASSERT_EQ(DecodePictureTimes(path, &pictures), 0);
        EXPECT_EQ(pictures.size(), static_cast<size_t>(40 - c.first_picture));
        double bright = -1;
        for (const DecodedPicture& p : pictures)
            if (p.brightness > 128)
                bright = p.seconds;
        EXPECT_DOUBLE_EQ(bright, 1.0);
        DecodedAudio audio;
        ASSERT_EQ(DecodeAudio(path, &audio), 0);
        EXPECT_EQ(audio.first, 0);
        int64_t onset = FindOnset(audio, 0, 2 * kRate);
        ASSERT_GE(onset, 0);
        double offset_ms = (static_cast<double>(onset) / kRate - bright) * 1000;
        printf("[ measured ] %s: sound %+.2f ms from the picture\n", c.what, offset_ms);
        EXPECT_LT(std::fabs(offset_ms), 5.0);
    }
}

// Sound stamped from 0: the encoder's start-up delay fills the file's first
// 25 ms, so the samples stamped before it cannot be heard at their time and
// are left out; everything from there on is in place, and nothing else is lost.
TEST(AvSync, SoundFromTheTimeLinesStartLosesOnlyTheEncodersDelay)
{
    TempDir dir;
    const std::string path = dir.Path("zero.avi");
    AvWriter writer;
    ASSERT_EQ(writer.Open(path.c_str(), kW, kH, 25), 0);
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);
    // A burst at the very first sample, one just after the delay, one later.
    const std::vector<int64_t> marks = { 0, 1400, 10 * kChunk + 7 };
    const MarkedSound sound(marks);
    const int chunks = 40;
    for (int k = 0; k < chunks; ++k)
        WriteSound(writer, converter, sound, { k * kChunk, k * kChunk });
    FinishSound(writer, converter);

    DecodedAudio audio;
    ASSERT_EQ(DecodeAudio(path, &audio), 0);
    ASSERT_EQ(audio.first, 0);
    // The first burst fell within the delay: the file's first 1000 samples are quiet.
    EXPECT_EQ(FindOnset(audio, 0, 1000), -1);
    for (size_t i = 1; i < marks.size(); ++i) {
        int64_t onset = FindOnset(audio, marks[i] - 200, marks[i] + kRate / 10);
        printf("[ measured ] burst stamped %lld: %+.2f ms\n", static_cast<long long>(marks[i]),
               (onset - marks[i]) * 1000.0 / kRate);
        EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(marks[i]), 0.005 * kRate) << i;
    }
    EXPECT_NEAR(static_cast<double>(audio.left.size()), chunks * kChunk, 2.0 * kChunk);
}

namespace {
// A sound-only recording in which the sound card's clock runs `ppm` parts per
// million fast (negative: slow) against the stopwatch that stamps the chunks,
// each stamp off by up to `jitter` samples, and from card sample `jump_at` on
// every stamp moved by `jump` samples (a source that stalled, or one whose
// stamps went back).
struct SoundRun {
    double ppm = 0;
    int jitter = 0;
    int64_t start = kRate / 2; // stamp of the first chunk
    int64_t jump_at = -1;
    int64_t jump = 0;
    double seconds = 0;

    // Where card sample m belongs on the time line.
    double Expected(int64_t m) const
    {
        return static_cast<double>(start) + m / (1 + ppm * 1e-6) + (jump_at >= 0 && m >= jump_at ? jump : 0);
    }
};

// Writes the run's sound through the converter and the writer, with a burst
// at each card sample in `marks`; the end of the last chunk on the time line.
int64_t WriteRun(const std::string& path, const SoundRun& run, const std::vector<int64_t>& marks)
{
    AvWriter writer;
    if (writer.Open(path.c_str(), kW, kH, 25) < 0)
        return -1;
    AudioConverter converter;
    if (converter.Init() < 0)
        return -1;
    const MarkedSound sound(marks);
    const int64_t chunks = static_cast<int64_t>(run.seconds * kRate) / kChunk;
    uint32_t noise = 12345;
    int64_t end = 0;
    for (int64_t k = 0; k < chunks; ++k) {
        const int64_t first = k * kChunk;
        int64_t stamp = std::llround(run.Expected(first));
        if (run.jitter > 0) {
            noise = noise * 1103515245u + 12345u;
            stamp += static_cast<int64_t>((noise >> 16) % (2 * run.jitter + 1)) - run.jitter;
        }
        WriteSound(writer, converter, sound, { stamp, first });
        end = stamp + kChunk;
    }
    FinishSound(writer, converter);
    return end;
}

// Time line error of each mark, in milliseconds; a mark not found gives NaN.
std::vector<double> MarkErrors(const DecodedAudio& audio, const SoundRun& run, const std::vector<int64_t>& marks)
{
    std::vector<double> out;
    for (int64_t m : marks) {
        const double expected = run.Expected(m);
        const int64_t window = kRate / 5;
        int64_t onset = FindOnset(audio, static_cast<int64_t>(expected) - window, static_cast<int64_t>(expected) + window);
        out.push_back(onset < 0 ? NAN : (onset - expected) * 1000.0 / kRate);
    }
    return out;
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
} // namespace

// Ten minutes with a sound card whose clock is 200 ppm off the stopwatch's
// (120 ms over the run if nothing corrected it), stamps jittering by 2 ms:
// the sound stays within 20 ms of its stamps from start to end.
TEST(AvSync, FollowsTheStampsOfADriftingSoundCard)
{
    const double ppms[] = { 200, -200 };
    for (double ppm : ppms) {
        SCOPED_TRACE(ppm);
        const auto t0 = std::chrono::steady_clock::now();
        TempDir dir;
        LogCapture log;
        const std::string path = dir.Path("drift.avi");
        SoundRun run;
        run.ppm = ppm;
        run.jitter = kRate / 500;
        run.seconds = 600;
        const std::vector<int64_t> marks = { 2 * kRate, 20 * kRate, 300 * kRate, 590 * kRate, 598 * kRate };
        const int64_t end = WriteRun(path, run, marks);
        ASSERT_GT(end, 0);
        DecodedAudio audio;
        ASSERT_EQ(DecodeAudio(path, &audio), 0);
        std::vector<double> errors = MarkErrors(audio, run, marks);
        printf("[ measured ] %+.0f ppm: marks at 2 s, 20 s, 300 s, 590 s, 598 s off by", ppm);
        for (double e : errors)
            printf(" %+.2f", e);
        printf(" ms; %.1f s\n", Since(t0));
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_LT(std::fabs(errors[i]), 20.0) << "mark " << i; // NaN fails too
        // Stretching, never silence or dropped samples.
        EXPECT_TRUE(log.Matching("silence inserted").empty());
        EXPECT_TRUE(log.Matching("samples dropped").empty());
        // One continuous track up to the last chunk's end.
        EXPECT_EQ(audio.first, 0);
        EXPECT_NEAR(static_cast<double>(audio.left.size()), static_cast<double>(end), 2.0 * kChunk);
    }
}

// Stamps that jump: past about 100 ms the gap is filled with silence (or the
// overlap dropped) at once, with a line in the log; a smaller jump is worked
// off by stretching. Either way the track stays one continuous stream.
TEST(AvSync, AbsorbsJumpsInTheStamps)
{
    struct Case {
        const char* what;
        int64_t jump;
        const char* line; // logged once, or null for none
        double first_tolerance_ms; // for the mark 0.5 s after the jump
    } cases[] = {
        { "a source stalled for 300 ms", kRate * 3 / 10, "silence inserted", 5 },
        { "stamps 300 ms back", -kRate * 3 / 10, "samples dropped", 5 },
        { "a source stalled for 50 ms", kRate / 20, nullptr, 55 },
        { "stamps 50 ms back", -kRate / 20, nullptr, 55 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto t0 = std::chrono::steady_clock::now();
        TempDir dir;
        LogCapture log;
        const std::string path = dir.Path("jump.avi");
        SoundRun run;
        run.seconds = 140;
        run.jump_at = 10 * kRate - 10 * kRate % kChunk; // at a chunk's start
        run.jump = c.jump;
        const std::vector<int64_t> marks = { 5 * kRate, run.jump_at + kRate / 2, run.jump_at + 125 * kRate };
        const int64_t end = WriteRun(path, run, marks);
        ASSERT_GT(end, 0);
        DecodedAudio audio;
        ASSERT_EQ(DecodeAudio(path, &audio), 0);
        std::vector<double> errors = MarkErrors(audio, run, marks);
        printf("[ measured ] %s: marks at 5 s, 10.5 s, 135 s off by %+.2f %+.2f %+.2f ms; %.1f s\n", c.what,
               errors[0], errors[1], errors[2], Since(t0));
        EXPECT_LT(std::fabs(errors[0]), 5.0);
        EXPECT_LT(std::fabs(errors[1]), c.first_tolerance_ms);
        EXPECT_LT(std::fabs(errors[2]), 5.0);
        if (c.line) {
            EXPECT_EQ(log.Matching(c.line).size(), 1u);
        } else {
            EXPECT_TRUE(log.Matching("silence inserted").empty());
            EXPECT_TRUE(log.Matching("samples dropped").empty());
        }
        // One stream without holes: packets numbered 0, 1, 2, ... up to the
        // end of the last chunk.
        ProbedFile file;
        ASSERT_EQ(ProbeFile(path, &file), 0);
        ASSERT_EQ(file.streams.size(), 2u);
        const std::vector<ProbedPacket>& packets = file.streams[1].packets;
        for (size_t i = 0; i < packets.size(); ++i)
            ASSERT_EQ(packets[i].pts, static_cast<int64_t>(i));
        EXPECT_EQ(audio.first, 0);
        EXPECT_NEAR(static_cast<double>(audio.left.size()), static_cast<double>(end), 2.0 * kChunk);
    }
}
