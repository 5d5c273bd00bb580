#include <climits>
#include <linux/videodev2.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "CameraCapture.h"
#include "CameraFixture.h"
#include "OS_Log.h"

namespace {
constexpr uint32_t Fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16
        | uint32_t(uint8_t(s[3])) << 24;
}

const uint32_t kCamera = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;

FakeV4l2Device::Node CameraNode(uint32_t pixelFormat, uint32_t width, uint32_t height, uint32_t bytesPerLine,
                                uint32_t sizeImage)
{
    FakeV4l2Device::Node n = FakeV4l2Device::MakeNode("video0", "Cam", kCamera);
    n.pixelFormat = pixelFormat;
    n.width = width;
    n.height = height;
    n.bytesPerLine = bytesPerLine;
    n.sizeImage = sizeImage;
    return n;
}

void ExpectClosedAndZero(const CameraCapture& c)
{
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(c.width, 0);
    EXPECT_EQ(c.height, 0);
    EXPECT_EQ(c.fps, 0);
    EXPECT_EQ(c.bitsPerPixel, 0);
    EXPECT_EQ(c.stride, 0);
    EXPECT_EQ(c.compression, 0u);
}
} // namespace

using CameraOpenTest = CameraFixture;

// Every device format is described as the receivers know it, and its pictures
// arrive with their rows packed tight, byte for byte.
TEST_F(CameraOpenTest, DescribesTheCurrentFormatAndPacksRowsTight)
{
    enum Shape { kPacked, kPlanar, kAsIs };
    struct Case {
        const char* label;
        uint32_t pixelFormat;
        uint32_t width, height, bytesPerLine;
        uint32_t compression;
        int bits;
        int stride;
        Shape shape;
    } cases[] = {
        { "YUYV", V4L2_PIX_FMT_YUYV, 64, 48, 128, Fourcc("YUY2"), 16, 128, kPacked },
        { "YUYV, padded rows", V4L2_PIX_FMT_YUYV, 6, 4, 16, Fourcc("YUY2"), 16, 12, kPacked },
        { "YUYV, odd height", V4L2_PIX_FMT_YUYV, 6, 5, 12, Fourcc("YUY2"), 16, 12, kPacked },
        { "YVU420", V4L2_PIX_FMT_YVU420, 8, 4, 8, Fourcc("YV12"), 12, 12, kPlanar },
        { "YVU420, padded rows", V4L2_PIX_FMT_YVU420, 8, 6, 12, Fourcc("YV12"), 12, 12, kPlanar },
        { "BGR24, odd width, padded", V4L2_PIX_FMT_BGR24, 5, 3, 16, 0, 24, 15, kPacked },
        { "BGR32", V4L2_PIX_FMT_BGR32, 4, 3, 16, 0, 32, 16, kPacked },
        { "XBGR32, padded", V4L2_PIX_FMT_XBGR32, 3, 2, 16, 0, 32, 12, kPacked },
        { "ABGR32", V4L2_PIX_FMT_ABGR32, 2, 2, 8, 0, 32, 8, kPacked },
        { "RGB24 keeps its own code", V4L2_PIX_FMT_RGB24, 4, 2, 12, V4L2_PIX_FMT_RGB24, 24, 12, kPacked },
        { "YUYV without bytesperline", V4L2_PIX_FMT_YUYV, 6, 2, 0, Fourcc("YUY2"), 16, 12, kPacked },
        { "NV12 is handed on unchanged", V4L2_PIX_FMT_NV12, 8, 4, 8, V4L2_PIX_FMT_NV12, 0, 8, kAsIs },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Plane> planes;
        const uint32_t pitch = c.bytesPerLine ? c.bytesPerLine : c.width * uint32_t(c.bits) / 8;
        if (c.shape == kPlanar)
            planes = { { c.height, c.width, pitch },
                       { c.height / 2, c.width / 2, pitch / 2 },
                       { c.height / 2, c.width / 2, pitch / 2 } };
        else if (c.shape == kPacked)
            planes = { { c.height, c.width * uint32_t(c.bits) / 8, pitch } };
        else
            planes = { { c.height * 3 / 2, pitch, pitch } };
        const size_t tightBytes = TightBytes(planes);
        FakeV4l2Device device;
        SetV4l2Syscalls(&device);
        FakeV4l2Device::Node node =
            CameraNode(c.pixelFormat, c.width, c.height, c.bytesPerLine, uint32_t(PaddedBytes(planes)));
        node.frames = [=](uint32_t seq) { return Padded(TightPicture(seq, tightBytes), planes); };
        device.AddNode(node);

        PictureKeeper keeper;
        {
            CameraCapture camera;
            ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
            EXPECT_EQ(camera.width, int32_t(c.width));
            EXPECT_EQ(camera.height, int32_t(c.height));
            EXPECT_EQ(camera.bitsPerPixel, c.bits);
            EXPECT_EQ(camera.compression, c.compression);
            EXPECT_EQ(camera.stride, c.stride);
            EXPECT_EQ(camera.fps, 30);
            ASSERT_EQ(camera.Run(), 0);
            device.Produce("video0", 2);
            ASSERT_TRUE(keeper.WaitFor(2, 20000));
            EXPECT_EQ(camera.Stop(), 0);
        }
        const auto pictures = keeper.Pictures();
        ASSERT_EQ(pictures.size(), 2u);
        for (uint32_t seq = 0; seq < 2; seq++)
            EXPECT_EQ(pictures[seq], TightPicture(seq, tightBytes)) << "picture " << seq;
        EXPECT_EQ(device.OpenDescriptors(), 0);
        EXPECT_EQ(device.MappedBuffers(), 0);
        SetV4l2Syscalls(&fake);
    }
}

