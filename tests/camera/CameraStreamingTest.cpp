/*
 * Runs CameraCapture against a fake camera and checks streaming from Run to Stop. The fixture
 * gives the fake a node whose frames are numbered, row-padded pictures; a capture thread delivers
 * them to a PictureKeeper, and Sequences turns the kept bytes back into frame numbers. That makes
 * lost, repeated, reordered or wrongly unpadded pictures visible. The tests cover restarting,
 * stopping during a callback, damaged and short buffers, unplugging and each way a start can fail.
 */
#include <atomic>
#include <chrono>
#include <linux/videodev2.h>
#include <thread>

#include "CameraCapture.h"
#include "CameraFixture.h"
#include "OS_Log.h"

namespace {
const uint32_t kCamera = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
// YUYV 64 x 48 with rows padded from 128 to 160 bytes.
const std::vector<Plane> kPlanes = { { 48, 128, 160 } };
// 64 pixels of two bytes make 128 bytes a row, so a delivered picture has 6144 bytes, against 7680
// in the padded buffer.
const size_t kTight = 48 * 128;

class CameraStreamingTest : public CameraFixture {
protected:
    void SetUp() override
    {
        // Installs the fake as the system call layer and has to stay, since overriding SetUp
        // replaces the base version.
        CameraFixture::SetUp();
        FakeV4l2Device::Node node = FakeV4l2Device::MakeNode("video0", "Cam", kCamera);
        node.width = 64;
        node.height = 48;
        node.bytesPerLine = 160;
        node.sizeImage = uint32_t(PaddedBytes(kPlanes));
        // The device hands out padded rows while Sequences compares with tight ones, so a picture
        // is recognised only if the capture code has removed the padding.
        node.frames = [](uint32_t seq) { return Padded(TightPicture(seq, kTight), kPlanes); };
        fake.AddNode(node);
    }

    // The sequence numbers of the pictures received, -1 for one that is no
    // picture of the stream.
    std::vector<int> Sequences()
    {
        std::vector<int> out;
        for (const auto& p : keeper.Pictures()) {
            int found = -1;
            // Whole pictures are compared, length included. The match is unique because the first
            // byte is sequence * 29 modulo 256, which differs for all 64 numbers tried; a test
            // must therefore stay below sequence 64.
            for (uint32_t seq = 0; seq < 64 && found < 0; seq++)
                if (p == TightPicture(seq, kTight))
                    found = int(seq);
            out.push_back(found);
        }
        return out;
    }

    // A fixture member outlives the CameraCapture that each test creates locally and hands this
    // pointer to.
    PictureKeeper keeper;
};
} // namespace

