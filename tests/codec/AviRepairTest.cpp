// Recordings cut off as a killed program leaves them, mended; files that are
// not unfinished recordings left alone; a packer whose file reaches the
// file-size limit stops writing and says so.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "AudioConverter.h"
#include "AviProbe.h"
#include "AviRepair.h"
#include "AviRepairTask.h"
#include "AvPacker.h"
#include "AvPackerListener.h"
#include "AvWriter.h"
#include "CodecTestSupport.h"
#include "MMPacket.h"
#include "VideoScaler.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFps = 25;
constexpr int kSamplesPerPicture = 44100 / kFps;

std::vector<uint8_t> NoisePicture(int width, int height, int index)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    std::minstd_rand random(static_cast<unsigned>(index + 1));
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(random());
    return out;
}

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes `pictures` pictures with their sound, as a recording does, and calls
// `during(i)` after picture i while the file is still open: what is on disk
// then is what a program killed at that moment leaves.
void Record(const std::string& path, int pictures, const std::function<void(int)>& during)
{
    AvWriter writer;
    ASSERT_EQ(writer.Open(path.c_str(), 160, 120, kFps), 0);
    VideoScaler scaler;
    ASSERT_EQ(scaler.Init(160, 120, 0, 32, 160, 120), 0);
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);
    during(-1);
    int64_t sound = 0;
    for (int i = 0; i < pictures; ++i) {
        std::vector<uint8_t> pic = NoisePicture(160, 120, i);
        AVFrame* picture = scaler.Scale(pic.data(), static_cast<int>(pic.size()), i);
        ASSERT_NE(picture, nullptr);
        writer.WriteVideo(picture);
        while (sound < static_cast<int64_t>(i + 1) * kSamplesPerPicture) {
            std::vector<uint8_t> samples = ToneChunk(1152, sound);
            writer.WriteAudio(converter.Convert(samples.data(), static_cast<int>(samples.size()), sound));
            sound += 1152;
        }
        during(i);
    }
    writer.Close();
}

// The length libavformat gives the file, in seconds, and whether a seek to
// its middle lands on a picture.
struct Opened {
    double seconds = -1;
    bool seeks = false;
    bool indexed = false;
};

Opened Open(const std::string& path)
{
    Opened o;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return o;
    if (avformat_find_stream_info(in, nullptr) >= 0 && in->duration > 0) {
        o.seconds = static_cast<double>(in->duration) / AV_TIME_BASE;
        AVPacket* packet = av_packet_alloc();
        const int64_t middle = in->duration / 2;
        if (avformat_seek_file(in, -1, INT64_MIN, middle, middle, 0) >= 0) {
            while (av_read_frame(in, packet) >= 0) {
                const AVStream* s = in->streams[packet->stream_index];
                const bool picture = s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
                const double at = static_cast<double>(packet->pts) * av_q2d(s->time_base);
                av_packet_unref(packet);
                if (picture) {
                    o.seeks = at > o.seconds / 4 && at < o.seconds * 3 / 4;
                    break;
                }
            }
        }
        av_packet_free(&packet);
        o.indexed = avformat_index_get_entries_count(in->streams[0]) > 0;
    }
    avformat_close_input(&in);
    return o;
}

struct CutCase {
    const char* name;
    // Bytes of the recording as it stood while it was written, of the
    // finished recording, and the pictures written by then; the cut file.
    std::function<std::string(const std::vector<std::string>& while_open, const std::string& finished)> cut;
    int min_pictures; // pictures the mended file must hold at least
    int max_pictures; // and at most
};

class AviRepairCut : public ::testing::TestWithParam<CutCase> {};

constexpr int kPictures = 40;

