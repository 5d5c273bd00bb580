#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "AudioConverter.h"
#include "AviProbe.h"
#include "AviRepair.h"
#include "AvWriter.h"
#include "CodecTestSupport.h"
#include "VideoScaler.h"

namespace {
// A moving picture, so that every picture codes to a packet of its own.
std::vector<uint8_t> MovingPicture(int width, int height, int index)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(x * 2 + index * 8);
            p[1] = static_cast<uint8_t>(y * 2);
            p[2] = static_cast<uint8_t>(index * 16);
            p[3] = 0;
        }
    return out;
}

struct Recording {
    std::vector<int32_t> picture_pts;
    std::vector<int64_t> chunk_pts;
};

void Write(const std::string& path, const Recording& rec, int src_w, int src_h, int dst_w, int dst_h)
{
    AvWriter writer;
    ASSERT_EQ(writer.Open(path.c_str(), dst_w, dst_h, 25), 0);
    VideoScaler scaler;
    ASSERT_EQ(scaler.Init(src_w, src_h, 0, 32, dst_w, dst_h), 0);
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);
    size_t chunk = 0;
    for (size_t i = 0; i < rec.picture_pts.size(); ++i) {
        std::vector<uint8_t> pic = MovingPicture(src_w, src_h, static_cast<int>(i));
        AVFrame* picture = scaler.Scale(pic.data(), static_cast<int>(pic.size()), rec.picture_pts[i]);
        ASSERT_NE(picture, nullptr);
        writer.WriteVideo(picture);
        // Sound between pictures, as the packer interleaves them.
        for (int k = 0; k < 2 && chunk < rec.chunk_pts.size(); ++k, ++chunk) {
            std::vector<uint8_t> samples = ToneChunk(1152, rec.chunk_pts[chunk]);
            writer.WriteAudio(converter.Convert(samples.data(), static_cast<int>(samples.size()), rec.chunk_pts[chunk]));
        }
    }
    for (; chunk < rec.chunk_pts.size(); ++chunk) {
        std::vector<uint8_t> samples = ToneChunk(1152, rec.chunk_pts[chunk]);
        writer.WriteAudio(converter.Convert(samples.data(), static_cast<int>(samples.size()), rec.chunk_pts[chunk]));
    }
    if (AVFrame* tail = converter.Flush())
        writer.WriteAudio(tail);
    writer.Close();
}

std::vector<int64_t> Stamps(const ProbedStream& s)
{
    std::vector<int64_t> out;
    for (const ProbedPacket& p : s.packets)
        out.push_back(p.pts);
    return out;
}
} // namespace

