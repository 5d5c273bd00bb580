#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "GetScreenSize.h"
#include "MMPacket.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "OwnScreenTest.h"
#include "OwnXvfb.h"
#include "ScreenCapListener.h"
#include "ScreenCapTask.h"
#include "ScreenContent.h"
#include "ScreenGrabTest.h"
#include "ScreenGrabber.h"
#include "ScreenSource.h"
#include "TestProcess.h"
#include "VIDEODRIVER.h"

namespace {
constexpr int W = OwnScreenTest::kWidth;
constexpr int H = OwnScreenTest::kHeight;

// SysV segments this process created: id and whether it is marked for removal.
struct Segment {
    int id;
    bool removed;
    unsigned mode;
};
std::vector<Segment> OurSegments()
{
    std::vector<Segment> out;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long key, id, size, cpid;
        unsigned perms;
        f >> key >> id >> std::oct >> perms >> std::dec >> size >> cpid;
        if (cpid != getpid())
            continue;
        shmid_ds ds;
        bool removed = shmctl(int(id), IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST);
        out.push_back({int(id), removed, perms & 0777});
    }
    return out;
}

class ScreenCaptureTest : public OwnScreenTest {
protected:
    // The error lines logged since the test began.
    static std::string Errors() { return s_log->Text(LOG_ERROR); }
};
} // namespace

TEST_F(ScreenCaptureTest, ScreenSizeIsTheServers)
{
    int32_t w = 0, h = 0;
    EXPECT_EQ(GetScreenSize(&w, &h), 0);
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    EXPECT_EQ(VIDEODRIVER::ExpectedSize(W, H, 32), 4u * W * H + 56004);
}

TEST_F(ScreenCaptureTest, WholeScreenAndRectanglesAreExact)
{
    ScreenGrabber grabber;
    ASSERT_EQ(grabber.Open(32), 0);
    EXPECT_EQ(grabber.Width(), W);
    EXPECT_EQ(grabber.Height(), H);
    ASSERT_EQ(grabber.PictureBytes(), W * H * 4);

    std::vector<uint8_t> screen(size_t(W) * H * 4);
    ASSERT_EQ(grabber.CopyScreen(screen.data()), W * H * 4);
    EXPECT_EQ(s_content->FirstMismatch(screen.data(), 0, 0, W, H), -1);

    struct Rect {
        int x, y, w, h;
    };
    for (Rect r : {Rect{100, 50, 640, 480}, Rect{W - 7, H - 3, 7, 3}, Rect{0, 0, W, 1}, Rect{650, 450, 1, 1}}) {
        SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y));
        const size_t bytes = size_t(r.w) * r.h * 4;
        std::vector<uint8_t> pic(bytes + 64, 0xee);
        ASSERT_EQ(grabber.CopyRect(pic.data(), r.x, r.y, r.w, r.h), 0);
        EXPECT_EQ(s_content->FirstMismatch(pic.data(), r.x, r.y, r.w, r.h), -1);
        for (size_t i = bytes; i < pic.size(); i++)
            ASSERT_EQ(pic[i], 0xee) << "written past the picture";
    }

    // Each copy reads the screen as it is now.
    s_content->SetVisible(0, false);
    std::vector<uint8_t> pic(size_t(640) * 480 * 4);
    ASSERT_EQ(grabber.CopyRect(pic.data(), 100, 50, 640, 480), 0);
    EXPECT_EQ(s_content->FirstMismatch(pic.data(), 100, 50, 640, 480), -1);
    ASSERT_EQ(grabber.CopyScreen(screen.data()), W * H * 4);
    EXPECT_EQ(s_content->FirstMismatch(screen.data(), 0, 0, W, H), -1);
    s_content->SetVisible(0, true);

    // Rectangles that leave the screen are refused, nothing is written.
    for (Rect r : {Rect{W - 639, 0, 640, 1}, Rect{0, H, 1, 1}, Rect{-1, 0, 10, 10}, Rect{0, 0, 0, 5}}) {
        std::vector<uint8_t> none(16, 0xee);
        EXPECT_EQ(grabber.CopyRect(none.data(), r.x, r.y, r.w, r.h), -1);
        EXPECT_EQ(none[0], 0xee);
    }

    grabber.Close();
    EXPECT_EQ(grabber.CopyScreen(screen.data()), -1);
    EXPECT_EQ(grabber.CopyRect(pic.data(), 0, 0, 1, 1), -1);
    EXPECT_EQ(Errors(), "");
}

