// CameraCapture on V4L2: the device's current format, the frame rate through
// the stream parameters, and mmap streaming on a capture thread.
#include "CameraCapture.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <numeric>
#include <poll.h>
#include <sys/mman.h>

#include "CameraCallback.h"
#include "CameraControls_v4l2.h"
#include "OS_Log.h"
#include "OS_Thread.h"
#include "OS_Time.h"
#include "V4l2Syscalls.h"

namespace {
// Drives a V4L2 capture device from opening to release. Open reads the current format and prepares
// the layout; Run maps and queues buffers, starts the stream and then the thread. CaptureLoop
// waits for a picture or the stop signal, dequeues a buffer, delivers it and queues it again. Stop
// signals and joins that thread before it takes down what the thread uses. A capture that ends by
// itself leaves the streaming flag set, so Stop or Close is still needed to release the buffers.
constexpr uint32_t kBufferCount = 4;
constexpr int64_t kUnitsPerSecond = 10000000; // frame durations are in 100 ns units

// Plain record without a destructor: Cell::ReleaseBuffers does the unmapping and needs the same
// length that was mapped.
struct MappedBuffer {
    void* addr = nullptr;
    size_t length = 0;
};

// The frame duration the device streams with, 0 when it tells none.
int64_t CurrentFrameDuration(V4l2Syscalls* sys, int fd, bool* settable)
{
    struct v4l2_streamparm parm;
    memset(&parm, 0, sizeof(parm));
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (settable)
        *settable = false;
    if (sys->Ioctl(fd, VIDIOC_G_PARM, &parm) < 0)
        return 0;
    if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
        return 0;
    // Set before the fraction is checked: a device may accept a rate although it reports none at
    // the moment.
    if (settable)
        *settable = true;
    const struct v4l2_fract& t = parm.parm.capture.timeperframe;
    if (t.numerator == 0 || t.denominator == 0)
        return 0;
    // 1/30 s gives 10000000 / 30 = 333333 units. The 64-bit product cannot overflow with a 32-bit
    // numerator.
    const uint64_t duration = uint64_t(t.numerator) * kUnitsPerSecond / t.denominator;
    // The limit, about 214 seconds a picture, lets callers cast the duration to int.
    return duration > INT32_MAX ? INT32_MAX : static_cast<int64_t>(duration);
}

// The moment a dequeued picture was captured, on the monotonic clock: the
// driver's own stamp when it keeps one on that clock and it is plausible
// (not ahead of now, not older than the queue of buffers could hold), else
// the moment it was dequeued.
int64_t CaptureMoment(const struct v4l2_buffer& buf, int64_t dequeuedUs)
{
    constexpr int64_t kOldestUs = 2000000;
    // Stamps of another or unknown clock cannot be compared with dequeuedUs.
    if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC)
        return dequeuedUs;
    const int64_t stamp = int64_t(buf.timestamp.tv_sec) * 1000000 + int64_t(buf.timestamp.tv_usec);
    // With dequeuedUs at 10000000, a stamp of 9960000 is kept, while 7500000 is 2.5 s old and
    // gives way to dequeuedUs.
    if (stamp <= 0 || stamp > dequeuedUs || dequeuedUs - stamp > kOldestUs)
        return dequeuedUs;
    return stamp;
}
} // namespace

// The open device and its capture thread in one object. The destructor closes only fd; the thread,
// stopFd and the buffers must be dealt with before, by Stop or by the failure paths of Run.
struct CameraCapture::Cell : public OS_Thread {
    CameraCapture* owner = nullptr;
    V4l2Syscalls* sys = nullptr;
    int fd = -1;
    // Open only between a successful Run and the next Stop, otherwise -1. CaptureLoop polls it
    // beside the device.
    int stopFd = -1;
    // Belongs to the controlling thread; CaptureLoop neither reads nor clears it, even when it
    // ends early.
    bool streaming = false;
    std::vector<MappedBuffer> buffers;
    // Tells whether firstStamp is set. Run clears it before the thread starts, and from then on
    // the capture thread alone uses both.
    bool stamped = false;
    double firstStamp = 0;

    ~Cell() override
    {
        if (fd >= 0)
            sys->Close(fd);
    }

    void Run() override { owner->CaptureLoop(); }