TEST(AvWriter, WritesAnAviWithMpeg4AndMp3Streams)
{
    TempDir dir;
    LogCapture log;
    Recording rec;
    // A gap (3 to 7), a repeated index (8 twice), and enough pictures for a
    // second group of pictures.
    const std::vector<int32_t> written = { 0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                           20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31 };
    rec.picture_pts = written;
    rec.picture_pts.insert(rec.picture_pts.begin() + 6, 8);
    for (int i = 0; i < 20; ++i)
        rec.chunk_pts.push_back(1152 + i * 1152);
    const std::string path = dir.Path("streams.avi");
    Write(path, rec, 200, 150, 160, 120);

    ProbedFile file;
    ASSERT_EQ(ProbeFile(path, &file), 0);
    EXPECT_EQ(file.format, "avi");
    ASSERT_EQ(file.streams.size(), 2u);
    const ProbedStream& video = file.streams[0];
    EXPECT_EQ(video.type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.codec, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(video.width, 160);
    EXPECT_EQ(video.height, 120);
    EXPECT_EQ(av_cmp_q(video.time_base, AVRational{ 1, 25 }), 0);
    const ProbedStream& audio = file.streams[1];
    EXPECT_EQ(audio.type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(audio.codec, AV_CODEC_ID_MP3);
    EXPECT_EQ(audio.sample_rate, 44100);
    EXPECT_EQ(audio.channels, 2);

    // The file keeps the pictures at their indices: the gap stays a gap, the
    // repeated picture is dropped before it reaches the encoder.
    EXPECT_EQ(Stamps(video), std::vector<int64_t>(written.begin(), written.end()));
    EXPECT_EQ(LoggedVideoPts(log), std::vector<int64_t>(written.begin(), written.end()));
    EXPECT_EQ(log.Matching("drop a video frame, pts=8").size(), 1u);
    ASSERT_FALSE(video.packets.empty());
    EXPECT_TRUE(video.packets[0].key);
    // No B-frames and a group of 25 pictures: key pictures at most 25 apart.
    size_t last_key = 0;
    for (size_t i = 0; i < video.packets.size(); ++i)
        if (video.packets[i].key) {
            EXPECT_LE(i - last_key, 25u);
            last_key = i;
        }
    EXPECT_GE(last_key, 1u);

    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> pictures;
    ASSERT_EQ(DecodePicturesRgb(path, &pictures, &w, &h), 0);
    EXPECT_EQ(pictures.size(), written.size());
}

TEST(AvWriter, NumbersAudioPacketsFromZeroWhereverTheSoundStarts)
{
    // The track starts at time 0 whatever the first chunk's stamp: silence
    // fills the time before it, and packets follow each other from 0.
    struct Case {
        int64_t first_chunk;
    } cases[] = { { 0 }, { 1152 }, { 41 * 1152 }, { 41 * 1152 + 500 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_chunk);
        TempDir dir;
        LogCapture log;
        Recording rec;
        for (int i = 0; i < 12; ++i)
            rec.chunk_pts.push_back(c.first_chunk + i * 1152 + (i % 3) * 100); // a little jitter
        const std::string path = dir.Path("numbers.avi");
        Write(path, rec, 64, 48, 64, 48);
        std::vector<int64_t> pts = LoggedAudioPts(log);
        // Enough packets for the sound up to the last chunk's end.
        ASSERT_GE(static_cast<int64_t>(pts.size()), (c.first_chunk + 12 * 1152) / 1152);
        for (size_t i = 0; i < pts.size(); ++i)
            EXPECT_EQ(pts[i], static_cast<int64_t>(i)) << i;
        ProbedFile file;
        ASSERT_EQ(ProbeFile(path, &file), 0);
        ASSERT_EQ(file.streams.size(), 2u);
        EXPECT_EQ(Stamps(file.streams[1]), pts);
    }
}

TEST(AvWriter, AFailedAudioEncodeKeepsTheNumbering)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir.Path("failed.avi");
    AvWriter writer;
    ASSERT_EQ(writer.Open(path.c_str(), 64, 48, 25), 0);
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);

    // A frame the writer refuses: interleaved integers, not planar floats.
    AVFrame* bad = av_frame_alloc();
    bad->nb_samples = 1152;
    bad->format = AV_SAMPLE_FMT_S16;
    bad->sample_rate = 44100;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&bad->ch_layout, &stereo);
    ASSERT_EQ(av_frame_get_buffer(bad, 0), 0);

    for (int i = 0; i < 10; ++i) {
        if (i == 5) {
            EXPECT_EQ(writer.WriteAudio(bad), -1);
            continue;
        }
        std::vector<uint8_t> samples = ToneChunk(1152, 1152 + i * 1152);
        EXPECT_GE(writer.WriteAudio(converter.Convert(samples.data(), 4608, 1152 + i * 1152)), 0);
    }
    writer.Close();
    av_frame_free(&bad);
    EXPECT_EQ(log.Matching("Error encoding audio frame").size(), 1u);
    std::vector<int64_t> pts = LoggedAudioPts(log);
    ASSERT_GE(pts.size(), 9u);
    for (size_t i = 0; i < pts.size(); ++i)
        EXPECT_EQ(pts[i], static_cast<int64_t>(i));

    ProbedFile file;
    ASSERT_EQ(ProbeFile(path, &file), 0);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[1].packets.size(), pts.size());
}