TEST_P(AviRepairCut, MendsTheFileWithItsLengthAndIndex)
{
    const CutCase& c = GetParam();
    TempDir dir;
    LogCapture log;
    const std::string recording = dir.Path("recording.avi");
    std::vector<std::string> whileOpen; // [0] after the header, [i + 1] after picture i
    Record(recording, kPictures, [&](int) { whileOpen.push_back(Bytes(recording)); });
    ASSERT_EQ(whileOpen.size(), static_cast<size_t>(kPictures + 1));
    const std::string finished = Bytes(recording);
    ASSERT_EQ(AviRepair::Inspect(recording), 0);

    const std::string path = dir.Path("cut.avi");
    Put(path, c.cut(whileOpen, finished));
    ASSERT_EQ(AviRepair::Inspect(path), 1) << c.name;
    ASSERT_EQ(AviRepair::Repair(path), 0) << c.name;
    EXPECT_FALSE(fs::exists(path + ".repair"));
    EXPECT_EQ(AviRepair::Inspect(path), 0) << c.name;
    EXPECT_EQ(log.Matching("repaired the unfinished recording").size(), 1u);

    std::vector<std::vector<uint8_t>> pictures;
    int width = 0;
    int height = 0;
    ASSERT_EQ(DecodePicturesRgb(path, &pictures, &width, &height), 0);
    const int count = static_cast<int>(pictures.size());
    EXPECT_GE(count, c.min_pictures) << c.name;
    EXPECT_LE(count, c.max_pictures) << c.name;
    if (count < 4)
        return;
    EXPECT_EQ(width, 160);
    // The header gives the length: that of the pictures kept, within one.
    const Opened o = Open(path);
    EXPECT_NEAR(o.seconds, static_cast<double>(count) / kFps, 1.0 / kFps + 1e-6) << c.name;
    EXPECT_TRUE(o.indexed) << c.name;
    EXPECT_TRUE(o.seeks) << c.name;
    // The sound is kept too, as long as the pictures within a picture or two.
    const double sound = static_cast<double>(DecodeAudioSamples(path)) / 44100;
    EXPECT_NEAR(sound, static_cast<double>(count) / kFps, 0.1) << c.name;
}

