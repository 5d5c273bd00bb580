/*
 * Checks which video nodes EnumerateCameras lists, in which order, and whether each gets its by-id
 * path or its plain /dev path. A table describes nodes and links, which are loaded into a fake
 * device before the listing is compared with the expected entries. Further tests open a camera
 * through a listed path and make the folder listing fail. The code under test reaches the fake
 * through SetV4l2Syscalls, so the right fake must be installed before each listing.
 */
#include <linux/videodev2.h>

#include "CameraCapture.h"
#include "CameraFixture.h"
#include "CameraInfo.h"

namespace {
const uint32_t kCamera = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
// Streams like a camera but lacks V4L2_CAP_VIDEO_CAPTURE, so a node with these bits must stay out
// of the list even when it shares the card name of a real camera.
const uint32_t kMetadata = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;

struct NodeSpec {
    const char* name;
    std::string card;
    uint32_t deviceCaps;
    // Zero lets the node open; another value, such as EACCES in the last row, is the error its
    // open reports.
    int openErrno;
};
struct LinkSpec {
    const char* name;
    // Relative to the folder of the link: from /dev/v4l/by-id, "../../video0" leads to
    // /dev/video0.
    const char* target;
};
struct Expected {
    std::string name;
    std::string path;
};
} // namespace

using CameraInfoTest = CameraFixture;

TEST_F(CameraInfoTest, ListsCapturingStreamingNodesWithStableNames)
{
    const std::string longCard(32, 'K'); // fills the field: no NUL follows
    struct Case {
        const char* label;
        std::vector<NodeSpec> nodes;
        std::vector<LinkSpec> links;
        std::vector<Expected> expected;
    } cases[] = {
        { "no camera", {}, {}, {} },
        { "webcam with its metadata node, unique by-id links",
          { { "video0", "HD Webcam C270", kCamera, 0 }, { "video1", "HD Webcam C270", kMetadata, 0 } },
          { { "usb-Vendor_HD_Webcam-video-index0", "../../video0" },
            { "usb-Vendor_HD_Webcam-video-index1", "../../video1" } },
          { { "HD Webcam C270", "/dev/v4l/by-id/usb-Vendor_HD_Webcam-video-index0" } } },
        { "two links naming one node are not a stable name",
          { { "video0", "Cam", kCamera, 0 } },
          { { "usb-A-video-index0", "../../video0" }, { "usb-B-video-index0", "../../video0" } },
          { { "Cam", "/dev/video0" } } },
        { "link of another node only",
          { { "video0", "Cam A", kCamera, 0 }, { "video2", "Cam B", kCamera, 0 } },
          { { "usb-B-video-index0", "../../video2" } },
          { { "Cam A", "/dev/video0" }, { "Cam B", "/dev/v4l/by-id/usb-B-video-index0" } } },
        { "card name of the full 32 bytes",
          { { "video0", longCard, kCamera, 0 } },
          {},
          { { longCard, "/dev/video0" } } },
        { "numeric order, not name order",
          { { "video10", "Ten", kCamera, 0 }, { "video2", "Two", kCamera, 0 } },
          {},
          { { "Two", "/dev/video2" }, { "Ten", "/dev/video10" } } },
        { "nodes that cannot stream, only output, or cannot be opened",
          { { "video0", "Read only", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, 0 },
            { "video1", "Output", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, 0 },
            { "video2", "Locked", kCamera, EACCES },
            { "video3", "Good", kCamera, 0 } },
          {},
          { { "Good", "/dev/video3" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new device for each row, so nodes and links of one row cannot show up in the next.
        FakeV4l2Device device;
        SetV4l2Syscalls(&device);
        for (const NodeSpec& n : c.nodes) {
            FakeV4l2Device::Node node = FakeV4l2Device::MakeNode(n.name, n.card, n.deviceCaps);
            node.openErrno = n.openErrno;
            device.AddNode(node);
        }
        for (const LinkSpec& l : c.links)
            device.AddLink(l.name, l.target);

        // The entry already in the vector must survive: cameras are appended, which is why the
        // results are compared from index 1.
        std::vector<CameraInfo> cameras(1, CameraInfo{ "kept", "kept", "kept" });
        // Zero is expected in every row, so neither an empty system nor a node that refuses to
        // open counts as a failure.
        EXPECT_EQ(EnumerateCameras(&cameras), 0);
        ASSERT_EQ(cameras.size(), c.expected.size() + 1);
        EXPECT_EQ(cameras[0].friendlyName, "kept");
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_EQ(cameras[i + 1].friendlyName, c.expected[i].name);
            EXPECT_EQ(cameras[i + 1].description, "");
            EXPECT_EQ(cameras[i + 1].devicePath, c.expected[i].path);
        }
        // TearDown looks at the fixture's fake alone, so descriptors left open on this local
        // device have to be counted here.
        EXPECT_EQ(device.OpenDescriptors(), 0);
        // The local device dies at the end of this pass, so the pointer has to go back to the
        // fixture's fake first.
        SetV4l2Syscalls(&fake);
    }
}

TEST_F(CameraInfoTest, ListedPathOpensTheCamera)
{
    fake.AddNode(FakeV4l2Device::MakeNode("video0", "Cam", kCamera));
    fake.AddNode(FakeV4l2Device::MakeNode("video1", "Cam", kMetadata));
    fake.AddLink("usb-Cam-video-index0", "../../video0");
    std::vector<CameraInfo> cameras;
    ASSERT_EQ(EnumerateCameras(&cameras), 0);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].devicePath, "/dev/v4l/by-id/usb-Cam-video-index0");
    CameraCapture camera;
    ASSERT_EQ(camera.Open(cameras[0].devicePath, nullptr), 0);
    EXPECT_EQ(camera.width, 640);
    EXPECT_EQ(camera.height, 480);
    EXPECT_EQ(camera.compression, CameraCapture::kFourccYUY2);
}

TEST_F(CameraInfoTest, UnlistableDeviceFolderFails)
{
    fake.listFails = true;
    std::vector<CameraInfo> cameras;
    EXPECT_EQ(EnumerateCameras(&cameras), -1);
    EXPECT_TRUE(cameras.empty());
    EXPECT_EQ(EnumerateCameras(nullptr), -1);
}