TEST(AvWriter, LaysFramesWithoutAUsableStampAfterTheLast)
{
    // No stamp, or one more than an hour away: the frame follows the last one.
    const int64_t odd[] = { AV_NOPTS_VALUE, INT64_MAX, INT64_MIN + 1, int64_t{ 3601 } * 44100,
                            -int64_t{ 3601 } * 44100 };
    for (int64_t stamp : odd) {
        SCOPED_TRACE(stamp);
        TempDir dir;
        const std::string path = dir.Path("odd.avi");
        AvWriter writer;
        ASSERT_EQ(writer.Open(path.c_str(), 64, 48, 25), 0);
        AudioConverter converter;
        ASSERT_EQ(converter.Init(), 0);
        const int chunks = 20;
        for (int i = 0; i < chunks; ++i) {
            std::vector<uint8_t> samples = ToneChunk(1152, i * 1152);
            AVFrame* frame = converter.Convert(samples.data(), 4608, 2000 + i * 1152);
            ASSERT_NE(frame, nullptr);
            if (i == 10)
                frame->pts = stamp;
            EXPECT_GE(writer.WriteAudio(frame), 0);
        }
        writer.Close();
        EXPECT_NEAR(static_cast<double>(DecodeAudioSamples(path)), 2000 + chunks * 1152, 2 * 1152);
    }
}

TEST(AvWriter, DrainsTheEncodersBeforeTheTrailer)
{
    TempDir dir;
    const std::string path = dir.Path("drained.avi");
    Recording rec;
    const int chunks = 30;
    for (int i = 0; i < chunks; ++i)
        rec.chunk_pts.push_back(i * 1152);
    for (int i = 0; i < 3; ++i)
        rec.picture_pts.push_back(i);
    Write(path, rec, 64, 48, 64, 48);

    int64_t samples = DecodeAudioSamples(path);
    EXPECT_GE(samples, chunks * 1152);
    EXPECT_LE(samples, (chunks + 1) * 1152);
    ProbedFile file;
    ASSERT_EQ(ProbeFile(path, &file), 0);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].packets.size(), 3u);
}

TEST(AvWriter, FailsCleanlyWhenTheFileCannotBeMade)
{
    TempDir dir;
    LogCapture log;
    AvWriter writer;
    const std::string path = dir.Path("missing/folder/x.avi");
    EXPECT_EQ(writer.Open(path.c_str(), 64, 48, 25), -1);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(log.Matching("failed to open ts file to write \n").size(), 1u);
    VideoScaler scaler;
    ASSERT_EQ(scaler.Init(64, 48, 0, 32, 64, 48), 0);
    std::vector<uint8_t> pic(64 * 48 * 4);
    EXPECT_EQ(writer.WriteVideo(scaler.Scale(pic.data(), static_cast<int>(pic.size()), 0)), -1);
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);
    std::vector<uint8_t> samples = ToneChunk(1152, 0);
    EXPECT_EQ(writer.WriteAudio(converter.Convert(samples.data(), 4608, 0)), -1);
    writer.Close();
    writer.Close();

    EXPECT_EQ(writer.Open(dir.Path("rate.avi").c_str(), 64, 48, 0), -1) << "no frame rate";
    EXPECT_EQ(writer.Open(dir.Path("name.unknownext").c_str(), 64, 48, 25), -1) << "no container";
}

namespace {
// The bytes of a file; empty for a folder.
std::string Contents(const std::string& path)
{
    if (std::filesystem::is_directory(path))
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whether another process could take the file's exclusive lock right now:
// 1 it could, 0 it is held, -1 the file cannot be opened.
int LockableFromAnotherProcess(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            _exit(2);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            _exit(1);
        _exit(errno == EWOULDBLOCK ? 0 : 3);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status) == 1 ? 1 : WEXITSTATUS(status) == 0 ? 0 : -1;
}
} // namespace

