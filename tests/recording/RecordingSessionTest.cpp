// The recording session on its own: one time line for pictures and sound,
// stamped by the moment each was captured; the end of a recording; failures.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "AviProbe.h"
#include "CodecTestSupport.h"
#include "MMPacket.h"
#include "MediaFormat.h"
#include "MemPool.h"
#include "OS_Time.h"
#include "RecordingListener.h"
#include "RecordingSession.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 64;
constexpr int kH = 48;
constexpr int kFps = 25;

RecordingSetup SmallScreen(const std::string& folder)
{
    RecordingSetup setup;
    setup.folder = folder;
    setup.tag = "screen";
    setup.source = PictureFormat{ kW, kH, 32, 0 };
    setup.outputWidth = kW;
    setup.outputHeight = kH;
    setup.fps = kFps;
    setup.pooledPictures = true;
    return setup;
}

void PushPicture(RecordingSession& session, int64_t captureUs)
{
    MMPacket picture;
    picture.allocator = session.PicturePool();
    uint8_t* block = session.PicturePool()->Malloc(kW * kH * 4);
    ASSERT_NE(block, nullptr);
    memset(block, 0x80, kW * kH * 4);
    picture.Assign(block, kW * kH * 4, 0, true);
    session.PushPicture(picture, captureUs);
}

class FaultListener : public RecordingListener {
public:
    void OnRecordingFailed(RecordingFault f, const std::string& file, const std::string& why) override
    {
        ++calls;
        fault = f;
        this->file = file;
        reason = why;
    }
    int calls = 0;
    RecordingFault fault = RecordingFault::kFile;
    std::string file, reason;
};

std::vector<fs::path> FilesIn(const std::string& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        files.push_back(e.path());
    return files;
}

} // namespace

// Pictures go to the index of the period they were captured in, however late
// they arrive; sound to the sample of its capture moment; nothing captured
// before the start is recorded.
TEST(RecordingSession, StampsEverySourceByItsCaptureMoment)
{
    TempDir dir;
    LogCapture log;
    RecordingSession session;
    std::string reason;
    ASSERT_EQ(session.Start(SmallScreen(dir.path()), reason), 0) << reason;
    ASSERT_TRUE(session.IsRecording());
    const int64_t t0 = session.StartedAtUs();
    EXPECT_LE(t0, OS_MonotonicUs());

    // Captured 15 ms before and after the middle of their periods, and one
    // from before the recording.
    PushPicture(session, t0 - 100000);
    const int64_t offsets[] = { 0, 15000, -15000, 10000, 0, -19000, 19000, 0 };
    for (int k = 0; k < 8; ++k) {
        PushPicture(session, t0 + k * 40000 + offsets[k]);
        // The packer keeps two pictures waiting; give it time for each.
        ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() == size_t(k + 1); }, 10000));
    }
    // A tone from 100 ms on, in blocks of 1152 frames; and a block from
    // before the start, which is left out.
    const int64_t soundStartUs = t0 + 100000;
    session.OnAudioSamples(ToneChunk(1152, 0).data(), MediaFormat::kAudioBlockFrames, t0 - 500000);
    for (int b = 0; b < 10; ++b)
        session.OnAudioSamples(ToneChunk(1152, b * 1152).data(), MediaFormat::kAudioBlockFrames,
                               soundStartUs + int64_t(b) * 1152 * 1000000 / 44100);
    session.Stop();
    EXPECT_FALSE(session.IsRecording());

    EXPECT_EQ(LoggedVideoPts(log), (std::vector<int64_t>{ 0, 1, 2, 3, 4, 5, 6, 7 }));
    ASSERT_EQ(FilesIn(dir.path()).size(), 1u);
    // The tone sounds from its capture moment on: 100 ms, sample 4410.
    DecodedAudio decoded;
    ASSERT_EQ(DecodeAudio(session.FileName(), &decoded), 0);
    size_t onset = 0;
    while (onset < decoded.left.size() && std::fabs(decoded.left[onset]) < 0.05f)
        ++onset;
    EXPECT_NEAR(double(decoded.first + int64_t(onset)), 4410.0, 45.0) << "samples";
    EXPECT_EQ(FilesIn(dir.path())[0].string(), session.FileName());
}

TEST(RecordingSession, AFailureIsReportedOnceWithTheFile)
{
    TempDir dir;
    RecordingSession session;
    FaultListener listener;
    session.SetListener(&listener);
    session.Fail(RecordingFault::kSource, "before any recording");
    EXPECT_EQ(listener.calls, 0);
    std::string reason;
    ASSERT_EQ(session.Start(SmallScreen(dir.path()), reason), 0) << reason;
    session.Fail(RecordingFault::kSource, "the screen changed");
    session.Fail(RecordingFault::kFile, "No space left on device");
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(listener.fault, RecordingFault::kSource);
    EXPECT_EQ(listener.file, session.FileName());
    EXPECT_EQ(listener.reason, "the screen changed");
    session.Stop();
    // A new recording reports again.
    ASSERT_EQ(session.Start(SmallScreen(dir.path()), reason), 0) << reason;
    session.Fail(RecordingFault::kFile, "File too large");
    EXPECT_EQ(listener.calls, 2);
    session.Stop();
}

// The pool is sized for the source's pictures, whatever their size.
TEST(RecordingSession, SizesTheFramePoolForItsPictures)
{
    TempDir dir;
    RecordingSession session;
    for (const PictureFormat& picture : { PictureFormat{ 5120, 2880, 32, 0 }, PictureFormat{ 320, 240, 32, 0 } }) {
        SCOPED_TRACE(picture.width);
        RecordingSetup setup = SmallScreen(dir.path());
        setup.source = picture;
        std::string reason;
        ASSERT_EQ(session.Start(setup, reason), 0) << reason;
        EXPECT_EQ(session.PicturePool()->BlockSize(), uint32_t(picture.Bytes()));
        EXPECT_EQ(session.PicturePool()->Count(), RecordingSession::kPoolBlocks);
        session.Stop();
    }
}

// A file the writer began but could not finish setting up is not left behind.
TEST(RecordingSession, AFileThatCannotBeBegunIsRemoved)
{
    TempDir dir;
    RecordingSession session;
    std::string reason;
    // Room for part of the header only.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int started = session.Start(SmallScreen(dir.path()), reason);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(started, -1);
    EXPECT_FALSE(session.IsRecording());
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(FilesIn(dir.path()).empty());
}