TEST_F(ScreenCaptureTest, SharedSegmentIsPrivateAndGoneAfterClose)
{
    ASSERT_TRUE(OurSegments().empty());
    ScreenGrabber grabber;
    ASSERT_EQ(grabber.Open(32), 0);
    ASSERT_EQ(grabber.Open(32), 0); // reopening does not pile up segments
    std::vector<Segment> segs = OurSegments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].mode, 0600u);
    EXPECT_TRUE(segs[0].removed); // already marked: a crash leaves nothing behind
    grabber.Close();
    EXPECT_TRUE(OurSegments().empty());
    grabber.Close();

    {
        ScreenGrabber dropped; // destroyed while open
        ASSERT_EQ(dropped.Open(32), 0);
    }
    EXPECT_TRUE(OurSegments().empty());
}

// Each screen that cannot be read fails cleanly and says why: in the log,
// and as the cause (with its figure) that the window tells the user.
TEST_F(ScreenCaptureTest, UnusableScreensFailCleanly)
{
    OwnXvfb shallow;
    ASSERT_TRUE(shallow.Start("800x600x16"));
    OwnXvfb noShm;
    ASSERT_TRUE(noShm.Start("800x600x24", {"-extension", "MIT-SHM"}));
    struct Case {
        const char* name;
        std::string display;
        const char* error;
        ScreenSource::Failure failure;
        uint64_t figure;
    };
    for (const Case& c : {
             Case{"a 16-bit screen", shallow.Display(), "TrueColor", ScreenSource::Failure::kColourDepth, 16},
             Case{"no MIT-SHM", noShm.Display(), "no MIT-SHM extension", ScreenSource::Failure::kNoSharedMemory, 0},
             Case{"no X server", ":" + std::to_string(60000 + getpid() % 5000), "screen size",
                  ScreenSource::Failure::kUnavailable, 0},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        setenv("DISPLAY", c.display.c_str(), 1);
        ScreenGrabber grabber;
        EXPECT_EQ(grabber.Open(32), -1);
        EXPECT_FALSE(grabber.IsOpen());
        EXPECT_TRUE(s_log->Has(LOG_ERROR, c.error)) << Errors();
        EXPECT_EQ(c.failure, grabber.LastFailure());
        EXPECT_EQ(c.figure, grabber.LastFailureFigure());
        uint8_t buf[16];
        EXPECT_EQ(grabber.CopyScreen(buf), -1);
        EXPECT_TRUE(OurSegments().empty());
    }
    int32_t w = 1, h = 1;
    EXPECT_EQ(GetScreenSize(&w, &h), -1);
    EXPECT_EQ(w, 0);
    setenv("DISPLAY", s_xvfb->Display().c_str(), 1);

    // A screen that can be read again clears the cause.
    ScreenGrabber grabber;
    setenv("DISPLAY", shallow.Display().c_str(), 1);
    EXPECT_EQ(grabber.Open(32), -1);
    setenv("DISPLAY", s_xvfb->Display().c_str(), 1);
    EXPECT_EQ(grabber.Open(32), 0);
    EXPECT_EQ(ScreenSource::Failure::kNone, grabber.LastFailure());
    EXPECT_EQ(0u, grabber.LastFailureFigure());
}

// The system's shared memory limits refuse a segment the size of the screen:
// lowered (as root) in an IPC namespace of the test's own, where the test
// runs again with its own X server.
TEST_F(ScreenCaptureTest, SharedMemoryLimitsAreTheCause)
{
    const char* limit = getenv("QUORVIX_TEST_SHM_LIMIT"); // "shmmax=1048576": set inside the namespace
    if (limit) {
        const std::string setting(limit);
        const std::string name = setting.substr(0, setting.find('='));
        ASSERT_TRUE(WriteFile("/proc/sys/kernel/" + name, setting.substr(setting.find('=') + 1) + "\n"));
        ScreenGrabber grabber;
        EXPECT_EQ(grabber.Open(32), -1);
        EXPECT_EQ(ScreenSource::Failure::kSharedMemoryLimit, grabber.LastFailure());
        EXPECT_EQ(VIDEODRIVER::ExpectedSize(W, H, 32), grabber.LastFailureFigure());
        EXPECT_TRUE(s_log->Has(LOG_ERROR, "cannot create a shared segment of")) << Errors();
        EXPECT_TRUE(s_log->Has(LOG_ERROR, "limits: shmmax ")) << Errors();
        EXPECT_TRUE(OurSegments().empty());
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to lower the shared memory limits in an IPC namespace of its own";
    int code = -1;
    RunCommand({"unshare", "--ipc", "true"}, &code);
    if (code != 0)
        GTEST_SKIP() << "no IPC namespace of its own can be made here (unshare --ipc)";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A segment larger than the largest allowed; more pages than all segments may have.
    for (const char* setting : {"shmmax=1048576", "shmall=16"}) {
        SCOPED_TRACE(setting);
        const std::string out =
            RunCommand({"unshare", "--ipc", "env", std::string("QUORVIX_TEST_SHM_LIMIT=") + setting, self,
                        "--gtest_filter=ScreenCaptureTest.SharedMemoryLimitsAreTheCause"},
                       &code, 120000);
        EXPECT_EQ(0, code) << out;
        EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
    }
}

namespace {
// Keeps up to `keep` frames (their blocks stay out of the pool) and releases the rest.
class FrameSink : public ScreenCapListener {
public:
    explicit FrameSink(size_t keep) : m_keep(keep) {}
    ~FrameSink() { ReleaseAll(); }

    int OnScreenFrame(MMPacket* frame) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen++;
        m_pts.push_back(frame->pts);
        if (m_kept.size() < m_keep)
            m_kept.push_back(*frame);
        else
            frame->Release();
        return 0;
    }
    size_t Seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    bool WaitFor(size_t n, int timeoutMs = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Seen() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Seen() >= n;
    }
    void ReleaseOne()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.back().Release();
        m_kept.pop_back();
        m_keep = m_kept.size();
    }
    void ReleaseAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (MMPacket& p : m_kept)
            p.Release();
        m_kept.clear();
    }
    std::vector<MMPacket> Kept()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept;
    }
    std::vector<int64_t> Pts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pts;
    }