TEST_F(CameraOpenTest, MjpegPicturesArriveAsYuy2InTheirColours)
{
    const uint8_t colours[4][3] = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 255, 255, 255 } };
    const std::vector<uint8_t> jpeg = QuadrantJpeg(1280, 720, colours, AV_PIX_FMT_YUVJ422P);
    ASSERT_FALSE(jpeg.empty());
    const std::vector<uint8_t> small = QuadrantJpeg(640, 360, colours, AV_PIX_FMT_YUVJ422P);
    ASSERT_FALSE(small.empty());
    for (uint32_t format : { uint32_t(V4L2_PIX_FMT_MJPEG), uint32_t(V4L2_PIX_FMT_JPEG) }) {
        SCOPED_TRACE(format);
        FakeV4l2Device device;
        SetV4l2Syscalls(&device);
        FakeV4l2Device::Node node = CameraNode(format, 1280, 720, 0, 1280 * 720);
        // 0 and 3 are good pictures, 1 is not a picture at all, 2 has the wrong size.
        node.frames = [&](uint32_t seq) {
            if (seq == 1)
                return std::vector<uint8_t>(600, 0x55);
            return seq == 2 ? small : jpeg;
        };
        device.AddNode(node);

        PictureKeeper keeper;
        {
            CameraCapture camera;
            ASSERT_EQ(camera.Open("/dev/video0", &keeper), 0);
            EXPECT_EQ(camera.width, 1280);
            EXPECT_EQ(camera.height, 720);
            EXPECT_EQ(camera.compression, CameraCapture::kFourccYUY2);
            EXPECT_EQ(camera.bitsPerPixel, 16);
            EXPECT_EQ(camera.stride, 2560);
            ASSERT_EQ(camera.Run(), 0);
            device.Produce("video0", 4);
            ASSERT_TRUE(keeper.WaitFor(2, 30000));
            ASSERT_TRUE(WaitUntil(20000, [&] { return log.Find(LOG_DEBUG, "dropped").size() >= 2; }));
            EXPECT_EQ(camera.Stop(), 0);
        }
        const auto pictures = keeper.Pictures();
        ASSERT_EQ(pictures.size(), 2u);
        for (const auto& picture : pictures) {
            ASSERT_EQ(picture.size(), 1280u * 720 * 2);
            for (int q = 0; q < 4; q++) {
                SCOPED_TRACE(q);
                const int x = (q % 2) ? 960 : 320, y = (q / 2) ? 540 : 180; // even x: a whole Y U Y V group
                const uint8_t* p = picture.data() + size_t(y) * 2560 + size_t(x) * 2;
                double expected[3];
                LimitedYuv(colours[q], expected);
                EXPECT_NEAR(p[0], expected[0], 4);
                EXPECT_NEAR(p[1], expected[1], 4);
                EXPECT_NEAR(p[2], expected[0], 4);
                EXPECT_NEAR(p[3], expected[2], 4);
            }
        }
        EXPECT_TRUE(log.Find(LOG_ERROR).empty());
        SetV4l2Syscalls(&fake);
    }
}