// The muxer keeps packets in time order across the streams and holds a
// picture back until sound of its time comes, for two picture periods at
// most: the last two pictures written may not be in the file yet.
INSTANTIATE_TEST_SUITE_P(
    CutPoints, AviRepairCut,
    ::testing::Values(
        CutCase{ "header only", [](const auto& open, const auto&) { return open[0]; }, 0, 0 },
        CutCase{ "after ten pictures", [](const auto& open, const auto&) { return open[10]; }, 8, 10 },
        CutCase{ "in the middle of a packet",
                 [](const auto& open, const auto&) { return open[20].substr(0, open[20].size() - 700); }, 17, 19 },
        CutCase{ "everything but the index",
                 [](const auto&, const std::string& finished) {
                     return finished.substr(0, finished.rfind("idx1"));
                 },
                 kPictures, kPictures },
        CutCase{ "the index cut short",
                 [](const auto&, const std::string& finished) { return finished.substr(0, finished.size() - 100); },
                 kPictures, kPictures }),
    [](const ::testing::TestParamInfo<CutCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

// Finished recordings, files that only bear the name, and a repair called
// off are left exactly as they were.
TEST(AviRepair, LeavesOtherFilesAsTheyAre)
{
    TempDir dir;
    LogCapture log;
    const std::string finished = dir.Path("finished.avi");
    std::string cutBytes;
    Record(finished, 10, [&](int i) {
        if (i == 5)
            cutBytes = Bytes(finished);
    });
    const std::string finishedBytes = Bytes(finished);
    std::minstd_rand random(7);
    std::string garbage(5000, '\0');
    for (char& ch : garbage)
        ch = static_cast<char>(random());
    struct Other {
        const char* name;
        std::string bytes;
        int state;
    };
    const std::vector<Other> others = {
        { "finished.avi", finishedBytes, 0 },
        { "garbage.avi", garbage, -1 },
        { "empty.avi", "", -1 },
        { "wave.avi", "RIFF\x24\0\0\0WAVEfmt ", -1 },
        { "short.avi", "RIFF", -1 },
        { "header.avi", finishedBytes.substr(0, 12), 1 },
    };
    for (const Other& o : others) {
        Put(dir.Path(o.name), o.bytes);
        EXPECT_EQ(AviRepair::Inspect(dir.Path(o.name)), o.state) << o.name;
    }
    // Not an AVI name: not looked at.
    Put(dir.Path("cut.mp4"), cutBytes);
    // Written just now: may still be being written.
    Put(dir.Path("busy.avi"), cutBytes);
    fs::last_write_time(dir.Path("header.avi"), fs::file_time_type::clock::now() - std::chrono::minutes(5));

    const std::vector<std::string> found = AviRepair::FindUnfinished(dir.path());
    EXPECT_EQ(found, std::vector<std::string>{ dir.Path("header.avi") });
    EXPECT_EQ(log.Matching("is not an AVI file").size(), 4u);
    EXPECT_EQ(log.Matching("busy.avi is not finished but was written just now").size(), 1u);

    // Nothing in it to copy: the repair gives up and leaves it.
    EXPECT_EQ(AviRepair::Repair(dir.Path("header.avi")), -1);
    EXPECT_EQ(AviRepair::Repair(dir.Path("garbage.avi")), -1);
    EXPECT_EQ(log.Matching("garbage.avi: not readable as AVI").size(), 1u);
    std::atomic<bool> cancel{ true };
    EXPECT_EQ(AviRepair::Repair(dir.Path("busy.avi"), &cancel), -1);
    for (const Other& o : others)
        EXPECT_EQ(Bytes(dir.Path(o.name)), o.bytes) << o.name;
    EXPECT_EQ(Bytes(dir.Path("busy.avi")), cutBytes);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".repair") << entry.path();
}

// The task mends what it found when it started, on its own thread.
TEST(AviRepair, TaskMendsTheFolderOnItsThread)
{
    TempDir dir;
    LogCapture log;
    std::vector<std::string> names = { "a.avi", "b.avi" };
    for (const std::string& name : names) {
        std::string cut;
        Record(dir.Path(name.c_str()), 30, [&](int i) {
            if (i == 20)
                cut = Bytes(dir.Path(name.c_str()));
        });
        Put(dir.Path(name.c_str()), cut);
        fs::last_write_time(dir.Path(name.c_str()), fs::file_time_type::clock::now() - std::chrono::minutes(5));
    }
    AviRepairTask task;
    ASSERT_EQ(task.Start(dir.path()), 0);
    task.Wait();
    EXPECT_EQ(task.Repaired(), 2);
    for (const std::string& name : names) {
        EXPECT_EQ(AviRepair::Inspect(dir.Path(name.c_str())), 0) << name;
        // 21 pictures were written, the last two perhaps still waiting for their sound.
        const double seconds = Open(dir.Path(name.c_str())).seconds;
        EXPECT_GE(seconds, 19.0 / kFps - 1e-6) << name;
        EXPECT_LE(seconds, 21.0 / kFps + 1e-6) << name;
    }
    EXPECT_EQ(log.Matching("found an unfinished recording").size(), 2u);
}

class FailureListener : public AvPackerListener {
public:
    void OnPackerFailed(const std::string& file, const std::string& reason) override
    {
        m_file = file;
        m_reason = reason;
        ++m_calls;
    }
    std::string m_file;
    std::string m_reason;
    std::atomic<int> m_calls{ 0 };
};

// A file-size limit for this process while it lives, with the signal that
// would end the process at the limit ignored.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_signal);
    }
    bool Set() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_signal)(int) = SIG_DFL;
    bool m_set = false;
};