private:
    std::mutex m_mutex;
    size_t m_keep;
    size_t m_seen = 0;
    std::vector<MMPacket> m_kept;
    std::vector<int64_t> m_pts;
};

size_t FreeBlocks()
{
    std::vector<uint8_t*> taken;
    while (uint8_t* p = g_memPool.Malloc(1))
        taken.push_back(p);
    for (uint8_t* p : taken)
        g_memPool.Free(p);
    return taken.size();
}

class CaptureTaskTest : public ScreenGrabTest {
protected:
    // The error lines logged since the test began.
    static std::string Errors() { return s_log->Text(LOG_ERROR); }
};
} // namespace

TEST_F(CaptureTaskTest, DeliversPoolFramesAtTheRate)
{
    for (int fps : {25, 30}) {
        SCOPED_TRACE(fps);
        FrameSink sink(2);
        ScreenCapTask task(&m_grabber);
        task.SetListener(&sink);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(task.Setup(false, 100, 50, 640, 480, 32, fps), 0);
        ASSERT_TRUE(sink.WaitFor(12));
        task.Stop();
        task.Stop();
        double ran = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        size_t seen = sink.Seen();

        const int period = 1000 / fps;
        std::vector<int64_t> pts = sink.Pts();
        EXPECT_GE(pts[0], 1000 + period - 2);
        EXPECT_LE(pts[0], 1000 + period + 100);
        double mean = double(pts[11] - pts[0]) / 11;
        EXPECT_GE(mean, period - 2.0);
        EXPECT_LE(mean, period * 1.25);
        EXPECT_LE(seen, size_t(ran / period) + 2);

        for (const MMPacket& f : sink.Kept()) {
            EXPECT_EQ(f.allocator, &g_memPool);
            EXPECT_TRUE(f.owned);
            EXPECT_EQ(f.type, -1);
            EXPECT_EQ(f.size, 640 * 480 * 4);
            EXPECT_EQ(s_content->FirstMismatch(f.data, 100, 50, 640, 480), -1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * period));
        EXPECT_EQ(sink.Seen(), seen); // nothing after Stop
        sink.ReleaseAll();
        EXPECT_EQ(FreeBlocks(), 4u);
    }
    EXPECT_EQ(Errors(), "");
}