    void ReleaseBuffers()
    {
        // Unmapping comes before the request below, since a driver may refuse to free buffers that
        // are still mapped.
        for (const MappedBuffer& b : buffers)
            sys->Munmap(b.addr, b.length);
        buffers.clear();
        struct v4l2_requestbuffers req;
        memset(&req, 0, sizeof(req));
        // A count of 0 asks the driver to free all its buffers. This also serves Run's failure
        // paths, where only some or none are mapped.
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        sys->Ioctl(fd, VIDIOC_REQBUFS, &req);
    }
};

// Defined here because Cell is an incomplete type elsewhere: the destructor of CameraCapture is
// compiled in a file that cannot delete a Cell itself.
void CameraCapture::CellFree::operator()(Cell* cell) const
{
    delete cell;
}

int CameraCapture::Open(const std::string& devicePath, CameraCallback* callback)
{
    if (m_cell) {
        LogError(&g_log, "Camera: already open \n");
        return -1;
    }
    ResetPicture();
    LogInfo(&g_log, "Camera: opening ... \n");

    // Kept in a local until everything has succeeded, so m_cell, and with it IsOpen, never shows a
    // half-opened camera.
    std::unique_ptr<Cell, CellFree> cell(new Cell);
    cell->owner = this;
    cell->sys = GetV4l2Syscalls();
    V4l2Syscalls* sys = cell->sys;
    // Destroying the cell closes the device if it was opened; the reset then clears any fields
    // already filled in.
    auto fail = [&]() {
        cell.reset();
        ResetPicture();
        return -1;
    };

    // O_NONBLOCK makes VIDIOC_DQBUF return EAGAIN instead of blocking, which CaptureLoop relies on
    // to get back to its poll and the stop signal.
    cell->fd = devicePath.empty() ? -1 : sys->Open(devicePath.c_str(), O_RDWR | O_NONBLOCK);
    if (cell->fd < 0) {
        LogError(&g_log, "Camera: Failed to open moniker \n");
        LogWarning(&g_log, "Camera: %s: %s \n", devicePath.c_str(), strerror(errno));
        return fail();
    }
    struct v4l2_capability cap;
    memset(&cap, 0, sizeof(cap));
    if (sys->Ioctl(cell->fd, VIDIOC_QUERYCAP, &cap) < 0) {
        LogError(&g_log, "Camera: Failed to open moniker \n");
        LogWarning(&g_log, "Camera: %s: %s \n", devicePath.c_str(), strerror(errno));
        return fail();
    }
    // `capabilities` covers the whole physical device, `device_caps` just the node opened here, so
    // the latter decides when the driver fills it in.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
        LogError(&g_log, "Camera: Failed to open moniker \n");
        LogWarning(&g_log, "Camera: %s cannot stream pictures \n", devicePath.c_str());
        return fail();
    }

    struct v4l2_format format;
    memset(&format, 0, sizeof(format));
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys->Ioctl(cell->fd, VIDIOC_G_FMT, &format) < 0) {
        LogError(&g_log, "Camera: Failed to read the picture format: %s \n", strerror(errno));
        return fail();
    }
    const struct v4l2_pix_format& pix = format.fmt.pix;
    // Checked before the casts to int32_t, because PrepareLayout does not check the size of AsIs
    // pictures.
    if (pix.width > INT32_MAX || pix.height > INT32_MAX) {
        LogError(&g_log, "Camera: unusable picture size %ux%u \n", pix.width, pix.height);
        return fail();
    }
    width = static_cast<int32_t>(pix.width);
    height = static_cast<int32_t>(pix.height);
    Layout layout = Layout::Packed;
    switch (pix.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
        compression = kFourccYUY2;
        bitsPerPixel = 16;
        break;
    case V4L2_PIX_FMT_YVU420:
        compression = kFourccYV12;
        bitsPerPixel = 12;
        layout = Layout::PlanarYVU420;
        break;
    case V4L2_PIX_FMT_BGR24:
        compression = 0;
        bitsPerPixel = 24;
        break;
    // The three formats share the byte order blue, green, red and differ only in what the fourth
    // byte means.
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
        compression = 0;
        bitsPerPixel = 32;
        break;
    case V4L2_PIX_FMT_RGB24:
        // Red, green, blue in memory: not the blue-first order of code 0.
        compression = V4L2_PIX_FMT_RGB24;
        bitsPerPixel = 24;
        break;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // The fields describe the picture after decoding, which is YUY2, and not what the device
        // sends.
        compression = kFourccYUY2;
        bitsPerPixel = 16;
        layout = Layout::Jpeg;
        break;
    default:
        // Handed on as the device sends it; the receivers decide what they take.
        compression = pix.pixelformat;
        bitsPerPixel = 0;
        layout = Layout::AsIs;
        break;
    }
    // Drivers that leave bytesperline at 0 store their rows without gaps.
    uint32_t pitch = pix.bytesperline;
    // 640 YUY2 pixels give 1280 bytes. Should the product overflow for a huge width, PrepareLayout
    // still refuses it, as it checks the width before using the pitch.
    if (pitch == 0 && layout == Layout::Packed)
        pitch = pix.width * uint32_t(bitsPerPixel) / 8;
    if (pitch == 0 && layout == Layout::PlanarYVU420)
        pitch = pix.width;
    if (PrepareLayout(layout, pitch) < 0)
        return fail();
    const int64_t duration = CurrentFrameDuration(sys, cell->fd, nullptr);
    // Truncated, unlike GetFrameRate: a device at 1001/30000 s has a duration of 333666 and gets
    // 29 here, but 30 there.
    fps = duration > 0 ? static_cast<int32_t>(kUnitsPerSecond / duration) : 0;

    LogInfo(&g_log, "Camera: (%dx%d) ,bpp=%d, nCompression=%d , nFps=%d  \n", width, height, bitsPerPixel,
            static_cast<int>(compression), fps);
    // Stored before Run can start a capture thread, so the thread finds the callback from its
    // first picture on.
    m_callback.store(callback, std::memory_order_release);
    m_cell = std::move(cell);
    return 0;
}

