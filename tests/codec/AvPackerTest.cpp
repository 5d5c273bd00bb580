#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "AviProbe.h"
#include "AvPacker.h"
#include "CodecTestSupport.h"
#include "MMPacket.h"
#include "MemPool.h"

namespace {
constexpr int kW = 64;
constexpr int kH = 48;

// Every block of the pool, taken and given back; the number that were free.
int FreeBlocks(MemPool& pool)
{
    std::vector<uint8_t*> taken;
    while (uint8_t* p = pool.Malloc(1))
        taken.push_back(p);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        pool.Free(*it);
    return static_cast<int>(taken.size());
}

MMPacket PoolPicture(MemPool& pool, int64_t pts, uint8_t shade)
{
    MMPacket rec;
    rec.allocator = &pool;
    uint8_t* block = pool.Malloc(kW * kH * 4);
    if (block) {
        memset(block, shade, kW * kH * 4);
        rec.Assign(block, kW * kH * 4, pts, true);
    }
    rec.type = MMPacket::kPicture;
    return rec;
}

MMPacket SoundChunk(int64_t pts)
{
    std::vector<uint8_t> samples = ToneChunk(1152, pts);
    MMPacket rec;
    rec.CopyFrom(samples.data(), static_cast<int32_t>(samples.size()), pts);
    rec.type = MMPacket::kSound;
    return rec;
}

uint32_t Fourcc(const char* s)
{
    return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16
        | static_cast<uint32_t>(s[3]) << 24;
}
} // namespace

TEST(AvPacker, KeepsTwoPicturesWaitingAndNeverDropsSound)
{
    TempDir dir;
    LogCapture log;
    MemPool pool;
    ASSERT_EQ(pool.Init(kW * kH * 4, 4), 0);
    const std::string path = dir.Path("queue.avi");
    AvPacker packer;
    ASSERT_EQ(packer.Open(path.c_str(), kW, kH, 32, 0, kW, kH, 25), 0);

    // Hold the packer thread inside the first picture's write.
    log.HoldOn("save a video packet");
    MMPacket first = PoolPicture(pool, 0, 0x10);
    packer.Push(&first);
    ASSERT_TRUE(log.WaitHeld(10000));

    MMPacket a = PoolPicture(pool, 1, 0x40);
    MMPacket s1 = SoundChunk(1152);
    MMPacket b = PoolPicture(pool, 2, 0x80);
    MMPacket s2 = SoundChunk(2304);
    EXPECT_EQ(FreeBlocks(pool), 1);
    MMPacket c = PoolPicture(pool, 3, 0xc0);
    ASSERT_FALSE(c.IsEmpty());
    uint8_t* third = c.data;
    packer.Push(&a);
    packer.Push(&s1);
    packer.Push(&b);
    packer.Push(&s2);
    packer.Push(&c);
    // The third waiting picture went straight back to the pool.
    uint8_t* again = pool.Malloc(1);
    EXPECT_EQ(again, third);
    pool.Free(again);
    log.Release();
    ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() == 3 && FreeBlocks(pool) == 4; }, 10000));

    // More sound, then one more picture: once that picture is written, every
    // chunk before it has been handled.
    for (int i = 3; i < 8; ++i) {
        MMPacket s = SoundChunk(i * 1152);
        packer.Push(&s);
    }
    MMPacket last = PoolPicture(pool, 4, 0xff);
    packer.Push(&last);
    ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() == 4 && FreeBlocks(pool) == 4; }, 10000));
    packer.Stop();
    EXPECT_EQ(FreeBlocks(pool), 4);
    EXPECT_EQ(LoggedVideoPts(log), (std::vector<int64_t>{ 0, 1, 2, 4 }));
    EXPECT_EQ(packer.PicturesDropped(), 1);
    EXPECT_EQ(packer.PicturesWritten(), 4);

    ProbedFile file;
    ASSERT_EQ(ProbeFile(path, &file), 0);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].packets.size(), 4u);
    // The track runs from 0 to the end of the last chunk (stamped 7 x 1152),
    // and the encoder adds its delay: eight or nine MP3 frames.
    EXPECT_GE(file.streams[1].packets.size(), 8u);
    EXPECT_LE(file.streams[1].packets.size(), 9u);
}

TEST(AvPacker, ReleasesQueuedRecordsAtStop)
{
    TempDir dir;
    LogCapture log;
    MemPool pool;
    ASSERT_EQ(pool.Init(kW * kH * 4, 4), 0);
    AvPacker packer;
    ASSERT_EQ(packer.Open(dir.Path("stop.avi").c_str(), kW, kH, 32, 0, kW, kH, 25), 0);
    log.HoldOn("save a video packet");
    MMPacket first = PoolPicture(pool, 0, 0);
    packer.Push(&first);
    ASSERT_TRUE(log.WaitHeld(10000));
    MMPacket a = PoolPicture(pool, 1, 0);
    MMPacket b = PoolPicture(pool, 2, 0);
    packer.Push(&a);
    packer.Push(&b);
    for (int i = 0; i < 20; ++i) {
        MMPacket s = SoundChunk(i * 1152);
        packer.Push(&s);
    }
    EXPECT_EQ(FreeBlocks(pool), 1);
    log.Release();
    packer.Stop();
    EXPECT_EQ(FreeBlocks(pool), 4);
    // After Stop nothing is kept: a late record is released at once.
    MMPacket late = PoolPicture(pool, 9, 0);
    packer.Push(&late);
    EXPECT_EQ(FreeBlocks(pool), 4);
}

