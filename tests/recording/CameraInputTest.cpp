// A camera's pictures in a recording: placed at the moment the camera took
// them, however late they reach the program.

#include <gtest/gtest.h>

#include <chrono>
#include <linux/videodev2.h>
#include <string>
#include <thread>
#include <vector>

#include "CameraInput.h"
#include "CodecTestSupport.h"
#include "FakeV4l2Device.h"
#include "MediaFormat.h"
#include "OS_Time.h"
#include "RecordingSession.h"
#include "V4l2Syscalls.h"

namespace {

constexpr int kW = 64;
constexpr int kH = 48;

void SleepUntil(int64_t monotonicUs)
{
    while (OS_MonotonicUs() < monotonicUs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST(CameraInput, PicturesTakeThePlaceOfTheirCaptureMoment)
{
    FakeV4l2Device fake;
    FakeV4l2Device::Node node =
        FakeV4l2Device::MakeNode("video0", "Fake Cam", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
    node.pixelFormat = V4L2_PIX_FMT_YUYV;
    node.width = kW;
    node.height = kH;
    node.bytesPerLine = kW * 2;
    node.sizeImage = kW * kH * 2;
    node.frames = [](uint32_t) { return std::vector<uint8_t>(kW * kH * 2, 0x80); };
    fake.AddNode(node);
    SetV4l2Syscalls(&fake);

    TempDir dir;
    LogCapture log;
    CameraInput camera;
    ASSERT_EQ(camera.Open("/dev/video0"), 0);
    RecordingSession session;
    camera.SetReceiver(&session);
    ASSERT_EQ(camera.Run(), 0);

    RecordingSetup setup;
    setup.folder = dir.path();
    setup.tag = "camera";
    setup.source = camera.Picture();
    setup.outputWidth = kW;
    setup.outputHeight = kH;
    setup.fps = MediaFormat::kCameraFrameRate;
    std::string reason;
    ASSERT_EQ(session.Start(setup, reason), 0) << reason;
    const int64_t t0 = session.StartedAtUs();

    // Taken at 400 ms, delivered at 600 ms (a slow bus, a long decode);
    // taken and delivered at 800 ms; taken before the recording.
    SleepUntil(t0 + 600000);
    fake.Produce("video0", 1, false, t0 + 400000);
    ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() == 1; }, 10000));
    SleepUntil(t0 + 800000);
    fake.Produce("video0", 1, false, t0 + 800000);
    ASSERT_TRUE(WaitFor([&] { return LoggedVideoPts(log).size() == 2; }, 10000));
    fake.Produce("video0", 1, false, t0 - 200000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    camera.Close();
    session.Stop();
    SetV4l2Syscalls(nullptr);

    EXPECT_EQ(LoggedVideoPts(log), (std::vector<int64_t>{ 10, 20 }));
}