// A recording never replaces what already has its name, whatever it is, and
// never writes through a symbolic link: the target of a planted link stays
// as it was, a dangling one's target is not made.
TEST(AvWriter, NeverReplacesAFileNorFollowsALink)
{
    TempDir dir;
    LogCapture log;
    const std::string victim = dir.Path("victim.dat");
    const std::string precious(5000, 'v');
    Put(victim, precious);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.Path("elsewhere"));
    const std::string nowhere = dir.Path("elsewhere/made-by-the-recording.avi");
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        { "an earlier recording", "file.avi", [&](const std::string& p) { Put(p, "earlier recording"); } },
        { "a link to someone's file", "link.avi",
          [&](const std::string& p) { std::filesystem::create_symlink(victim, p); } },
        { "a dangling link", "dangling.avi",
          [&](const std::string& p) { std::filesystem::create_symlink(nowhere, p); } },
        { "a folder", "folder.avi", [&](const std::string& p) { std::filesystem::create_directory(p); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Path(c.name);
        c.plant(path);
        const auto type = std::filesystem::symlink_status(path).type();
        const std::string before = Contents(path);
        AvWriter writer;
        EXPECT_EQ(writer.Open(path.c_str(), 64, 48, 25), -1);
        EXPECT_TRUE(writer.NameTaken());
        EXPECT_FALSE(writer.IsOpen());
        writer.Close();
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), type) << "still there as it was";
        EXPECT_EQ(Contents(path), before);
    }
    EXPECT_EQ(Contents(victim), precious);
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    EXPECT_TRUE(log.Matching("failed to open ts file to write").empty()) << "a taken name is no failure of the disk";

    // A name that is free is taken as usual.
    AvWriter writer;
    ASSERT_EQ(writer.Open(dir.Path("free.avi").c_str(), 64, 48, 25), 0);
    EXPECT_FALSE(writer.NameTaken());
    writer.Close();
    ProbedFile file;
    EXPECT_EQ(ProbeFile(dir.Path("free.avi"), &file), 0);
}

// The file is locked from its creation until it is closed, so that another
// program (the start-up repair of a second instance) leaves it alone; and
// the space reserved for its end is given back when it is closed.
TEST(AvWriter, LocksTheFileWhileItIsWritten)
{
    TempDir dir;
    const std::string path = dir.Path("locked.avi");
    AvWriter writer;
    ASSERT_EQ(writer.Open(path.c_str(), 64, 48, 25), 0);
    EXPECT_EQ(LockableFromAnotherProcess(path), 0);
    // Another descriptor in this process is turned away as well.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    writer.Close();
    EXPECT_EQ(LockableFromAnotherProcess(path), 1);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, st.st_size + 64 * 1024) << "reserved space given back";
}

// Whatever the limit, the writer stops in time to end the file below it: the
// file is finished (its RIFF complete, its index written), and holds every
// picture the writer counted as written, skipped pictures included.
TEST(AvWriter, EndsTheFileBelowTheSizeLimit)
{
    const rlim_t limits[] = { 24 * 1024, 37 * 1024 + 5, 100 * 1024, 333 * 1024 + 1 };
    for (rlim_t limitBytes : limits) {
        SCOPED_TRACE(limitBytes);
        TempDir dir;
        LogCapture log;
        const std::string path = dir.Path("limit.avi");
        AvWriter writer;
        VideoScaler scaler;
        ASSERT_EQ(scaler.Init(160, 120, 0, 32, 160, 120), 0);
        AudioConverter converter;
        ASSERT_EQ(converter.Init(), 0);
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limit = old;
        limit.rlim_cur = limitBytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ASSERT_EQ(writer.Open(path.c_str(), 160, 120, 25), 0);
        int32_t pts = 0;
        int64_t sound = 0;
        for (int i = 0; i < 5000 && writer.WriteError() == 0; ++i) {
            std::vector<uint8_t> pic = MovingPicture(160, 120, i);
            writer.WriteVideo(scaler.Scale(pic.data(), static_cast<int>(pic.size()), pts));
            pts += i % 3 == 2 ? 4 : 1; // every third picture is followed by a gap
            for (; sound < int64_t(pts) * 1764; sound += 1152) {
                std::vector<uint8_t> samples = ToneChunk(1152, sound);
                writer.WriteAudio(converter.Convert(samples.data(), 4608, sound));
            }
        }
        const int error = writer.WriteError();
        const int written = writer.VideoPacketsWritten();
        writer.Close();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);

        EXPECT_EQ(error, AVERROR(EFBIG));
        EXPECT_EQ(log.Matching("the file takes no more data: File too large").size(), 1u);
        EXPECT_LE(std::filesystem::file_size(path), limitBytes);
        EXPECT_EQ(AviRepair::Inspect(path), 0) << "finished";
        ProbedFile file;
        ASSERT_EQ(ProbeFile(path, &file), 0);
        ASSERT_EQ(file.streams.size(), 2u);
        EXPECT_EQ(static_cast<int>(file.streams[0].packets.size()), written);
        ASSERT_FALSE(file.streams[0].packets.empty());
    }
}