// The end of a recording: whatever was pushed before Stop, however much of
// it still waited for the packer's turns, goes into the file.
TEST(AvPacker, StopWritesEverythingPushedBeforeIt)
{
    TempDir dir;
    LogCapture log;
    MemPool pool;
    ASSERT_EQ(pool.Init(kW * kH * 4, 4), 0);
    const std::string path = dir.Path("tail.avi");
    AvPacker packer;
    ASSERT_EQ(packer.Open(path.c_str(), kW, kH, 32, 0, kW, kH, 25), 0);
    // Two pictures and half a second of sound pushed at once, then the stop:
    // the packer takes one record every few milliseconds, so nearly all of
    // it is still queued when Stop comes.
    MMPacket first = PoolPicture(pool, 0, 0x20);
    MMPacket second = PoolPicture(pool, 1, 0x60);
    packer.Push(&first);
    packer.Push(&second);
    const int chunks = 20;
    for (int i = 0; i < chunks; ++i) {
        MMPacket s = SoundChunk(i * 1152);
        packer.Push(&s);
    }
    packer.Stop();
    EXPECT_EQ(FreeBlocks(pool), 4);
    EXPECT_EQ(packer.PicturesWritten(), 2);

    ProbedFile file;
    ASSERT_EQ(ProbeFile(path, &file), 0);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].packets.size(), 2u);
    // Every chunk decodes: the sound reaches the end of the last one.
    EXPECT_GE(DecodeAudioSamples(path), int64_t(chunks) * 1152);
}

TEST(AvPacker, StopRightAfterOpenGivesAValidEmptyFile)
{
    TempDir dir;
    const std::string path = dir.Path("empty.avi");
    AvPacker packer;
    ASSERT_EQ(packer.Open(path.c_str(), 1366, 768, 32, 0, 1280, 720, 25), 0);
    packer.Stop();
    ProbedFile file;
    ASSERT_EQ(ProbeFile(path, &file), 0);
    EXPECT_EQ(file.format, "avi");
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].width, 1280);
    EXPECT_EQ(file.streams[0].height, 720);
    EXPECT_TRUE(file.streams[0].packets.empty());
    EXPECT_TRUE(file.streams[1].packets.empty());
    packer.Stop(); // a second Stop does nothing
}

TEST(AvPacker, RefusesToRecordWhatItCannotWrite)
{
    TempDir dir;
    LogCapture log;
    MemPool pool;
    ASSERT_EQ(pool.Init(kW * kH * 4, 4), 0);
    struct Case {
        const char* what;
        std::string path;
        uint32_t compression;
        int bits;
    } cases[] = {
        { "folder that does not exist", dir.Path("no/such/folder/x.avi"), 0, 32 },
        { "a file in place of the folder", dir.Path("plain/x.avi"), 0, 32 },
        { "planar 4:2:0 pictures", dir.Path("i420.avi"), Fourcc("I420"), 12 },
        { "unknown container", dir.Path("x.notacontainer"), 0, 32 },
    };
    FILE* plain = fopen(dir.Path("plain").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    fclose(plain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AvPacker packer;
        EXPECT_EQ(packer.Open(c.path.c_str(), kW, kH, c.bits, c.compression, kW, kH, 25), -1);
        MMPacket pic = PoolPicture(pool, 0, 0);
        MMPacket snd = SoundChunk(0);
        packer.Push(&pic);
        packer.Push(&snd);
        EXPECT_EQ(FreeBlocks(pool), 4) << "a refused picture goes back at once";
        packer.Stop();
        EXPECT_FALSE(std::filesystem::exists(c.path));
    }
    EXPECT_GE(log.Matching("failed to open ts file to write").size(), 2u);
}

TEST(AvPacker, KeepsColoursAndTheTopRow)
{
    // Red over blue, in each source layout the recorders produce.
    const uint8_t red[3] = { 230, 20, 30 };
    const uint8_t blue[3] = { 20, 40, 220 };
    struct Case {
        const char* layout;
        uint32_t compression;
        int bits;
    } cases[] = {
        { "bgra", 0, 32 },
        { "bgr24", 0, 24 },
        { "yuyv", Fourcc("YUY2"), 16 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        TempDir dir;
        LogCapture log;
        const std::string path = dir.Path("colour.avi");
        const int w = 96, h = 64;
        AvPacker packer;
        ASSERT_EQ(packer.Open(path.c_str(), w, h, c.bits, c.compression, w, h, 25), 0);
        std::vector<uint8_t> pic = TwoColourPicture(c.layout, w, h, red, blue);
        for (int i = 0; i < 3; ++i) {
            MMPacket rec;
            rec.CopyFrom(pic.data(), static_cast<int32_t>(pic.size()), i);
            rec.type = MMPacket::kPicture;
            packer.Push(&rec);
            ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() == static_cast<size_t>(i + 1); }, 10000));
        }
        packer.Stop();

        std::vector<std::vector<uint8_t>> pictures;
        int dw = 0, dh = 0;
        ASSERT_EQ(DecodePicturesRgb(path, &pictures, &dw, &dh), 0);
        ASSERT_EQ(pictures.size(), 3u);
        ASSERT_EQ(dw, w);
        ASSERT_EQ(dh, h);
        for (const std::vector<uint8_t>& rgb : pictures) {
            const uint8_t* top = &rgb[(static_cast<size_t>(h / 4) * w + w / 2) * 3];
            const uint8_t* bottom = &rgb[(static_cast<size_t>(3 * h / 4) * w + w / 2) * 3];
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(top[k], red[k], 12) << "top, channel " << k;
                EXPECT_NEAR(bottom[k], blue[k], 12) << "bottom, channel " << k;
            }
        }
    }
}
