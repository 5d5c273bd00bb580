/*
 * Simulates V4L2 capture nodes in memory behind the V4l2Syscalls interface. A descriptor leads
 * through m_files to a node name and from there to the node's State; a descriptor with an empty
 * node name is an event. Capture follows the kernel's order: VIDIOC_REQBUFS makes a descriptor the
 * owner of the buffers, then come VIDIOC_QUERYBUF, Mmap, VIDIOC_QBUF and VIDIOC_STREAMON. Produce
 * adds pending pictures, and VIDIOC_DQBUF pairs the oldest of them with the oldest queued buffer.
 * One mutex guards the maps, and changes that can make a descriptor ready notify m_changed, on
 * which Poll waits.
 */
#include "FakeV4l2Device.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include "OS_Time.h"

namespace {
// An offset only encodes a buffer number: buffer 2 is reported at 0x200000, and Mmap divides that
// back to 2. Each buffer has its own vector, so a picture may be larger than the step.
constexpr int64_t kOffsetStep = 0x100000; // mmap offsets of the buffers

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives failure in the system call convention, errno plus -1, so that callers can write it as one
// return statement.
int Fail(int error)
{
    errno = error;
    return -1;
}
} // namespace

uint32_t FakeV4l2Device::CameraCaps()
{
    return V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
}

FakeV4l2Device::Node FakeV4l2Device::MakeNode(const std::string& name, const std::string& card,
                                              uint32_t deviceCaps)
{
    Node n;
    n.name = name;
    n.card = card;
    // These flags describe the whole device, while deviceCaps describes this node alone. A
    // metadata node therefore still shows the capture flag here, and only its device caps tell it
    // apart from a camera node.
    n.capabilities = CameraCaps() | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
    n.deviceCaps = deviceCaps;
    n.pixelFormat = V4L2_PIX_FMT_YUYV;
    n.width = 640;
    n.height = 480;
    // YUYV takes two bytes a pixel, so 640 pixels give 1280 bytes without padding. Nothing
    // recomputes these values: a test that changes the size or the format has to set them as well.
    n.bytesPerLine = 1280;
    n.sizeImage = 1280 * 480;
    return n;
}

FakeV4l2Device::FakeV4l2Device() = default;
FakeV4l2Device::~FakeV4l2Device() = default;

void FakeV4l2Device::AddNode(const Node& node)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding a name again replaces the settings only; buffers, pending pictures and the unplugged
    // flag stay as they were.
    m_nodes[node.name].node = node;
}

void FakeV4l2Device::AddLink(const std::string& name, const std::string& target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_links[name] = target;
}

void FakeV4l2Device::Edit(const std::string& name, const std::function<void(Node&)>& change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The callback runs with m_mutex held, and the mutex is not recursive, so it must not call
    // methods of this device. An unknown name throws from at().
    change(m_nodes.at(name).node);
    m_changed.notify_all();
}

FakeV4l2Device::Node FakeV4l2Device::Get(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes.at(name).node;
}

void FakeV4l2Device::Produce(const std::string& name, int count, bool damaged, int64_t lastCaptureUs,
                             double spacingUs)
{
    const int64_t last = lastCaptureUs != 0 ? lastCaptureUs : OS_MonotonicUs();
    std::lock_guard<std::mutex> lock(m_mutex);
    State& s = m_nodes.at(name);
    // Each time is counted back from the last one, so rounding errors do not add up. With three
    // pictures, the default spacing and a last time of 1000000, the times are 933333, 966667 and
    // 1000000. Pictures may be produced before streaming starts; they wait in the list.
    for (int i = 0; i < count; i++)
        s.pending.push_back({ s.nextSequence++, damaged, last - std::llround((count - 1 - i) * spacingUs) });
    m_changed.notify_all();
}

void FakeV4l2Device::Unplug(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the flag changes. Buffers and descriptors stay, and Munmap and Close still work, so a
    // test can see whether the camera layer cleans up after losing the device.
    m_nodes.at(name).unplugged = true;
    m_changed.notify_all();
}