int CameraCapture::Run()
{
    if (!m_cell)
        return -1;
    Cell* cell = m_cell.get();
    // Also true after capture ended by itself: streaming starts again only after a Stop.
    if (cell->streaming)
        return 0;
    V4l2Syscalls* sys = cell->sys;

    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof(req));
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant another number of buffers than asked for and writes it to req.count,
    // which the loop below uses.
    if (sys->Ioctl(cell->fd, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) {
        LogError(&g_log, "Camera: Failed to get picture buffers: %s \n", req.count ? strerror(errno) : "none");
        cell->ReleaseBuffers();
        return -1;
    }
    for (uint32_t i = 0; i < req.count; i++) {
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof(buf));
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        // Stays MAP_FAILED when the query fails or the buffer is empty, so one check covers these
        // cases and a failed mapping.
        void* addr = MAP_FAILED;
        if (sys->Ioctl(cell->fd, VIDIOC_QUERYBUF, &buf) == 0 && buf.length > 0)
            addr = sys->Mmap(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, cell->fd, buf.m.offset);
        if (addr == MAP_FAILED) {
            LogError(&g_log, "Camera: Failed to map picture buffer %u: %s \n", i, strerror(errno));
            cell->ReleaseBuffers();
            return -1;
        }
        // Recorded before it is queued, so that ReleaseBuffers unmaps this buffer too if queueing
        // fails.
        cell->buffers.push_back({ addr, buf.length });
        // Queued before streaming starts, which gives the driver buffers to fill from the first
        // picture on.
        if (sys->Ioctl(cell->fd, VIDIOC_QBUF, &buf) < 0) {
            LogError(&g_log, "Camera: Failed to queue picture buffer %u: %s \n", i, strerror(errno));
            cell->ReleaseBuffers();
            return -1;
        }
    }
    // Needed before the thread starts, since CaptureLoop polls it from its first round.
    cell->stopFd = sys->EventOpen();
    if (cell->stopFd < 0) {
        LogError(&g_log, "Camera: Failed to make the stop signal: %s \n", strerror(errno));
        cell->ReleaseBuffers();
        return -1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys->Ioctl(cell->fd, VIDIOC_STREAMON, &type) < 0) {
        LogError(&g_log, "Camera: Failed to start streaming: %s \n", strerror(errno));
        sys->Close(cell->stopFd);
        cell->stopFd = -1;
        cell->ReleaseBuffers();
        return -1;
    }
    // Makes sample times start from 0 again with each Run.
    cell->stamped = false;
    if (cell->Start() < 0) {
        LogError(&g_log, "Camera: Failed to start the capture thread \n");
        // From here the stream is already on, so it is stopped before the buffers are released.
        sys->Ioctl(cell->fd, VIDIOC_STREAMOFF, &type);
        sys->Close(cell->stopFd);
        cell->stopFd = -1;
        cell->ReleaseBuffers();
        return -1;
    }
    cell->streaming = true;
    return 0;
}