// However late a tick runs, its picture is stamped with the start of the
// period it began in: a picture timed by when it was taken would, when slow,
// round into the next picture's place and push that one out of the recording.
TEST_F(CaptureTaskTest, TicksAreStampedOnThePeriodGrid)
{
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (int fps : {25, 30}) {
        SCOPED_TRACE(fps);
        const int64_t period = 1000 / fps;
        FrameSink sink(0);
        ScreenCapTask task(&m_grabber);
        task.SetListener(&sink);
        const auto before = Clock::now();
        ASSERT_EQ(task.Setup(false, 100, 50, 640, 480, 32, fps), 0);
        const auto after = Clock::now();
        // Ticks of our own, at moments that fall anywhere in a period.
        task.Stop();
        const size_t fromTimer = sink.Seen();
        std::vector<double> earliest;
        std::vector<double> latest;
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            earliest.push_back(msSince(after));
            ASSERT_EQ(task.OnTimer(0), 0);
            latest.push_back(msSince(before));
        }
        const std::vector<int64_t> pts = sink.Pts();
        ASSERT_EQ(pts.size(), fromTimer + 12);
        for (size_t i = 0; i < pts.size(); ++i) {
            const int64_t since = pts[i] - ScreenCapTask::kClockBaseMs;
            EXPECT_EQ(since % period, 0) << pts[i];
            if (i < fromTimer)
                continue;
            const size_t own = i - fromTimer;
            EXPECT_LE(since, latest[own]);
            EXPECT_GT(since, earliest[own] - period - 1);
        }
    }
    EXPECT_EQ(Errors(), "");
}

TEST_F(CaptureTaskTest, ExhaustedPoolSkipsTicksUntilABlockReturns)
{
    FrameSink sink(100);
    ScreenCapTask task(&m_grabber);
    task.SetListener(&sink);
    ASSERT_EQ(task.Setup(true, 0, 0, W, H, 32, 25), 0);
    ASSERT_TRUE(sink.WaitFor(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.Seen(), 4u);
    EXPECT_EQ(task.OnTimer(0), -1);
    EXPECT_EQ(Errors(), "");

    sink.ReleaseOne();
    EXPECT_TRUE(sink.WaitFor(5, 2000));
    task.Stop();
    for (const MMPacket& f : sink.Kept())
        EXPECT_EQ(s_content->FirstMismatch(f.data, 0, 0, W, H), -1);
    sink.ReleaseAll();
    EXPECT_EQ(FreeBlocks(), 4u);
}

TEST_F(CaptureTaskTest, WithoutListenerEveryBlockGoesBack)
{
    {
        ScreenCapTask task(&m_grabber);
        // A tick of our own only while the timer is stopped: ticks never overlap.
        ASSERT_EQ(task.Setup(true, 0, 0, W, H, 32, 25), 0);
        task.Stop();
        EXPECT_EQ(task.OnTimer(0), 0);
        ASSERT_EQ(task.Setup(true, 0, 0, W, H, 32, 25), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // destroyed while ticking
    }
    EXPECT_EQ(FreeBlocks(), 4u);
}

TEST_F(CaptureTaskTest, SetupRefusesWhatCannotBeCaptured)
{
    struct Case {
        bool whole;
        int x, y, w, h, bpp, fps;
        uint32_t poolBlock;
        const char* error;
    };
    const Case cases[] = {
        {false, 100, 50, 640, 480, 32, 25, 640 * 480 * 4 - 1, "pool block"},
        {true, 0, 0, W, H, 32, 25, 1000, "pool block"},
        {false, 0, 0, 64, 64, 32, 0, 1 << 20, "fps"},
        {false, W - 63, 0, 64, 64, 32, 25, 1 << 20, "does not match"},
        {false, 0, -1, 64, 64, 32, 25, 1 << 20, "does not match"},
        {true, 0, 0, 640, 480, 32, 25, 1 << 22, "does not match"},
        {false, 0, 0, 64, 64, 24, 25, 1 << 20, "does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.error) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        SetUp();
        g_memPool.Init(c.poolBlock, 4);
        FrameSink sink(0);
        ScreenCapTask task(&m_grabber);
        task.SetListener(&sink);
        EXPECT_EQ(task.Setup(c.whole, c.x, c.y, c.w, c.h, c.bpp, c.fps), -1);
        EXPECT_TRUE(s_log->Has(LOG_ERROR, c.error)) << Errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(sink.Seen(), 0u);
    }

    g_memPool.Init(1920 * 1440 * 4, 4);
    ScreenGrabber closed;
    ScreenCapTask task(&closed);
    EXPECT_EQ(task.Setup(false, 0, 0, 64, 64, 32, 25), -1);
}