bool FakeV4l2Device::Streaming(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes.at(name).streaming;
}

int FakeV4l2Device::OpenDescriptors()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Event descriptors live in the same map and are counted too.
    return static_cast<int>(m_files.size());
}

int FakeV4l2Device::MappedBuffers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& s : m_nodes)
        for (const Buffer& b : s.second.buffers)
            n += b.mapped ? 1 : 0;
    return n;
}

int FakeV4l2Device::Calls(unsigned long request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(request);
    return it == m_calls.end() ? 0 : it->second;
}

std::pair<uint32_t, uint32_t> FakeV4l2Device::LastRateSet()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRate;
}

int FakeV4l2Device::Open(const char* path, int)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string p = path;
    const std::string byId = "/dev/v4l/by-id/";
    if (p.compare(0, byId.size(), byId) == 0) {
        auto link = m_links.find(p.substr(byId.size()));
        if (link == m_links.end())
            return Fail(ENOENT);
        // Only the last part of the link's target counts: "../../video0" becomes "/dev/video0",
        // which is then looked up like a path given directly.
        p = "/dev/" + BaseName(link->second);
    }
    if (p.compare(0, 5, "/dev/") != 0)
        return Fail(ENOENT);
    auto it = m_nodes.find(p.substr(5));
    if (it == m_nodes.end())
        return Fail(ENOENT);
    if (it->second.unplugged)
        return Fail(ENODEV);
    if (it->second.node.openErrno)
        return Fail(it->second.node.openErrno);
    // Numbers only go up and are not given out again, so a descriptor used after Close fails with
    // EBADF instead of reaching a newer file.
    const int fd = m_nextFd++;
    m_files[fd].node = it->first;
    return fd;
}

int FakeV4l2Device::Close(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(fd);
    if (it == m_files.end())
        return Fail(EBADF);
    if (!it->second.node.empty()) {
        State& s = m_nodes.at(it->second.node);
        // Closing the owner ends the stream and frees the buffers; closing another descriptor of
        // the same node leaves them alone. Mappings must be undone before this, because Munmap no
        // longer finds a freed buffer.
        if (s.streamer == fd) {
            s.streaming = false;
            FreeBuffers(s);
        }
    }
    m_files.erase(it);
    m_changed.notify_all();
    return 0;
}

// Expects m_mutex to be held. Pointers handed out by Mmap die here. Pending pictures and the
// streaming flag are left to the caller.
void FakeV4l2Device::FreeBuffers(State& s)
{
    s.buffers.clear();
    s.queue.clear();
    s.streamer = -1;
}

int FakeV4l2Device::Ioctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before any check, so refused requests show up in Calls() as well.
    m_calls[request]++;
    auto it = m_files.find(fd);
    if (it == m_files.end() || it->second.node.empty())
        return Fail(EBADF);
    State& s = m_nodes.at(it->second.node);
    if (s.unplugged)
        return Fail(ENODEV);
    // An injected failure comes before the real handling, so the request changes nothing on the
    // node. Unplugging takes precedence over it.
    auto failing = s.node.failing.find(request);
    if (failing != s.node.failing.end())
        return Fail(failing->second);
    const int rc = DoIoctl(s, fd, request, arg);
    // Queueing a buffer or starting the stream can make a descriptor readable, so a waiting Poll
    // has to look again.
    m_changed.notify_all();
    return rc;
}