int CameraCapture::Stop()
{
    if (!m_cell)
        return -1;
    Cell* cell = m_cell.get();
    if (!cell->streaming)
        return 0;
    V4l2Syscalls* sys = cell->sys;
    // CaptureLoop waits without a time limit, so a device that sends nothing would keep Join
    // waiting forever without this signal.
    sys->EventSignal(cell->stopFd);
    // Waits for a callback in progress too, so Stop must not be called from within the callback.
    // Only after this may the descriptor and the mappings go, as the thread uses both.
    OS_Thread::Join(cell);
    sys->Close(cell->stopFd);
    cell->stopFd = -1;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Ends the driver's use of the buffers before they are unmapped and freed.
    sys->Ioctl(cell->fd, VIDIOC_STREAMOFF, &type);
    cell->ReleaseBuffers();
    cell->streaming = false;
    return 0;
}

void CameraCapture::Close()
{
    if (!m_cell)
        return;
    // Must come before the reset, as the cell's destructor neither joins the thread nor unmaps
    // buffers.
    Stop();
    m_cell.reset();
    m_callback.store(nullptr, std::memory_order_release);
}

void CameraCapture::CaptureLoop()
{
    Cell* cell = m_cell.get();
    V4l2Syscalls* sys = cell->sys;
    for (;;) {
        struct pollfd fds[2];
        fds[0].fd = cell->fd;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = cell->stopFd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        const int ready = sys->Poll(fds, 2, -1);
        if (ready < 0) {
            // A signal handler interrupted the wait; nothing is wrong with the device.
            if (errno == EINTR)
                continue;
            LogError(&g_log, "Camera: Failed to wait for pictures: %s \n", strerror(errno));
            ReportGone();
            return;
        }
        // Checked before the device, so a stop wins over a picture that is ready. Returning
        // without ReportGone is right here, as capture did not end by itself.
        if (fds[1].revents)
            return;
        if (!fds[0].revents)
            continue;

        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof(buf));
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (sys->Ioctl(cell->fd, VIDIOC_DQBUF, &buf) < 0) {
            const int error = errno;
            // Without an error flag EAGAIN just means no picture is ready yet. With one, poll
            // would return at once each time and the loop would spin, so that case ends capture
            // below.
            if (error == EAGAIN && !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
                continue;
            if (error == ENODEV) {
                LogInfo(&g_log, "Camera: the camera is gone \n");
                ReportGone();
                return;
            }
            LogError(&g_log, "Camera: Failed to take a picture: %s \n", strerror(error));
            ReportGone();
            return;
        }
        // Taken before delivery, so that the callback's running time does not count in the
        // fallback capture time.
        const int64_t dequeuedUs = OS_MonotonicUs();
        // The index comes from the driver and selects a mapping below, so it must lie within the
        // list.
        if (buf.index >= cell->buffers.size()) {
            LogError(&g_log, "Camera: the device returned unknown buffer %u \n", buf.index);
            ReportGone();
            return;
        }
        // A damaged picture is not delivered and sets no first stamp, but its buffer is still
        // given back below.
        if (buf.flags & V4L2_BUF_FLAG_ERROR) {
            LogDebug(&g_log, "Camera: dropped a damaged picture \n");
        } else {
            // Sample times use the driver's stamp whatever its clock, as only differences count: a
            // first stamp of 100.00 and a later one of 100.04 give 0.04.
            const double stamp = double(buf.timestamp.tv_sec) + double(buf.timestamp.tv_usec) / 1e6;
            if (!cell->stamped) {
                cell->stamped = true;
                cell->firstStamp = stamp;
            }
            const MappedBuffer& mapped = cell->buffers[buf.index];
            // Limits the reported size to the mapping, so that Deliver never reads past its end.
            const size_t bytes = buf.bytesused < mapped.length ? buf.bytesused : mapped.length;
            Deliver(static_cast<const uint8_t*>(mapped.addr), bytes, stamp - cell->firstStamp,
                    CaptureMoment(buf, dequeuedUs));
        }
        // Comes after Deliver has returned: once queued, the driver may overwrite the buffer that
        // the callback was reading.
        if (sys->Ioctl(cell->fd, VIDIOC_QBUF, &buf) < 0) {
            if (errno == ENODEV) {
                LogInfo(&g_log, "Camera: the camera is gone \n");
                ReportGone();
                return;
            }
            // Each buffer not given back is one fewer for the device: it
            // would run dry and capture would end without a word.
            LogError(&g_log, "Camera: Failed to give a picture buffer back: %s \n", strerror(errno));
            ReportGone();
            return;
        }
    }
}

