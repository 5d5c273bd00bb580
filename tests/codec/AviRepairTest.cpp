// Recordings cut off as a killed program or a full disk leaves them, mended
// by a copy and in place; files that are not unfinished recordings left
// alone; a packer whose file reaches the file-size limit stops writing and
// says so.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "AviProbe.h"
#include "AviRepair.h"
#include "AvPacker.h"
#include "AvPackerListener.h"
#include "CodecTestSupport.h"
#include "MMPacket.h"
#include "RecordingFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFps = kRecordingFps;
constexpr int kSamplesPerPicture = 44100 / kFps;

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

// The files in `folder` besides `keep`: copies or anything else left behind.
std::vector<std::string> OtherFiles(const std::string& folder, const std::vector<std::string>& keep)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end())
            out.push_back(name);
    }
    return out;
}

// What a mended file must be: finished, not found unfinished again, read by
// libavformat with the packets the cut file held, and of their length.
void ExpectMended(const std::string& folder, const std::string& path, const std::vector<PacketDigest>& packets,
                  int pictures, const char* what)
{
    EXPECT_EQ(AviRepair::Inspect(path), 0) << what;
    EXPECT_TRUE(AviRepair::FindUnfinished(folder).empty()) << what;
    EXPECT_EQ(WholePackets(path), packets) << what;
    if (pictures >= 4) {
        EXPECT_NEAR(Open(path).seconds, static_cast<double>(pictures) / kFps, 2.0 / kFps + 1e-6) << what;
    }
}

struct CutCase {
    const char* name;
    // Bytes of the recording as it stood while it was written, of the
    // finished recording, and the pictures written by then; the cut file.
    std::function<std::string(const std::vector<std::string>& while_open, const std::string& finished)> cut;
    int min_pictures; // pictures the mended file must hold at least
    int max_pictures; // and at most
};

class AviRepairCut : public ::testing::TestWithParam<std::tuple<CutCase, AviRepair::Method>> {};

constexpr int kPictures = 40;