int FakeV4l2Device::DoIoctl(State& s, int fd, unsigned long request, void* arg)
{
    Node& n = s.node;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        memset(cap, 0, sizeof(*cap));
        strcpy(reinterpret_cast<char*>(cap->driver), "fake");
        memcpy(cap->card, n.card.data(), std::min(n.card.size(), sizeof(cap->card)));
        // Right after the card name, so that a name read past its 32 bytes shows.
        strcpy(reinterpret_cast<char*>(cap->bus_info), "usb-0000:00:14.0-1");
        cap->capabilities = n.capabilities;
        cap->device_caps = n.deviceCaps;
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return Fail(EINVAL);
        memset(&f->fmt, 0, sizeof(f->fmt));
        f->fmt.pix.width = n.width;
        f->fmt.pix.height = n.height;
        f->fmt.pix.pixelformat = n.pixelFormat;
        f->fmt.pix.bytesperline = n.bytesPerLine;
        f->fmt.pix.sizeimage = n.sizeImage;
        f->fmt.pix.field = V4L2_FIELD_NONE;
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (!n.hasParm || p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return Fail(ENOTTY);
        if (request == VIDIOC_S_PARM) {
            if (!n.timePerFrame)
                return Fail(EINVAL);
            if (s.streaming && n.refuseRateWhileStreaming)
                return Fail(EBUSY);
            const v4l2_fract t = p->parm.capture.timeperframe;
            if (t.numerator == 0 || t.denominator == 0)
                return Fail(EINVAL);
            // Kept once for all nodes, and only for accepted rates; a refused request leaves the
            // earlier value.
            m_lastRate = { t.numerator, t.denominator };
            n.numerator = t.numerator;
            n.denominator = t.denominator;
        }
        // Setting ends with the same answer as reading. The requested fraction was copied into the
        // node above, because this clears the caller's structure.
        memset(&p->parm, 0, sizeof(p->parm));
        if (n.timePerFrame) {
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe.numerator = n.numerator;
            p->parm.capture.timeperframe.denominator = n.denominator;
        }
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        auto c = n.controls.find(q->id);
        if (c == n.controls.end())
            return Fail(EINVAL);
        // The id arrives in the structure that the next line clears, so it is saved first.
        const uint32_t id = q->id;
        memset(q, 0, sizeof(*q));
        q->id = id;
        q->type = c->second.type;
        snprintf(reinterpret_cast<char*>(q->name), sizeof(q->name), "control %u", id);
        q->minimum = c->second.minimum;
        q->maximum = c->second.maximum;
        q->step = c->second.step;
        q->default_value = c->second.minimum;
        q->flags = c->second.flags;
        return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto* v = static_cast<v4l2_control*>(arg);
        auto c = n.controls.find(v->id);
        if (c == n.controls.end())
            return Fail(EINVAL);
        Control& ctl = c->second;
        if (ctl.flags & V4L2_CTRL_FLAG_DISABLED)
            return Fail(EINVAL);
        if (request == VIDIOC_G_CTRL) {
            if (ctl.readFails)
                return Fail(EIO);
            v->value = ctl.value;
            return 0;
        }
        // Counted before the read-only and range checks, so a refused write counts too; one to a
        // disabled control does not.
        ctl.writes++;
        if (ctl.flags & V4L2_CTRL_FLAG_READ_ONLY)
            return Fail(EACCES);
        // Steps count from the minimum, not from zero: with minimum 1 and step 2, the value 5 is
        // accepted (offset 4) and 4 is refused (offset 3). The 64-bit type keeps the subtraction
        // from overflowing, and a step of 0 skips the division.
        const int64_t offset = int64_t(v->value) - ctl.minimum;
        if (v->value < ctl.minimum || v->value > ctl.maximum || (ctl.step > 0 && offset % ctl.step != 0))
            return Fail(ERANGE);
        ctl.value = v->value;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
            return Fail(EINVAL);
        if (s.streaming || (s.streamer >= 0 && s.streamer != fd))
            return Fail(EBUSY);
        // Freeing a mapped buffer would leave the caller with a dangling pointer, so the request
        // is refused until every buffer is unmapped.
        for (const Buffer& b : s.buffers)
            if (b.mapped)
                return Fail(EBUSY);
        FreeBuffers(s);
        // A count of zero frees the buffers and gives up ownership, after which another descriptor
        // may request its own.
        if (r->count == 0)
            return 0;
        // The granted number goes back to the caller: asking for 8 with the default limit of 4
        // yields 4.
        r->count = std::min(r->count, n.maxBuffers);
        s.buffers.resize(r->count);
        for (Buffer& b : s.buffers)
            b.data.assign(n.sizeImage, 0);
        s.streamer = fd;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (s.streamer != fd || b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP
            || b->index >= s.buffers.size())
            return Fail(EINVAL);
        Buffer& buf = s.buffers[b->index];
        if (request == VIDIOC_QUERYBUF) {
            b->length = static_cast<uint32_t>(buf.data.size());
            b->m.offset = static_cast<uint32_t>(b->index * kOffsetStep);
            return 0;
        }
        if (buf.queued)
            return Fail(EINVAL);
        buf.queued = true;
        s.queue.push_back(static_cast<int>(b->index));
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (s.streamer != fd || !s.streaming)
            return Fail(EINVAL);
        // Never blocks. Revents reports POLLIN on the same condition, a pending picture and a
        // queued buffer together.
        if (s.pending.empty() || s.queue.empty())
            return Fail(EAGAIN);
        const Pending p = s.pending.front();
        s.pending.pop_front();
        const int index = s.queue.front();
        s.queue.pop_front();
        Buffer& buf = s.buffers[index];
        buf.queued = false;
        std::vector<uint8_t> picture = n.frames ? n.frames(p.sequence) : std::vector<uint8_t>();
        const size_t bytes = std::min(picture.size(), buf.data.size());
        // Bytes after the picture get a fixed value, so remains of an earlier picture cannot pass
        // for new data. A picture longer than the buffer is cut, and a node without a frame maker
        // delivers zero bytes.
        std::fill(buf.data.begin(), buf.data.end(), 0xA5);
        memcpy(buf.data.data(), picture.data(), bytes);
        // With 4 buffers the bad number is 9. The real buffer has already left the queue by then.
        b->index = n.badIndex ? static_cast<uint32_t>(s.buffers.size() + 5) : static_cast<uint32_t>(index);
        b->bytesused = static_cast<uint32_t>(bytes);
        b->length = static_cast<uint32_t>(buf.data.size());
        b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (p.damaged ? V4L2_BUF_FLAG_ERROR : 0);
        b->sequence = p.sequence;
        b->timestamp.tv_sec = p.captureUs / 1000000;
        b->timestamp.tv_usec = p.captureUs % 1000000;
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || s.streamer != fd)
            return Fail(EINVAL);
        s.streaming = request == VIDIOC_STREAMON;
        // Stopping takes all buffers out of the queue, so they must be queued again before the
        // next start. Mappings and pending pictures survive.
        if (!s.streaming) {
            s.queue.clear();
            for (Buffer& b : s.buffers)
                b.queued = false;
        }
        return 0;
    }
    default:
        return Fail(ENOTTY);
    }
}