TEST_F(CameraOpenTest, FailedOpenLeavesEveryFieldZeroAndLogsAnError)
{
    struct Case {
        const char* label;
        const char* path;
        std::function<void(FakeV4l2Device::Node&)> change;
        const char* error;
    } cases[] = {
        { "no such device", "/dev/video7", nullptr, "Camera: Failed to open moniker" },
        { "empty path", "", nullptr, "Camera: Failed to open moniker" },
        { "no access", "/dev/video0", [](auto& n) { n.openErrno = EACCES; }, "Camera: Failed to open moniker" },
        { "capabilities unreadable", "/dev/video0", [](auto& n) { n.failing[VIDIOC_QUERYCAP] = EIO; },
          "Camera: Failed to open moniker" },
        { "metadata node", "/dev/video0",
          [](auto& n) { n.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING; },
          "Camera: Failed to open moniker" },
        { "format unreadable", "/dev/video0", [](auto& n) { n.failing[VIDIOC_G_FMT] = EIO; },
          "Camera: Failed to read the picture format" },
        { "YUYV of odd width", "/dev/video0",
          [](auto& n) { n.width = 641; n.bytesPerLine = 1282; }, "odd width" },
        { "YVU420 of odd height", "/dev/video0",
          [](auto& n) { n.pixelFormat = V4L2_PIX_FMT_YVU420; n.height = 479; n.bytesPerLine = 640; },
          "odd size" },
        { "MJPG of odd width", "/dev/video0",
          [](auto& n) { n.pixelFormat = V4L2_PIX_FMT_MJPEG; n.width = 641; n.bytesPerLine = 0; },
          "cannot decode" },
        { "no rows", "/dev/video0", [](auto& n) { n.height = 0; }, "unusable picture size" },
        { "rows shorter than the picture", "/dev/video0", [](auto& n) { n.bytesPerLine = 1000; },
          "too short" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeV4l2Device device;
        SetV4l2Syscalls(&device);
        device.AddNode(FakeV4l2Device::MakeNode("video0", "Cam", kCamera));
        device.AddNode(FakeV4l2Device::MakeNode("video1", "Good", kCamera));
        if (c.change)
            device.Edit("video0", c.change);
        log.Clear();
        CameraCapture camera;
        // The same object held a camera before: nothing of it may survive.
        ASSERT_EQ(camera.Open("/dev/video1", nullptr), 0);
        EXPECT_EQ(camera.Open("/dev/video1", nullptr), -1); // already open
        camera.Close();
        ASSERT_EQ(camera.width, 640);

        EXPECT_EQ(camera.Open(c.path, nullptr), -1);
        ExpectClosedAndZero(camera);
        const auto errors = log.Find(LOG_ERROR);
        ASSERT_EQ(errors.size(), 2u); // "already open", then the failure
        EXPECT_NE(errors[1].find(c.error), std::string::npos) << errors[1];
        EXPECT_EQ(camera.Run(), -1);
        EXPECT_EQ(device.OpenDescriptors(), 0);
        SetV4l2Syscalls(&fake);
    }
}

TEST_F(CameraOpenTest, ClosedCameraRefusesEveryOperation)
{
    CameraCapture camera;
    ExpectClosedAndZero(camera);
    int rate = 7, b = 5, c = 5, s = 5;
    EXPECT_EQ(camera.Run(), -1);
    EXPECT_EQ(camera.Stop(), -1);
    EXPECT_EQ(camera.SetFrameRate(25), -1);
    EXPECT_EQ(camera.GetFrameRate(&rate), -1);
    EXPECT_EQ(camera.SetVideoQuality(50, 50, 50), -1);
    EXPECT_EQ(camera.GetVideoQuality(&b, &c, &s), -1);
    EXPECT_EQ(rate, 7);
    EXPECT_EQ(b + c + s, 15);
    camera.Close();
    EXPECT_EQ(fake.Calls(VIDIOC_QUERYCAP), 0);
}

using CameraRateTest = CameraFixture;

TEST_F(CameraRateTest, FrameDurationsAndRates)
{
    struct Case {
        int fps;
        int64_t duration;
    } durations[] = { { 10, 1000000 }, { 15, 666666 }, { 20, 500000 }, { 25, 400000 }, { 30, 333333 },
                      { 0, 0 }, { -5, 0 } };
    for (const Case& c : durations)
        EXPECT_EQ(CameraCapture::FrameDurationOf(c.fps), c.duration) << c.fps;
    const Case rates[] = { { 30, 333333 }, { 30, 333667 }, { 15, 666666 }, { 25, 400000 }, { 0, 0 }, { 0, -1 } };
    for (const Case& c : rates)
        EXPECT_EQ(CameraCapture::FrameRateOf(c.duration), c.fps) << c.duration;
}

TEST_F(CameraRateTest, SetsAndReadsTheDeviceRate)
{
    fake.AddNode(FakeV4l2Device::MakeNode("video0", "Cam", kCamera));
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", nullptr), 0);
    for (int fps : { 10, 15, 20, 25, 30 }) {
        SCOPED_TRACE(fps);
        EXPECT_EQ(camera.SetFrameRate(fps), 0);
        const auto fraction = fake.LastRateSet();
        ASSERT_NE(fraction.second, 0u);
        EXPECT_EQ(int64_t(fraction.first) * 10000000 / fraction.second, CameraCapture::FrameDurationOf(fps));
        int read = -1;
        EXPECT_EQ(camera.GetFrameRate(&read), 0);
        EXPECT_EQ(read, fps);
        EXPECT_TRUE(log.Has(LOG_DEBUG, "Set AvgTimePerFrame"));
    }
    const int calls = fake.Calls(VIDIOC_S_PARM);
    EXPECT_EQ(camera.SetFrameRate(0), -1);
    EXPECT_EQ(camera.SetFrameRate(-25), -1);
    EXPECT_EQ(fake.Calls(VIDIOC_S_PARM), calls);
}

TEST_F(CameraRateTest, RateAsTheDeviceTellsIt)
{
    struct Case {
        const char* label;
        bool hasParm, timePerFrame;
        uint32_t numerator, denominator;
        int openFps;  // the field after Open: truncated
        int readFps;  // GetFrameRate: rounded; -1 = left as it was
    } cases[] = {
        { "30 per second", true, true, 1, 30, 30, 30 },
        { "NTSC 29.97", true, true, 1001, 30000, 29, 30 },
        { "7.5 per second", true, true, 2, 15, 7, 8 },
        { "no frame duration", true, true, 0, 1, 0, -1 },
        { "no rate control", true, false, 1, 30, 0, -1 },
        { "no stream parameters", false, false, 1, 30, 0, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeV4l2Device device;
        SetV4l2Syscalls(&device);
        FakeV4l2Device::Node node = FakeV4l2Device::MakeNode("video0", "Cam", kCamera);
        node.hasParm = c.hasParm;
        node.timePerFrame = c.timePerFrame;
        node.numerator = c.numerator;
        node.denominator = c.denominator;
        device.AddNode(node);
        CameraCapture camera;
        ASSERT_EQ(camera.Open("/dev/video0", nullptr), 0);
        EXPECT_EQ(camera.fps, c.openFps);
        int read = -1;
        EXPECT_EQ(camera.GetFrameRate(&read), 0);
        EXPECT_EQ(read, c.readFps);
        EXPECT_EQ(camera.SetFrameRate(25), 0);
        EXPECT_EQ(device.Calls(VIDIOC_S_PARM), c.timePerFrame ? 1 : 0);
        camera.Close();
        SetV4l2Syscalls(&fake);
    }
}

TEST_F(CameraRateTest, RateRefusedWhileStreamingIsKept)
{
    FakeV4l2Device::Node node = FakeV4l2Device::MakeNode("video0", "Cam", kCamera);
    node.refuseRateWhileStreaming = true;
    fake.AddNode(node);
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", nullptr), 0);
    ASSERT_EQ(camera.Run(), 0);
    EXPECT_EQ(camera.SetFrameRate(10), 0);
    int read = 0;
    EXPECT_EQ(camera.GetFrameRate(&read), 0);
    EXPECT_EQ(read, 30);
    EXPECT_EQ(camera.Stop(), 0);
    EXPECT_EQ(camera.SetFrameRate(10), 0);
    EXPECT_EQ(camera.GetFrameRate(&read), 0);
    EXPECT_EQ(read, 10);
}

using CameraQualityTest = CameraFixture;

TEST_F(CameraQualityTest, PercentagesAndControlValues)
{
    struct Case {
        int percent;
        int64_t min, max, step;
        int64_t value;
    } cases[] = {
        { 50, 0, 255, 1, 127 },
        { 99, 0, 255, 1, 252 },
        { 100, 0, 255, 1, 255 },
        { 150, 0, 255, 1, 255 },
        { 50, -64, 64, 1, 0 },
        { 50, INT32_MIN, INT32_MAX, 1, -1 },
        { 99, INT32_MIN, INT32_MAX, 1, 2104533974 },
        { 33, 0, 255, 10, 80 },
        { 99, 0, 255, 100, 200 },
        { 50, 0, 255, 0, 127 },
        { 50, 7, 7, 1, 7 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(CameraCapture::ControlValueOf(c.percent, c.min, c.max, c.step), c.value)
            << c.percent << "% of " << c.min << ".." << c.max << " step " << c.step;

    struct Back {
        int64_t value, min, max;
        int percent;
    } back[] = {
        { 128, 0, 255, 50 }, { 0, -64, 64, 50 }, { INT32_MAX, INT32_MIN, INT32_MAX, 100 },
        { INT32_MIN, INT32_MIN, INT32_MAX, 0 }, { 300, 0, 255, 100 }, { -5, 0, 255, 0 }, { 7, 7, 7, -1 },
    };
    for (const Back& b : back)
        EXPECT_EQ(CameraCapture::PercentOf(b.value, b.min, b.max), b.percent)
            << b.value << " in " << b.min << ".." << b.max;
}

TEST_F(CameraQualityTest, SetsOnlyUsableControls)
{
    using Control = FakeV4l2Device::Control;
    struct Case {
        const char* label;
        bool present;
        Control contrast;
        int percent;
        int32_t value;  // contrast afterwards
        int writes;     // S_CTRL calls that reached it
    } cases[] = {
        { "50% of 0..255", true, { 0, 255, 1, 10 }, 50, 127, 1 },
        { "50% of -64..64", true, { -64, 64, 1, 10 }, 50, 0, 1 },
        { "the whole 32-bit range", true, { INT32_MIN, INT32_MAX, 1, 10 }, 50, -1, 1 },
        { "rounded to the step", true, { 0, 255, 16, 0 }, 40, 96, 1 },
        { "0% leaves it alone", true, { 0, 255, 1, 10 }, 0, 10, 0 },
        { "empty range", true, { 5, 5, 1, 5 }, 50, 5, 0 },
        { "disabled", true, { 0, 255, 1, 10, V4L2_CTRL_FLAG_DISABLED }, 50, 10, 0 },
        { "read-only", true, { 0, 255, 1, 10, V4L2_CTRL_FLAG_READ_ONLY }, 50, 10, 0 },
        { "not an integer", true, { 0, 1, 1, 0, 0, V4L2_CTRL_TYPE_BOOLEAN }, 50, 0, 0 },
        { "missing", false, {}, 50, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeV4l2Device device;
        SetV4l2Syscalls(&device);
        FakeV4l2Device::Node node = FakeV4l2Device::MakeNode("video0", "Cam", kCamera);
        node.controls[V4L2_CID_BRIGHTNESS] = Control{ 0, 255, 1, 10 };
        node.controls[V4L2_CID_SATURATION] = Control{ 0, 255, 1, 10 };
        if (c.present)
            node.controls[V4L2_CID_CONTRAST] = c.contrast;
        device.AddNode(node);
        CameraCapture camera;
        ASSERT_EQ(camera.Open("/dev/video0", nullptr), 0);
        EXPECT_EQ(camera.SetVideoQuality(0, c.percent, -3), 0);
        const FakeV4l2Device::Node after = device.Get("video0");
        EXPECT_EQ(after.controls.at(V4L2_CID_BRIGHTNESS).writes, 0);
        EXPECT_EQ(after.controls.at(V4L2_CID_SATURATION).writes, 0);
        if (c.present) {
            EXPECT_EQ(after.controls.at(V4L2_CID_CONTRAST).value, c.value);
            EXPECT_EQ(after.controls.at(V4L2_CID_CONTRAST).writes, c.writes);
        }
        camera.Close();
        SetV4l2Syscalls(&fake);
    }
}

TEST_F(CameraQualityTest, ReadsOnlyWhatWasAskedAndCanBeRead)
{
    using Control = FakeV4l2Device::Control;
    struct Case {
        const char* label;
        bool present;
        Control contrast;
        int in, out;
        int reads; // G_CTRL calls
    } cases[] = {
        { "128 of 0..255", true, { 0, 255, 1, 128 }, 1, 50, 1 },
        { "middle of -64..64", true, { -64, 64, 1, 0 }, 1, 50, 1 },
        { "top of the 32-bit range", true, { INT32_MIN, INT32_MAX, 1, INT32_MAX }, 1, 100, 1 },
        { "not asked", true, { 0, 255, 1, 128 }, 0, 0, 0 },
        { "read-only is still read", true, { 0, 255, 1, 255, V4L2_CTRL_FLAG_READ_ONLY }, 1, 100, 1 },
        { "disabled", true, { 0, 255, 1, 128, V4L2_CTRL_FLAG_DISABLED }, 1, 1, 0 },
        { "empty range", true, { 9, 9, 1, 9 }, 1, 1, 0 },
        { "unreadable", true, { 0, 255, 1, 128, 0, V4L2_CTRL_TYPE_INTEGER, true }, 1, 1, 1 },
        { "missing", false, {}, 1, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeV4l2Device device;
        SetV4l2Syscalls(&device);
        FakeV4l2Device::Node node = FakeV4l2Device::MakeNode("video0", "Cam", kCamera);
        node.controls[V4L2_CID_BRIGHTNESS] = Control{ 0, 100, 1, 40 };
        node.controls[V4L2_CID_SATURATION] = Control{ 0, 100, 1, 60 };
        if (c.present)
            node.controls[V4L2_CID_CONTRAST] = c.contrast;
        device.AddNode(node);
        CameraCapture camera;
        ASSERT_EQ(camera.Open("/dev/video0", nullptr), 0);
        int brightness = 0, contrast = c.in, saturation = -1;
        EXPECT_EQ(camera.GetVideoQuality(&brightness, &contrast, &saturation), 0);
        EXPECT_EQ(brightness, 0);
        EXPECT_EQ(saturation, -1);
        EXPECT_EQ(contrast, c.out);
        EXPECT_EQ(device.Calls(VIDIOC_G_CTRL), c.reads);
        camera.Close();
        SetV4l2Syscalls(&fake);
    }
}

TEST_F(CameraQualityTest, AllThreeControls)
{
    using Control = FakeV4l2Device::Control;
    FakeV4l2Device::Node node = FakeV4l2Device::MakeNode("video0", "Cam", kCamera);
    node.controls[V4L2_CID_BRIGHTNESS] = Control{ 0, 255, 1, 0 };
    node.controls[V4L2_CID_CONTRAST] = Control{ 0, 100, 1, 0 };
    node.controls[V4L2_CID_SATURATION] = Control{ -100, 100, 1, 0 };
    fake.AddNode(node);
    CameraCapture camera;
    ASSERT_EQ(camera.Open("/dev/video0", nullptr), 0);
    EXPECT_EQ(camera.SetVideoQuality(20, 40, 75), 0);
    const FakeV4l2Device::Node after = fake.Get("video0");
    EXPECT_EQ(after.controls.at(V4L2_CID_BRIGHTNESS).value, 51);
    EXPECT_EQ(after.controls.at(V4L2_CID_CONTRAST).value, 40);
    EXPECT_EQ(after.controls.at(V4L2_CID_SATURATION).value, 50);
    int b = 1, c = 1, s = 1;
    EXPECT_EQ(camera.GetVideoQuality(&b, &c, &s), 0);
    EXPECT_EQ(b, 20);
    EXPECT_EQ(c, 40);
    EXPECT_EQ(s, 75);
    EXPECT_EQ(camera.GetVideoQuality(nullptr, nullptr, nullptr), 0);
}