TEST_P(AviRepairCut, MendsTheFileWithItsLengthAndIndex)
{
    const auto& [c, method] = GetParam();
    const bool inPlace = method == AviRepair::Method::kInPlace;
    TempDir dir;
    LogCapture log;
    const std::string recording = dir.Path("recording.avi");
    std::vector<std::string> whileOpen; // [0] after the header, [i + 1] after picture i
    Record(recording, kPictures, [&](int) { whileOpen.push_back(Bytes(recording)); });
    ASSERT_EQ(whileOpen.size(), static_cast<size_t>(kPictures + 1));
    const std::string finished = Bytes(recording);
    ASSERT_EQ(AviRepair::Inspect(recording), 0);
    fs::remove(recording);

    const std::string path = dir.Path("cut.avi");
    Put(path, c.cut(whileOpen, finished));
    ASSERT_EQ(AviRepair::Inspect(path), 1) << c.name;
    const std::vector<PacketDigest> packets = WholePackets(path);
    ASSERT_EQ(AviRepair::Repair(path, nullptr, method), 0) << c.name;
    EXPECT_EQ(OtherFiles(dir.path(), { "cut.avi" }), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(log.Matching("repaired the unfinished recording").size(), 1u);
    EXPECT_EQ(!log.Matching("in place").empty(), inPlace);

    std::vector<std::vector<uint8_t>> pictures;
    int width = 0;
    int height = 0;
    ASSERT_EQ(DecodePicturesRgb(path, &pictures, &width, &height), 0);
    const int count = static_cast<int>(pictures.size());
    EXPECT_GE(count, c.min_pictures) << c.name;
    EXPECT_LE(count, c.max_pictures) << c.name;
    ExpectMended(dir.path(), path, packets, count, c.name);
    if (count < 4)
        return;
    EXPECT_EQ(width, 160);
    // The header gives the length, and the index a seek to the middle.
    const Opened o = Open(path);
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
    ::testing::Combine(
        ::testing::Values(
            CutCase{ "header only", [](const auto& open, const auto&) { return open[0]; }, 0, 0 },
            CutCase{ "after ten pictures", [](const auto& open, const auto&) { return open[10]; }, 8, 10 },
            CutCase{ "in the middle of a packet",
                     [](const auto& open, const auto&) { return open[20].substr(0, open[20].size() - 700); }, 17,
                     19 },
            CutCase{ "a last packet without its pad byte",
                     [](const auto& open, const auto&) {
                         // Ends right after a packet of odd size.
                         const std::string& bytes = open[20];
                         for (size_t at = bytes.find("movi") + 4; at + 8 <= bytes.size();) {
                             uint32_t size = 0;
                             memcpy(&size, bytes.data() + at + 4, 4);
                             if (at + 8 + size >= bytes.size() - 2000 && (size & 1))
                                 return bytes.substr(0, at + 8 + size);
                             at += 8 + size + (size & 1);
                         }
                         return std::string();
                     },
                     15, 19 },
            CutCase{ "everything but the index",
                     [](const auto&, const std::string& finished) {
                         return finished.substr(0, finished.rfind("idx1"));
                     },
                     kPictures, kPictures },
            CutCase{ "the index cut short",
                     [](const auto&, const std::string& finished) {
                         return finished.substr(0, finished.size() - 100);
                     },
                     kPictures, kPictures },
            CutCase{ "zeros after the last packet",
                     [](const auto& open, const auto&) { return open[10] + std::string(100000, '\0'); }, 8, 10 }),
        ::testing::Values(AviRepair::Method::kCopy, AviRepair::Method::kInPlace)),
    [](const auto& info) {
        std::string name = std::get<0>(info.param).name;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name + (std::get<1>(info.param) == AviRepair::Method::kCopy ? "_by_a_copy" : "_in_place");
    });

// Finished recordings, files that only bear the name, a file libavformat
// refuses once mended, and a repair called off are left exactly as they
// were; the folder is read whether its name ends with a separator or not.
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
    // The header of a recording killed before its first packet, its sound
    // stream's header one byte short: libavformat refuses that file.
    std::string refused = finishedBytes.substr(0, finishedBytes.find("movi") + 4);
    refused[refused.find("strh", refused.find("strh") + 4) + 4] = 55;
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
        { "refused.avi", refused, 1 },
    };
    for (const Other& o : others) {
        Put(dir.Path(o.name), o.bytes);
        EXPECT_EQ(AviRepair::Inspect(dir.Path(o.name)), o.state) << o.name;
    }
    // Not an AVI name: not looked at.
    Put(dir.Path("cut.mp4"), cutBytes);
    Put(dir.Path("called-off.avi"), cutBytes);

    for (const std::string& folder : { dir.path(), dir.path() + "/" }) {
        const std::vector<std::string> found = AviRepair::FindUnfinished(folder);
        EXPECT_EQ(found, (std::vector<std::string>{ dir.Path("called-off.avi"), dir.Path("header.avi"),
                                                    dir.Path("refused.avi") }))
            << folder;
    }
    EXPECT_EQ(log.Matching("is not an AVI file").size(), 8u);

    // Nothing in it to copy: the repair gives up and leaves it.
    for (AviRepair::Method method : { AviRepair::Method::kCopy, AviRepair::Method::kInPlace }) {
        EXPECT_EQ(AviRepair::Repair(dir.Path("header.avi"), nullptr, method), -1);
        EXPECT_EQ(AviRepair::Repair(dir.Path("garbage.avi"), nullptr, method), -1);
        EXPECT_EQ(AviRepair::Repair(dir.Path("refused.avi"), nullptr, method), -1);
        std::atomic<bool> cancel{ true };
        EXPECT_EQ(AviRepair::Repair(dir.Path("called-off.avi"), &cancel, method), -1);
    }
    EXPECT_EQ(log.Matching("garbage.avi: it is no AVI file").size(), 2u);
    EXPECT_EQ(log.Matching("refused.avi in place: not readable as AVI: Invalid data found when processing input once "
                           "mended; left as it is")
                  .size(),
              1u);
    for (const Other& o : others)
        EXPECT_EQ(Bytes(dir.Path(o.name)), o.bytes) << o.name;
    EXPECT_EQ(Bytes(dir.Path("called-off.avi")), cutBytes);
    EXPECT_EQ(OtherFiles(dir.path(), { "finished.avi", "garbage.avi", "empty.avi", "wave.avi", "short.avi",
                                       "header.avi", "refused.avi", "cut.mp4", "called-off.avi" }),
              std::vector<std::string>{});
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
    // Mending it anyway, on the full disk too, keeps every picture.
    ASSERT_EQ(AviRepair::Repair(path), 0);
    EXPECT_NEAR(Open(path).seconds, static_cast<double>(pictures.size()) / kFps, 2.0 / kFps);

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