int CameraCapture::SetFrameRate(int rate)
{
    if (!m_cell || rate <= 0)
        return -1;
    V4l2Syscalls* sys = m_cell->sys;
    const int64_t duration = FrameDurationOf(rate);
    bool settable = false;
    // Called only to learn whether the rate can be set; the duration it returns is not needed.
    CurrentFrameDuration(sys, m_cell->fd, &settable);
    if (settable && duration > 0) {
        struct v4l2_streamparm parm;
        memset(&parm, 0, sizeof(parm));
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Reduces the fraction: 25 pictures a second are 400000 / 10000000, which becomes 1/25.
        // For 30 the divisor is 1 and 333333 / 10000000 stays.
        const int64_t divisor = std::gcd(duration, kUnitsPerSecond);
        parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(duration / divisor);
        parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(kUnitsPerSecond / divisor);
        // A refusal is only logged and 0 is still returned. The fps field is not updated either
        // way; GetFrameRate asks the device.
        if (sys->Ioctl(m_cell->fd, VIDIOC_S_PARM, &parm) < 0)
            LogDebug(&g_log, "Camera: the device keeps its frame rate: %s \n", strerror(errno));
    } else {
        LogDebug(&g_log, "Camera: the device has no frame rate to set \n");
    }
    LogDebug(&g_log, "Set AvgTimePerFrame: %d \n", static_cast<int>(duration));
    return 0;
}

int CameraCapture::GetFrameRate(int* rate)
{
    if (!m_cell)
        return -1;
    const int64_t duration = CurrentFrameDuration(m_cell->sys, m_cell->fd, nullptr);
    // No rate known: *rate keeps its old value although the result is 0, so callers should set it
    // beforehand.
    if (duration <= 0)
        return 0;
    if (rate)
        *rate = FrameRateOf(duration);
    LogDebug(&g_log, "Get AvgTimePerFrame: %d \n", static_cast<int>(duration));
    return 0;
}

int CameraCapture::SetVideoQuality(int brightness, int contrast, int saturation)
{
    if (!m_cell)
        return -1;
    const struct {
        CameraControls::Control control;
        int percent;
    } settings[] = {
        { CameraControls::kBrightness, brightness },
        { CameraControls::kContrast, contrast },
        { CameraControls::kSaturation, saturation },
    };
    for (const auto& s : settings) {
        // As 0 means leave alone, 1 is the lowest percentage that can be set. Results are ignored,
        // so one missing control does not stop the others.
        if (s.percent > 0)
            CameraControls::SetPercent(m_cell->fd, s.control, s.percent);
    }
    return 0;
}

int CameraCapture::GetVideoQuality(int* brightness, int* contrast, int* saturation)
{
    if (!m_cell)
        return -1;
    const struct {
        CameraControls::Control control;
        int* percent;
    } settings[] = {
        { CameraControls::kBrightness, brightness },
        { CameraControls::kContrast, contrast },
        { CameraControls::kSaturation, saturation },
    };
    for (const auto& s : settings) {
        // A control at its minimum is stored as 0, so a caller reusing the variable must raise it
        // above 0 again or the next call skips it.
        if (s.percent && *s.percent > 0)
            CameraControls::GetPercent(m_cell->fd, s.control, s.percent);
    }
    return 0;
}
