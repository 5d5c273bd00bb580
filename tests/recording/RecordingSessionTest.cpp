// The recording session on its own: one time line for pictures and sound,
// stamped by the moment each was captured; the end of a recording; failures.

#include <atomic>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "AviProbe.h"
#include "AviRepair.h"
#include "CodecTestSupport.h"
#include "MMPacket.h"
#include "MediaFormat.h"
#include "MemPool.h"
#include "OS_Time.h"
#include "RecordingListener.h"
#include "RecordingName.h"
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
        fault = f;
        this->file = file;
        reason = why;
        ++calls; // after the rest: a reader that sees the count sees them
    }
    std::atomic<int> calls{0};
    RecordingFault fault = RecordingFault::kFile;
    std::string file, reason;
};

// A picture in a buffer of its own, as a camera's are.
void PushCopiedPicture(RecordingSession& session, int64_t captureUs, uint8_t shade)
{
    std::vector<uint8_t> bytes(kW * kH * 4, shade);
    MMPacket picture;
    ASSERT_EQ(picture.CopyFrom(bytes.data(), static_cast<int32_t>(bytes.size()), 0), 0);
    session.PushPicture(picture, captureUs);
}

// Pictures `from` to `to` - 1 of the time line, with their sound, each
// written before the next is pushed.
void Record(RecordingSession& session, LogCapture& log, int from, int to)
{
    const int64_t t0 = session.StartedAtUs();
    constexpr int64_t kSamplesPerPicture = MediaFormat::kAudioRate / kFps;
    constexpr int kBlock = MediaFormat::kAudioBlockFrames;
    for (int k = from; k < to; ++k) {
        const size_t written = LoggedVideoPts(log).size();
        // The sound blocks that begin during this picture.
        for (int64_t b = (k * kSamplesPerPicture + kBlock - 1) / kBlock; b * kBlock < (k + 1) * kSamplesPerPicture; ++b)
            session.OnAudioSamples(ToneChunk(kBlock, b * kBlock).data(), kBlock,
                                   t0 + b * kBlock * 1000000 / MediaFormat::kAudioRate);
        PushPicture(session, t0 + int64_t(k) * 40000);
        ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() > written; }, 10000)) << k;
    }
}

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The name a screen recording started at `when` gets in `folder`.
std::string NameAt(const std::string& folder, std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char name[64];
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S-screen.avi", &local);
    return (fs::path(folder) / name).string();
}

// The number of a recording's file name "YYYYMMDD-hhmmss-screen[-N].avi":
// 1 without one, N with one, 0 for any other name.
int NumberOf(const std::string& name)
{
    const std::string digits = "0123456789";
    if (name.size() < 26 || name.find_first_not_of(digits) != 8 || name[8] != '-'
        || name.find_first_not_of(digits, 9) != 15 || name.compare(15, 7, "-screen") != 0
        || name.compare(name.size() - 4, 4, ".avi") != 0)
        return 0;
    const std::string rest = name.substr(22, name.size() - 26);
    if (rest.empty())
        return 1;
    if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0' || rest.find_first_not_of(digits, 1) != std::string::npos)
        return 0;
    const int number = std::stoi(rest.substr(1));
    return number >= 2 ? number : 0;
}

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
    EXPECT_EQ(listener.calls.load(), 0);
    std::string reason;
    ASSERT_EQ(session.Start(SmallScreen(dir.path()), reason), 0) << reason;
    session.Fail(RecordingFault::kSource, "the screen changed");
    session.Fail(RecordingFault::kFile, "No space left on device");
    EXPECT_EQ(listener.calls.load(), 1);
    EXPECT_EQ(listener.fault, RecordingFault::kSource);
    EXPECT_EQ(listener.file, session.FileName());
    EXPECT_EQ(listener.reason, "the screen changed");
    session.Stop();
    // A new recording reports again.
    ASSERT_EQ(session.Start(SmallScreen(dir.path()), reason), 0) << reason;
    session.Fail(RecordingFault::kFile, "File too large");
    EXPECT_EQ(listener.calls.load(), 2);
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

