// The kernel's side of the camera layer's system calls, on what this machine
// has: folders, links, plain files, /dev/null and event descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "CameraCapture.h"
#include "CameraInfo.h"
#include "OS_Log.h"
#include "V4l2Syscalls.h"
#include "CameraTestSupport.h"
#include "support/TestProcess.h"

TEST(KernelSyscalls, IsInPlaceUnlessReplaced)
{
    V4l2Syscalls* kernel = GetV4l2Syscalls();
    ASSERT_NE(kernel, nullptr);
    class Other : public V4l2Syscalls {
        int Open(const char*, int) override { return -1; }
        int Close(int) override { return -1; }
        int Ioctl(int, unsigned long, void*) override { return -1; }
        void* Mmap(size_t, int, int, int, int64_t) override { return MAP_FAILED; }
        int Munmap(void*, size_t) override { return -1; }
        int Poll(struct pollfd*, unsigned, int) override { return -1; }
        int EventOpen() override { return -1; }
        int EventSignal(int) override { return -1; }
        int ListDir(const char*, std::vector<std::string>*) override { return -1; }
        int ReadLink(const char*, std::string*) override { return -1; }
    } other;
    // `other` lives on this test's stack, so the kernel's implementation has to be back before the
    // test returns. The checks in between use EXPECT, which does not leave the test early and skip
    // the reset.
    SetV4l2Syscalls(&other);
    EXPECT_EQ(GetV4l2Syscalls(), &other);
    SetV4l2Syscalls(nullptr);
    EXPECT_EQ(GetV4l2Syscalls(), kernel);
}

TEST(KernelSyscalls, ListsFoldersAndReadsLinks)
{
    V4l2Syscalls* sys = GetV4l2Syscalls();
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Path() + "/video0", "x"));
    // The target need not exist: ReadLink has to return the link's text as written, without
    // following it.
    ASSERT_EQ(symlink("../../video0", (dir.Path() + "/usb-Cam-video-index0").c_str()), 0);
    // The entry already in the list shows that ListDir appends instead of clearing. The exact
    // comparison below also proves that "." and ".." are left out.
    std::vector<std::string> names{ "kept" };
    ASSERT_EQ(sys->ListDir(dir.Path().c_str(), &names), 0);
    // The system gives folder entries in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "kept", "usb-Cam-video-index0", "video0" }));

    std::string target;
    EXPECT_EQ(sys->ReadLink((dir.Path() + "/usb-Cam-video-index0").c_str(), &target), 0);
    EXPECT_EQ(target, "../../video0");
    EXPECT_EQ(sys->ReadLink((dir.Path() + "/video0").c_str(), &target), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys->ListDir((dir.Path() + "/missing").c_str(), &names), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KernelSyscalls, DescriptorsMappingsAndEvents)
{
    V4l2Syscalls* sys = GetV4l2Syscalls();
    EXPECT_EQ(sys->Open("/dev/video-missing", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    const int null = sys->Open("/dev/null", O_RDWR | O_NONBLOCK);
    ASSERT_GE(null, 0);
    // The flags passed to Open do not include O_CLOEXEC, so Open has to add it itself; otherwise
    // child processes would inherit the camera.
    EXPECT_TRUE(fcntl(null, F_GETFD) & FD_CLOEXEC);
    v4l2_capability cap{};
    // /dev/null opens but knows no V4L2 requests, so this shows the kernel's errno coming through
    // unchanged.
    EXPECT_EQ(sys->Ioctl(null, VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(sys->Close(null), 0);

    TempDir dir;
    const std::string path = dir.Path() + "/buffer";
    ASSERT_TRUE(WriteFile(path, std::string(8192, 'a')));
    const int fd = sys->Open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Maps the second half of the 8192-byte file. The byte written at the start of the mapping
    // must turn up at file position 4096, which proves that both the offset and MAP_SHARED reach
    // the kernel.
    void* addr = sys->Mmap(4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096);
    ASSERT_NE(addr, MAP_FAILED);
    static_cast<char*>(addr)[0] = 'b';
    EXPECT_EQ(sys->Munmap(addr, 4096), 0);
    EXPECT_EQ(sys->Close(fd), 0);
    EXPECT_EQ(ReadFile(path)[4096], 'b');

    const int event = sys->EventOpen();
    ASSERT_GE(event, 0);
    pollfd fds[1] = { { event, POLLIN, 0 } };
    // Before the signal nothing is ready, and a zero timeout returns at once with 0. The 5000 ms
    // further down are only an upper limit, since the event is signalled by then.
    EXPECT_EQ(sys->Poll(fds, 1, 0), 0);
    EXPECT_EQ(sys->EventSignal(event), 0);
    EXPECT_EQ(sys->Poll(fds, 1, 5000), 1);
    EXPECT_TRUE(fds[0].revents & POLLIN);
    EXPECT_EQ(sys->Close(event), 0);
}

// Whatever cameras this machine has (none on a build machine), listing works
// and opening a node that does not exist fails cleanly.
TEST(KernelSyscalls, CamerasOfThisMachine)
{
    LogLines log;
    std::vector<CameraInfo> cameras;
    ASSERT_EQ(EnumerateCameras(&cameras), 0);
    // With no camera the loop does not run, so the test passes on any machine. The limit of 32 is
    // the size of the V4L2 card name field.
    for (const CameraInfo& c : cameras) {
        EXPECT_EQ(c.devicePath.compare(0, 5, "/dev/"), 0) << c.devicePath;
        EXPECT_LE(c.friendlyName.size(), 32u);
        EXPECT_TRUE(c.description.empty());
    }
    CameraCapture camera;
    // A failed open must leave the object closed, with its width still 0 and the error in the log.
    EXPECT_EQ(camera.Open("/dev/video-missing", nullptr), -1);
    EXPECT_FALSE(camera.IsOpen());
    EXPECT_EQ(camera.width, 0);
    EXPECT_TRUE(log.Has(LOG_ERROR, "Camera: Failed to open moniker"));
}