void* FakeV4l2Device::Mmap(size_t length, int prot, int flags, int fd, int64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(fd);
    if (it == m_files.end() || it->second.node.empty()) {
        errno = EBADF;
        return MAP_FAILED;
    }
    State& s = m_nodes.at(it->second.node);
    const int64_t index = offset / kOffsetStep;
    // The length must equal the whole buffer, and a buffer can be mapped only once at a time,
    // which lets a single flag track it.
    if (s.node.mmapFails || s.unplugged || s.streamer != fd || offset % kOffsetStep != 0 || index < 0
        || index >= static_cast<int64_t>(s.buffers.size()) || length != s.buffers[index].data.size()
        || prot != (PROT_READ | PROT_WRITE) || flags != MAP_SHARED || s.buffers[index].mapped) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    s.buffers[index].mapped = true;
    // The caller gets the vector's own memory, so what VIDIOC_DQBUF writes shows up without a
    // copy.
    return s.buffers[index].data.data();
}

int FakeV4l2Device::Munmap(void* addr, size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The call carries no descriptor, so the buffer is found by address and length over all nodes.
    for (auto& s : m_nodes) {
        for (Buffer& b : s.second.buffers) {
            if (b.mapped && b.data.data() == addr && b.data.size() == length) {
                b.mapped = false;
                return 0;
            }
        }
    }
    return Fail(EINVAL);
}