TEST(RecordingName, NumbersTheRecordingsOfOneSecond)
{
    struct Case {
        const char* name;
        int number;
        const char* numbered;
    } cases[] = {
        { "/v/20240102-030405-screen.avi", 1, "/v/20240102-030405-screen.avi" },
        { "/v/20240102-030405-screen.avi", 2, "/v/20240102-030405-screen-2.avi" },
        { "/v/20240102-030405-camera.avi", 10, "/v/20240102-030405-camera-10.avi" },
        { "/my.clips/20240102-030405-screen.avi", 3, "/my.clips/20240102-030405-screen-3.avi" },
        { "20240102-030405-screen.avi", 2, "20240102-030405-screen-2.avi" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(NumberedRecordingName(c.name, c.number), c.numbered) << c.name << " " << c.number;
}

// Recordings started in one second, one after the other or at the same time
// (two programs on one folder), each get a file of their own: "-2", "-3", …
// before ".avi"; none overwrites another.
// The output folder, and a missing folder above it, are made as the user's
// other folders are: by the umask, not for the user alone.
TEST(RecordingName, MakesTheOutputFolderAsTheUsersOtherFolders)
{
    for (const mode_t mask : {mode_t(022), mode_t(027)}) {
        char trace[16];
        snprintf(trace, sizeof(trace), "umask %04o", unsigned(mask));
        SCOPED_TRACE(trace);
        TempDir dir;
        const std::string videos = dir.Path("Videos");
        const mode_t old = umask(mask);
        const std::string name = MakeRecordingFileName(videos + "/Quorvix/", "screen");
        umask(old);
        EXPECT_EQ(fs::path(name).parent_path(), fs::path(videos + "/Quorvix"));
        for (const std::string& made : {videos, videos + "/Quorvix"}) {
            struct stat st {};
            ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
            EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << made;
        }
    }
}

TEST(RecordingSession, RecordingsOfOneSecondEachKeepTheirFile)
{
    TempDir dir;
    LogCapture log;
    RecordingSetup setup = SmallScreen(dir.path());
    setup.pooledPictures = false;
    RecordingSession first;
    RecordingSession second;
    std::string reason;
    ASSERT_EQ(first.Start(setup, reason), 0) << reason;
    ASSERT_EQ(second.Start(setup, reason), 0) << reason;
    EXPECT_NE(first.FileName(), second.FileName());
    // Both record at once, one picture at a time (two wait at most).
    for (int k = 0; k < 5; ++k) {
        const size_t written = LoggedVideoPts(log).size();
        if (k < 3)
            PushCopiedPicture(first, first.StartedAtUs() + k * 40000, 0x20);
        PushCopiedPicture(second, second.StartedAtUs() + k * 40000, 0xe0);
        ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() == written + (k < 3 ? 2 : 1); }, 10000));
    }
    second.Stop();
    first.Stop();
    ProbedFile file;
    ASSERT_EQ(ProbeFile(first.FileName(), &file), 0);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].packets.size(), 3u);
    ASSERT_EQ(ProbeFile(second.FileName(), &file), 0);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].packets.size(), 5u);

    // Quick starts and stops, many in a second.
    std::set<std::string> names = { first.FileName(), second.FileName() };
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(first.Start(setup, reason), 0) << reason;
        names.insert(first.FileName());
        first.Stop();
    }
    EXPECT_EQ(names.size(), 22u);
    for (const fs::path& path : FilesIn(dir.path())) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(names.count(path.string()));
        const int number = NumberOf(path.filename().string());
        EXPECT_GE(number, 1);
        // The numbers of a second follow each other from the plain name on.
        if (number > 1) {
            const std::string name = path.string();
            const size_t suffix = std::to_string(number).size() + 1 + 4; // "-N.avi"
            const std::string plain = name.substr(0, name.size() - suffix) + ".avi";
            EXPECT_TRUE(fs::exists(NumberedRecordingName(plain, number - 1)));
        }
        EXPECT_EQ(AviRepair::Inspect(path.string()), 0) << "finished";
    }
    EXPECT_EQ(FilesIn(dir.path()).size(), 22u);
}

// Another user of a shared folder who plants links under the names the next
// recordings will take (to a file of ours, or dangling) leads the recording
// nowhere: it takes the next free name and every target stays as it was.
TEST(RecordingSession, PlantedLinksLeadTheRecordingNowhere)
{
    TempDir dir;
    LogCapture log;
    const std::string clips = dir.Path("clips");
    fs::create_directory(clips);
    fs::create_directory(dir.Path("private"));
    const std::string secret = dir.Path("private/secret.key");
    const std::string notes = dir.Path("private/notes.txt");
    const std::string nowhere = dir.Path("private/new.avi");
    Put(secret, std::string(3000, 's'));
    Put(notes, "notes of mine\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // The names of this second and the next two: whenever the start falls.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 3; ++t) {
        const std::string name = NameAt(clips, t);
        fs::create_symlink(secret, name);
        fs::create_symlink(nowhere, NumberedRecordingName(name, 2));
        fs::create_symlink(notes, NumberedRecordingName(name, 3));
    }
    RecordingSession session;
    std::string reason;
    ASSERT_EQ(session.Start(SmallScreen(clips), reason), 0) << reason;
    const std::string taken = session.FileName();
    Record(session, log, 0, 5);
    session.Stop();

    EXPECT_EQ(fs::path(taken).parent_path(), fs::path(clips));
    EXPECT_EQ(NumberOf(fs::path(taken).filename().string()), 4) << taken;
    EXPECT_FALSE(fs::is_symlink(taken));
    ProbedFile file;
    ASSERT_EQ(ProbeFile(taken, &file), 0);
    EXPECT_EQ(file.streams[0].packets.size(), 5u);
    EXPECT_EQ(Contents(secret), std::string(3000, 's'));
    EXPECT_EQ(Contents(notes), "notes of mine\n");
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(nowhere));
    for (std::time_t t = now; t < now + 3; ++t) {
        const std::string name = NameAt(clips, t);
        EXPECT_EQ(fs::read_symlink(name), fs::path(secret));
        EXPECT_EQ(fs::read_symlink(NumberedRecordingName(name, 2)), fs::path(nowhere));
        EXPECT_EQ(fs::read_symlink(NumberedRecordingName(name, 3)), fs::path(notes));
    }
}