int VideoPackets(const std::vector<PacketDigest>& packets)
{
    return static_cast<int>(
        std::count_if(packets.begin(), packets.end(), [](const PacketDigest& p) { return p.stream == 0; }));
}

struct NoRoomCase {
    const char* name;
    bool disk; // a nearly full file system, else a file size limit at the file's size
    bool indexed; // room for the index
};

class AviRepairNoRoom : public ::testing::TestWithParam<NoRoomCase> {};

// A mended copy does not fit: the file is mended in place, with its index
// when there is room for that.
TEST_P(AviRepairNoRoom, MendsTheFileInPlace)
{
    const NoRoomCase& c = GetParam();
    TempDir dir;
    LogCapture log;
    const std::string cut = KilledRecording(dir.Path("source.avi"), kPictures, 35);
    fs::remove(dir.Path("source.avi"));
    std::optional<SmallDisk> disk;
    std::string folder = dir.path();
    if (c.disk) {
        folder = dir.Path("disk");
        disk.emplace(folder, cut.size() + 256 * 1024);
        if (!disk->Mounted())
            GTEST_SKIP() << "no file system can be mounted here";
    }
    const std::string path = folder + "/cut.avi";
    Put(path, cut);
    ASSERT_EQ(fs::file_size(path), cut.size());
    const std::vector<PacketDigest> packets = WholePackets(path);
    {
        FileSizeLimit limit(c.disk ? RLIM_INFINITY : cut.size());
        ASSERT_TRUE(limit.Set());
        EXPECT_EQ(AviRepair::Repair(path), 0);
    }
    EXPECT_EQ(log.Matching("repaired the unfinished recording").size(), 1u);
    EXPECT_EQ(log.Matching(c.indexed ? "in place:" : "in place without an index:").size(), 1u);
    ExpectMended(folder, path, packets, VideoPackets(packets), c.name);
    EXPECT_EQ(OtherFiles(folder, { "cut.avi" }), std::vector<std::string>{});
    if (c.indexed) {
        EXPECT_TRUE(Open(path).seeks);
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, AviRepairNoRoom,
                         ::testing::Values(NoRoomCase{ "nearly_full_disk", true, true },
                                           NoRoomCase{ "file_size_limit", false, false }),
                         [](const ::testing::TestParamInfo<NoRoomCase>& info) { return info.param.name; });

// A file written through a descriptor with runs of zeros skipped, not
// written: a file of a few GiB takes little room on the disk.
struct SparseFile {
    int fd = -1;
    int64_t pos = 0;
    int64_t size = 0;
};

int WriteSparse(void* opaque, uint8_t* data, int size)
{
    static const std::vector<uint8_t> zeros(1 << 16);
    SparseFile* f = static_cast<SparseFile*>(opaque);
    if (size > static_cast<int>(zeros.size()) || memcmp(data, zeros.data(), static_cast<size_t>(size)) != 0) {
        if (pwrite(f->fd, data, static_cast<size_t>(size), f->pos) != size)
            return AVERROR(EIO);
    }
    f->pos += size;
    f->size = std::max(f->size, f->pos);
    return size;
}

int64_t SeekSparse(void* opaque, int64_t offset, int whence)
{
    SparseFile* f = static_cast<SparseFile*>(opaque);
    if (whence == AVSEEK_SIZE)
        return f->size;
    f->pos = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? f->pos + offset
             : (whence & ~AVSEEK_FORCE) == SEEK_END ? f->size + offset
                                                      : offset;
    return f->pos;
}

// What a program killed while recording past the first RIFF chunk (1 GiB)
// of an OpenDML file leaves: `pictures` MPEG-4 pictures of 4 MiB (zeros but
// for their picture header and their last byte) and MP3 sound of their length,
// written through libavformat's AVI writer, no trailer, the last packet cut
// off.
void WriteBigKilledRecording(const std::string& path, int pictures)
{
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "avi", nullptr), 0);
    AVStream* video = avformat_new_stream(out, nullptr);
    AVStream* audio = avformat_new_stream(out, nullptr);
    ASSERT_TRUE(video && audio);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_MPEG4;
    video->codecpar->width = 320;
    video->codecpar->height = 240;
    video->time_base = { 1, kFps };
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_MP3;
    audio->codecpar->sample_rate = 44100;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->codecpar->frame_size = 1152;
    audio->codecpar->bit_rate = 128000;
    audio->time_base = { 1, 44100 };
    SparseFile file;
    file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file.fd, 0);
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
    out->pb = avio_alloc_context(buffer, 1 << 16, 1, &file, nullptr, WriteSparse, SeekSparse);
    out->flags |= AVFMT_FLAG_CUSTOM_IO;
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    std::minstd_rand random(3);
    int64_t sound = 0;
    for (int i = 0; i < pictures; ++i) {
        const int size = (4 << 20) + i % 3;
        ASSERT_EQ(av_new_packet(packet, size), 0);
        memset(packet->data, 0, static_cast<size_t>(size));
        const bool key = i % 12 == 0;
        const uint8_t header[] = { 0, 0, 1, 0xb6, static_cast<uint8_t>(key ? 0x00 : 0x40) };
        memcpy(packet->data, header, sizeof header);
        packet->data[size - 1] = static_cast<uint8_t>(i % 255 + 1);
        packet->stream_index = 0;
        packet->pts = packet->dts = i;
        packet->duration = 1;
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        av_packet_rescale_ts(packet, { 1, kFps }, video->time_base);
        ASSERT_EQ(av_interleaved_write_frame(out, packet), 0);
        // Sound up to the picture's end, 1152 samples a packet.
        while (sound * 1152 * kFps < static_cast<int64_t>(i + 1) * 44100) {
            // An MP3 frame: 128 kbit/s at 44100 Hz, 417 bytes.
            ASSERT_EQ(av_new_packet(packet, 417), 0);
            for (int b = 0; b < 417; ++b)
                packet->data[b] = static_cast<uint8_t>(random());
            memcpy(packet->data, "\xff\xfb\x90\x00", 4);
            packet->stream_index = 1;
            packet->pts = packet->dts = sound * 1152;
            packet->duration = 1152;
            packet->flags = AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(packet, { 1, 44100 }, audio->time_base);
            ASSERT_EQ(av_interleaved_write_frame(out, packet), 0);
            ++sound;
        }
    }
    avio_flush(out->pb);
    EXPECT_EQ(ftruncate(file.fd, file.size - 1000), 0);
    close(file.fd);
    av_packet_free(&packet);
    av_freep(&out->pb->buffer);
    avio_context_free(&out->pb);
    avformat_free_context(out);
}