namespace {
// A small file system of its own mounted on `folder` (root only): "tmpfs" and
// "ext2" of `bytes`, "ramfs" without a size.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& kind, const std::string& folder, size_t bytes)
        : m_folder(folder)
    {
        std::filesystem::create_directories(folder);
        std::string command;
        if (kind == "ext2") {
            const std::string image = folder + ".img";
            command = "truncate -s " + std::to_string(bytes) + " '" + image + "' && mkfs.ext2 -q -F '" + image
                + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + folder + "'";
        } else if (kind == "tmpfs") {
            command = "mount -t tmpfs -o size=" + std::to_string(bytes) + " quorvix-test '" + folder + "'";
        } else {
            command = "mount -t ramfs quorvix-test '" + folder + "'";
        }
        m_mounted = std::system((command + " 2>/dev/null").c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            std::system(("umount '" + m_folder + "'").c_str());
    }
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};
} // namespace

// The disk fills up: the writer stops in time to end the file in the room it
// kept, reserved beforehand (tmpfs) or, where the file system cannot reserve
// space (ext2), checked as free room; a file system that neither reserves
// nor counts its room (ramfs) records as usual.
TEST(AvWriter, EndsTheFileOnAFullDisk)
{
    struct Case {
        const char* kind;
        bool fills;
        bool reserves;
    } cases[] = { { "tmpfs", true, true }, { "ext2", true, false }, { "ramfs", false, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        LogCapture log;
        SmallFileSystem disk(c.kind, dir.Path("disk"), 600 * 1024);
        if (!disk.Mounted()) {
            std::printf("no %s can be mounted here: case skipped\n", c.kind);
            continue;
        }
        const std::string path = dir.Path("disk/full.avi");
        AvWriter writer;
        VideoScaler scaler;
        ASSERT_EQ(scaler.Init(160, 120, 0, 32, 160, 120), 0);
        AudioConverter converter;
        ASSERT_EQ(converter.Init(), 0);
        ASSERT_EQ(writer.Open(path.c_str(), 160, 120, 25), 0);
        int64_t sound = 0;
        const int pictures = c.fills ? 5000 : 30;
        for (int i = 0; i < pictures && writer.WriteError() == 0; ++i) {
            std::vector<uint8_t> pic = MovingPicture(160, 120, i);
            writer.WriteVideo(scaler.Scale(pic.data(), static_cast<int>(pic.size()), i));
            for (; sound < int64_t(i + 1) * 1764; sound += 1152) {
                std::vector<uint8_t> samples = ToneChunk(1152, sound);
                writer.WriteAudio(converter.Convert(samples.data(), 4608, sound));
            }
        }
        const int error = writer.WriteError();
        const int written = writer.VideoPacketsWritten();
        writer.Close();

        EXPECT_EQ(error, c.fills ? AVERROR(ENOSPC) : 0);
        EXPECT_EQ(log.Matching("the file takes no more data: No space left on device").size(), c.fills ? 1u : 0u);
        EXPECT_EQ(log.Matching("cannot reserve space").size(), c.reserves ? 0u : 1u);
        EXPECT_EQ(AviRepair::Inspect(path), 0) << "finished";
        ProbedFile file;
        ASSERT_EQ(ProbeFile(path, &file), 0);
        ASSERT_EQ(file.streams.size(), 2u);
        EXPECT_EQ(static_cast<int>(file.streams[0].packets.size()), written);
        EXPECT_GT(written, c.fills ? 10 : 29);
    }
}