// The folder (or only the file) is deleted during the recording: the session
// notices within a second or so, makes the folder again and puts the file
// back under its name; the finished file holds the whole recording.
TEST(RecordingSession, PutsBackAFileDeletedDuringTheRecording)
{
    struct Case {
        const char* what;
        bool folder;
    } cases[] = { { "the folder and its parent", true }, { "the file alone", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogCapture log;
        const std::string clips = dir.Path("out/clips");
        RecordingSession session;
        FaultListener listener;
        session.SetListener(&listener);
        std::string reason;
        ASSERT_EQ(session.Start(SmallScreen(clips), reason), 0) << reason;
        const std::string name = session.FileName();
        Record(session, log, 0, 10);
        if (c.folder)
            fs::remove_all(dir.Path("out"));
        else
            fs::remove(name);
        ASSERT_FALSE(fs::exists(name));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(name); }, 5000));
        Record(session, log, 10, 20);
        session.Stop();

        EXPECT_EQ(listener.calls.load(), 0);
        EXPECT_EQ(log.Matching("was deleted during the recording").size(), 1u);
        EXPECT_EQ(log.Matching("is back in its folder").size(), 1u);
        EXPECT_EQ(FilesIn(clips), std::vector<fs::path>{ fs::path(name) });
        EXPECT_EQ(AviRepair::Inspect(name), 0) << "finished";
        ProbedFile file;
        ASSERT_EQ(ProbeFile(name, &file), 0);
        ASSERT_EQ(file.streams.size(), 2u);
        std::vector<int64_t> pts;
        for (const ProbedPacket& p : file.streams[0].packets)
            pts.push_back(p.pts);
        std::vector<int64_t> all(20);
        for (int k = 0; k < 20; ++k)
            all[k] = k;
        EXPECT_EQ(pts, all);
        std::vector<std::vector<uint8_t>> pictures;
        int w = 0, h = 0;
        ASSERT_EQ(DecodePicturesRgb(name, &pictures, &w, &h), 0);
        EXPECT_EQ(pictures.size(), 20u);
        // The sound to the end of the last picture, less a block at most.
        EXPECT_GE(DecodeAudioSamples(name), 20 * 1764 - 1152);
    }
}

// A deleted folder that cannot be made again (a file now stands where its
// parent was): the recording cannot go on, and says so once.
TEST(RecordingSession, AFileThatCannotBePutBackEndsTheRecordingWithAMessage)
{
    TempDir dir;
    LogCapture log;
    const std::string clips = dir.Path("parent/clips");
    RecordingSession session;
    FaultListener listener;
    session.SetListener(&listener);
    std::string reason;
    ASSERT_EQ(session.Start(SmallScreen(clips), reason), 0) << reason;
    Record(session, log, 0, 5);
    fs::remove_all(dir.Path("parent"));
    Put(dir.Path("parent"), "not a folder");
    ASSERT_TRUE(WaitFor([&] { return listener.calls.load() > 0; }, 5000));
    EXPECT_EQ(listener.fault, RecordingFault::kFileLost);
    EXPECT_EQ(listener.file, session.FileName());
    EXPECT_FALSE(listener.reason.empty());
    // Nothing more is taken.
    PushPicture(session, session.StartedAtUs() + 5 * 40000);
    session.Stop();
    EXPECT_EQ(listener.calls.load(), 1);
    EXPECT_EQ(LoggedVideoPts(log).size(), 5u);
    EXPECT_EQ(log.Matching("cannot make the folder").size(), 1u);
    EXPECT_EQ(log.Matching("what was recorded is lost").size(), 1u);
    EXPECT_EQ(Contents(dir.Path("parent")), "not a folder");
}