// An OpenDML recording cut off in its second RIFF chunk, mended in place:
// the new chunk gets its own index, listed in each stream's super index, so
// that libavformat indexes and reads every packet and knows the length.
TEST(AviRepair, MendsAnOpenDmlRecordingInPlace)
{
    // The pictures are no real ones: libavformat's parser would complain of each.
    struct Quiet {
        int level = av_log_get_level();
        Quiet() { av_log_set_level(AV_LOG_QUIET); }
        ~Quiet() { av_log_set_level(level); }
    } quiet;
    TempDir dir;
    LogCapture log;
    const std::string path = dir.Path("big.avi");
    constexpr int kBig = 300;
    WriteBigKilledRecording(path, kBig);
    ASSERT_GT(fs::file_size(path), int64_t(1) << 30);
    ASSERT_EQ(AviRepair::Inspect(path), 1);
    const std::vector<PacketDigest> packets = WholePackets(path);
    const int pictures = VideoPackets(packets);
    ASSERT_GE(pictures, kBig - 4);

    ASSERT_EQ(AviRepair::Repair(path, nullptr, AviRepair::Method::kInPlace), 0);
    EXPECT_EQ(log.Matching("in place:").size(), 1u);
    EXPECT_EQ(AviRepair::Inspect(path), 0);
    EXPECT_EQ(WholePackets(path), packets);
    AVFormatContext* in = nullptr;
    ASSERT_GE(avformat_open_input(&in, path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(avformat_index_get_entries_count(in->streams[0]), pictures);
    EXPECT_EQ(avformat_index_get_entries_count(in->streams[1]), static_cast<int>(packets.size()) - pictures);
    EXPECT_NEAR(static_cast<double>(in->streams[0]->duration) * av_q2d(in->streams[0]->time_base),
                static_cast<double>(pictures) / kFps, 1e-6);
    avformat_close_input(&in);
}

} // namespace