// A small file system of its own, full after `bytes` (root only).
class SmallDisk {
public:
    SmallDisk(const std::string& folder, size_t bytes)
        : m_folder(folder)
    {
        fs::create_directories(folder);
        const std::string command =
            "mount -t tmpfs -o size=" + std::to_string(bytes) + " quorvix-test '" + folder + "' 2>/dev/null";
        m_mounted = std::system(command.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            std::system(("umount '" + m_folder + "'").c_str());
    }
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

struct FullFileCase {
    const char* name;
    bool disk; // a full file system, else the file-size limit
    const char* reason;
};

class AvPackerFullFile : public ::testing::TestWithParam<FullFileCase> {};

// The file stops taking data: the packer stops writing, tells its listener
// once with the system's words, Stop still returns, and what was written
// before decodes, in a file finished at once that a repair leaves as long.
TEST_P(AvPackerFullFile, StopsTheWritingAndSaysSo)
{
    const FullFileCase& c = GetParam();
    TempDir dir;
    LogCapture log;
    constexpr size_t kRoom = 400 * 1024;
    std::optional<SmallDisk> disk;
    if (c.disk)
        disk.emplace(dir.Path("disk"), kRoom);
    if (c.disk && !disk->Mounted())
        GTEST_SKIP() << "no file system can be mounted here";
    const std::string path = c.disk ? dir.Path("disk/full.avi") : dir.Path("limit.avi");
    FailureListener listener;
    AvPacker packer;
    packer.SetListener(&listener);
    {
        FileSizeLimit limit(c.disk ? RLIM_INFINITY : kRoom);
        ASSERT_TRUE(limit.Set());
        ASSERT_EQ(packer.Open(path.c_str(), 320, 240, 32, 0, 320, 240, kFps), 0);
        int64_t sound = 0;
        for (int i = 0; i < 2000 && listener.m_calls == 0; ++i) {
            std::vector<uint8_t> pic = NoisePicture(320, 240, i);
            MMPacket picture;
            ASSERT_EQ(picture.CopyFrom(pic.data(), static_cast<int32_t>(pic.size()), i), 0);
            picture.type = MMPacket::kPicture;
            packer.Push(&picture);
            while (sound < static_cast<int64_t>(i + 1) * kSamplesPerPicture) {
                std::vector<uint8_t> samples = ToneChunk(1152, sound);
                MMPacket chunk;
                ASSERT_EQ(chunk.CopyFrom(samples.data(), static_cast<int32_t>(samples.size()), sound), 0);
                chunk.type = MMPacket::kSound;
                packer.Push(&chunk);
                sound += 1152;
            }
            WaitFor([] { return false; }, 10);
        }
        ASSERT_TRUE(WaitFor([&] { return listener.m_calls > 0; }, 20000));
        EXPECT_TRUE(packer.Failed());
        packer.Stop();
    }
    EXPECT_EQ(listener.m_calls, 1);
    EXPECT_EQ(listener.m_file, path);
    EXPECT_EQ(listener.m_reason, c.reason);
    EXPECT_EQ(log.Matching(("recording into " + path + " stopped: " + c.reason).c_str()).size(), 1u);
    EXPECT_LE(fs::file_size(path), kRoom);

    std::vector<std::vector<uint8_t>> pictures;
    int width = 0;
    int height = 0;
    ASSERT_EQ(DecodePicturesRgb(path, &pictures, &width, &height), 0);
    EXPECT_GE(pictures.size(), 3u);
    // The writer kept room for the end of the file: it is finished at once,
    // with its length and index, and needs no repair.
    EXPECT_EQ(AviRepair::Inspect(path), 0);
    const Opened finished = Open(path);
    EXPECT_NEAR(finished.seconds, static_cast<double>(pictures.size()) / kFps, 2.0 / kFps);
    EXPECT_TRUE(finished.indexed);
    EXPECT_TRUE(finished.seeks);
    std::string mend = path;
    if (c.disk) {
        // No room for the mended copy: the file stays as it is.
        const std::string before = Bytes(path);
        EXPECT_EQ(AviRepair::Repair(path), -1);
        EXPECT_EQ(Bytes(path), before);
        EXPECT_FALSE(fs::exists(path + ".repair"));
        mend = dir.Path("moved.avi");
        fs::copy_file(path, mend);
    }
    ASSERT_EQ(AviRepair::Repair(mend), 0);
    EXPECT_NEAR(Open(mend).seconds, static_cast<double>(pictures.size()) / kFps, 2.0 / kFps);

    // The same packer records the next file as usual.
    const std::string next = dir.Path("next.avi");
    ASSERT_EQ(packer.Open(next.c_str(), 320, 240, 32, 0, 320, 240, kFps), 0);
    EXPECT_FALSE(packer.Failed());
    packer.Stop();
    EXPECT_FALSE(packer.Failed());
    EXPECT_EQ(listener.m_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Causes, AvPackerFullFile,
                         ::testing::Values(FullFileCase{ "file_size_limit", false, "File too large" },
                                           FullFileCase{ "full_disk", true, "No space left on device" }),
                         [](const ::testing::TestParamInfo<FullFileCase>& info) { return info.param.name; });

} // namespace