TEST_F(CameraStreamingTest, DeliversEveryPictureInOrderUntilStop)
{
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
    EXPECT_FALSE(fake.Streaming("video0"));
    ASSERT_EQ(camera.Run(), 0);
    EXPECT_EQ(camera.Run(), 0); // already running
    EXPECT_TRUE(fake.Streaming("video0"));
    // More pictures than buffers: each buffer must go back to the device.
    fake.Produce("video0", 10);
    ASSERT_TRUE(keeper.WaitFor(10, 20000));
    EXPECT_EQ(Sequences(), (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
    const std::vector<double> times = keeper.Times();
    ASSERT_EQ(times.size(), 10u);
    EXPECT_DOUBLE_EQ(times[0], 0.0);
    // Times count from the first picture; at 30 pictures a second the tenth comes nine intervals
    // later, at 0.3 s.
    EXPECT_NEAR(times[9], 9.0 / 30, 1e-6);

    EXPECT_EQ(camera.Stop(), 0);
    EXPECT_FALSE(fake.Streaming("video0"));
    EXPECT_EQ(fake.MappedBuffers(), 0);
    fake.Produce("video0", 3);
    // That nothing arrives cannot be waited for, so a thread still running gets a moment to
    // deliver before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(keeper.Count(), 10u);
    EXPECT_EQ(camera.Stop(), 0);

    // Streaming again after a stop.
    ASSERT_EQ(camera.Run(), 0);
    // The keeper still holds the first ten, so 13 means that the three pictures produced while
    // stopped, 10 to 12, arrive after the restart.
    ASSERT_TRUE(keeper.WaitFor(13, 20000));
    EXPECT_EQ(Sequences().back(), 12);
    camera.Close();
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_TRUE(log.Find(LOG_ERROR).empty());
}

TEST_F(CameraStreamingTest, StopReturnsOnlyAfterTheCaptureThreadHasEnded)
{
    // Must come before Run, because the keeper blocks only in the callback of its first picture.
    keeper.Hold();
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
    ASSERT_EQ(camera.Run(), 0);
    fake.Produce("video0", 3);
    // Stop may be called only once the capture thread is known to be inside the callback;
    // otherwise it could return early and the test would prove nothing.
    ASSERT_TRUE(keeper.WaitEntered(20000));

    std::atomic<bool> stopped{ false };
    // Starts as true, so the check below fails unless the stopper thread has really stored false.
    std::atomic<bool> insideWhenStopped{ true };
    std::thread stopper([&] {
        camera.Stop();
        insideWhenStopped = keeper.Inside();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load()); // still waiting for the callback to return
    // Has to precede the join: Stop waits for the callback, and the callback waits for this
    // release.
    keeper.Release();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(insideWhenStopped.load());
    // The stop request wins over the pictures still waiting.
    const size_t count = keeper.Count();
    EXPECT_LE(count, 3u);
    fake.Produce("video0", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(keeper.Count(), count);
}

TEST_F(CameraStreamingTest, DamagedBuffersAreDropped)
{
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
    ASSERT_EQ(camera.Run(), 0);
    fake.Produce("video0", 2);
    fake.Produce("video0", 1, true);
    fake.Produce("video0", 1);
    fake.Produce("video0", 2, true);
    fake.Produce("video0", 1);
    ASSERT_TRUE(keeper.WaitFor(4, 20000));
    EXPECT_EQ(camera.Stop(), 0);
    // Damaged pictures use up sequence numbers too: 0 and 1 are good, 2 is damaged, 3 good, 4 and
    // 5 damaged, 6 good. The three damaged ones account for the three log lines.
    EXPECT_EQ(Sequences(), (std::vector<int>{ 0, 1, 3, 6 }));
    EXPECT_EQ(log.Find(LOG_DEBUG, "dropped a damaged picture").size(), 3u);
}

TEST_F(CameraStreamingTest, ShortBuffersAreDropped)
{
    fake.Edit("video0", [](FakeV4l2Device::Node& n) {
        n.frames = [](uint32_t seq) {
            std::vector<uint8_t> p = Padded(TightPicture(seq, kTight), kPlanes);
            // Each row ends in 32 bytes of padding, so cutting 32 would lose no pixel data; the
            // 33rd byte is the last one of the picture itself.
            if (seq == 1)
                p.resize(p.size() - 33); // the last row is cut short
            return p;
        };
    });
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
    ASSERT_EQ(camera.Run(), 0);
    fake.Produce("video0", 3);
    ASSERT_TRUE(keeper.WaitFor(2, 20000));
    EXPECT_EQ(camera.Stop(), 0);
    EXPECT_EQ(Sequences(), (std::vector<int>{ 0, 2 }));
}

TEST_F(CameraStreamingTest, UnpluggedCameraEndsTheThreadQuietly)
{
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
    ASSERT_EQ(camera.Run(), 0);
    fake.Produce("video0", 2);
    ASSERT_TRUE(keeper.WaitFor(2, 20000));
    fake.Unplug("video0");
    // The thread notices the unplugging on its own, so the test waits for its message before
    // calling Stop. The loss is expected at info level, not as an error.
    ASSERT_TRUE(WaitUntil(20000, [&] { return log.Has(LOG_INFO, "Camera: the camera is gone"); }));
    EXPECT_EQ(camera.Stop(), 0);
    camera.Close();
    EXPECT_EQ(keeper.Count(), 2u);
    EXPECT_TRUE(log.Find(LOG_ERROR).empty());
}

TEST_F(CameraStreamingTest, NoCallbackMeansNoDelivery)
{
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", nullptr), 0);
    ASSERT_EQ(camera.Run(), 0);
    fake.Produce("video0", 2);
    // Without a keeper there are no pictures to wait for, so the dequeue calls show that the
    // stream is being served.
    ASSERT_TRUE(WaitUntil(20000, [&] { return fake.Calls(VIDIOC_DQBUF) >= 2; }));
    EXPECT_EQ(camera.Stop(), 0);
}

TEST_F(CameraStreamingTest, FailedStartLeavesNothingBehind)
{
    struct Case {
        const char* label;
        std::function<void(FakeV4l2Device::Node&)> change;
        bool eventFails;
        // A part of the expected message, which tells at which step the start gave up.
        const char* error;
    } cases[] = {
        { "no buffers", [](auto& n) { n.failing[VIDIOC_REQBUFS] = ENOMEM; }, false, "picture buffers" },
        { "zero buffers", [](auto& n) { n.maxBuffers = 0; }, false, "picture buffers" },
        { "buffer unknown", [](auto& n) { n.failing[VIDIOC_QUERYBUF] = EINVAL; }, false, "map picture buffer" },
        { "mapping refused", [](auto& n) { n.mmapFails = true; }, false, "map picture buffer" },
        { "queueing refused", [](auto& n) { n.failing[VIDIOC_QBUF] = EINVAL; }, false, "queue picture buffer" },
        { "no stop signal", nullptr, true, "stop signal" },
        { "streaming refused", [](auto& n) { n.failing[VIDIOC_STREAMON] = EIO; }, false, "start streaming" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.Clear();
        // All rows share one node, so the failures set by the previous row are cleared first;
        // otherwise an earlier step could fail in place of the one under test.
        fake.Edit("video0", [](FakeV4l2Device::Node& n) {
            n.failing.clear();
            n.mmapFails = false;
            n.maxBuffers = 4;
        });
        if (c.change)
            fake.Edit("video0", c.change);
        fake.eventOpenFails = c.eventFails;
        CameraCapture camera;
        // Opening succeeds in every row; the failure has to appear in Run.
        ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
        EXPECT_EQ(camera.Run(), -1);
        const auto errors = log.Find(LOG_ERROR);
        // Exactly one error: a failed start is reported once, and undoing the earlier steps adds
        // no further errors.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_FALSE(fake.Streaming("video0"));
        EXPECT_EQ(fake.MappedBuffers(), 0);
        // Stop after a failed Run has nothing to end and still reports success.
        EXPECT_EQ(camera.Stop(), 0);
        camera.Close();
        EXPECT_EQ(fake.OpenDescriptors(), 0);
    }
    fake.eventOpenFails = false;
}
