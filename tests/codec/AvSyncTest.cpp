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

} // namespace

// A burst at the first sample of the chunk stamped 1 s and the one bright
// picture stamped 1 s come out of the file at the same moment, wherever the
// sound starts.
TEST(AvSync, SoundAndPictureStampedAlikePlayTogether)
{
    struct Case {
        const char* what;
        int64_t first_stamp; // of the first chunk
    } cases[] = {
        { "sound from 0.3 s", kRate * 3 / 10 },
        { "sound from the marked chunk", kRate },
        { "sound from 0", 0 },
        { "sound from a moment between two samples of the encoder's frame", 12345 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.Path("together.avi");
        AvWriter writer;
        ASSERT_EQ(writer.Open(path.c_str(), kW, kH, 25), 0);
        VideoScaler scaler;
        ASSERT_EQ(scaler.Init(kW, kH, 0, 32, kW, kH), 0);
        AudioConverter converter;
        ASSERT_EQ(converter.Init(), 0);
        // Chunks are stamped so that one starts at exactly 1 s.
        int64_t stamp = kRate - ((kRate - c.first_stamp) / kChunk) * kChunk;
        const int64_t sound_start = stamp;
        const MarkedSound sound({ kRate - sound_start });
        for (int picture = 0; picture < 40; ++picture) {
            std::vector<uint8_t> pic = Grey(picture == 25 ? 0xf0 : 0x10);
            writer.WriteVideo(scaler.Scale(pic.data(), static_cast<int>(pic.size()), picture));
            for (; stamp < (picture + 1) * kRate / 25; stamp += kChunk)
                WriteSound(writer, converter, sound, { stamp, stamp - sound_start });
        }
        FinishSound(writer, converter);

        std::vector<DecodedPicture> pictures;
        ASSERT_EQ(DecodePictureTimes(path, &pictures), 0);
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