// Called by Poll with m_mutex held. Error bits are reported whether asked for or not, as poll
// does, while POLLIN needs to be in `events`.
int FakeV4l2Device::Revents(int fd, short events)
{
    auto it = m_files.find(fd);
    if (it == m_files.end())
        return POLLNVAL;
    // Nothing clears the signal, so an event stays readable until it is closed.
    if (it->second.node.empty())
        return it->second.signalled ? (events & POLLIN) : 0;
    const State& s = m_nodes.at(it->second.node);
    if (s.unplugged)
        return POLLERR | POLLHUP;
    if (!s.streaming || s.streamer != fd)
        return POLLERR;
    return (!s.pending.empty() && !s.queue.empty()) ? (events & POLLIN) : 0;
}

int FakeV4l2Device::Poll(struct pollfd* fds, unsigned count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int error = 0;
    // Refreshes every revents and returns how many are set. An injected error returns 1 just to
    // end the wait; the error itself is reported after it.
    auto ready = [&]() {
        int n = 0;
        for (unsigned i = 0; i < count; i++) {
            auto file = m_files.find(fds[i].fd);
            if (file != m_files.end() && !file->second.node.empty()) {
                auto node = m_nodes.find(file->second.node);
                if (node != m_nodes.end() && node->second.node.pollErrno != 0)
                    error = node->second.node.pollErrno;
            }
            fds[i].revents = static_cast<short>(Revents(fds[i].fd, fds[i].events));
            n += fds[i].revents ? 1 : 0;
        }
        return error ? 1 : n;
    };
    int n = ready();
    // A negative timeout waits without limit, and zero makes do with the check above. Waiting
    // releases the mutex, so other threads can produce pictures, signal or unplug meanwhile.
    if (!n && timeoutMs < 0)
        m_changed.wait(lock, [&]() { return (n = ready()) != 0; });
    else if (!n && timeoutMs > 0)
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return (n = ready()) != 0; });
    if (error)
        return Fail(error);
    return n;
}

int FakeV4l2Device::EventOpen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (eventOpenFails)
        return Fail(EMFILE);
    const int fd = m_nextFd++;
    // Creates an entry with an empty node name, which is what marks it as an event.
    m_files[fd];
    return fd;
}

int FakeV4l2Device::EventSignal(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(fd);
    if (it == m_files.end() || !it->second.node.empty())
        return Fail(EBADF);
    it->second.signalled = true;
    m_changed.notify_all();
    return 0;
}

int FakeV4l2Device::ListDir(const char* path, std::vector<std::string>* names)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string p = path;
    if (p == "/dev" && listFails)
        return Fail(EACCES);
    if (p == "/dev") {
        // Other device files, and names that only look like video nodes.
        for (const char* other : { "null", "v4l", "video", "videoX", "video-1", "vhci" })
            names->push_back(other);
        for (const auto& s : m_nodes)
            names->push_back(s.first);
        return 0;
    }
    // Without links the folder counts as missing and gives ENOENT, not an empty list.
    if (p == "/dev/v4l/by-id" && !m_links.empty()) {
        for (const auto& l : m_links)
            names->push_back(l.first);
        return 0;
    }
    return Fail(ENOENT);
}

int FakeV4l2Device::ReadLink(const char* path, std::string* target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string p = path, dir = "/dev/v4l/by-id/";
    if (p.compare(0, dir.size(), dir) != 0)
        return Fail(EINVAL);
    auto it = m_links.find(p.substr(dir.size()));
    if (it == m_links.end())
        return Fail(ENOENT);
    *target = it->second;
    return 0;
}
