#pragma once

// An in-process stand-in for the kernel's V4L2 devices, put behind the camera
// layer's system-call interface by the tests: device nodes and their by-id
// links, capabilities, the current format, stream parameters, integer
// controls, mmap buffers filled with pictures the test produces, unplugging
// and injected failures.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "V4l2Syscalls.h"

class FakeV4l2Device : public V4l2Syscalls {
public:
    struct Control {
        int32_t minimum = 0;
        int32_t maximum = 255;
        int32_t step = 1;
        int32_t value = 0;
        uint32_t flags = 0;      // V4L2_CTRL_FLAG_*
        uint32_t type = 1;       // V4L2_CTRL_TYPE_INTEGER
        bool readFails = false;  // G_CTRL fails with EIO
        int writes = 0;          // S_CTRL calls that reached the control
    };

    // The bytes of picture number `sequence` in the device's layout.
    using FrameMaker = std::function<std::vector<uint8_t>(uint32_t sequence)>;

    struct Node {
        std::string name;        // "videoN"
        std::string card;        // at most 32 bytes are reported, without NUL when 32 long
        uint32_t capabilities = 0;
        uint32_t deviceCaps = 0;
        uint32_t pixelFormat = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bytesPerLine = 0;
        uint32_t sizeImage = 0;
        bool hasParm = true;            // G_PARM answers at all
        bool timePerFrame = true;       // the frame rate can be read and set
        uint32_t numerator = 1;
        uint32_t denominator = 30;
        bool refuseRateWhileStreaming = false;
        std::map<uint32_t, Control> controls;
        FrameMaker frames;
        int openErrno = 0;                     // Open fails with it when not 0
        std::map<unsigned long, int> failing;  // ioctl request -> errno it fails with
        bool mmapFails = false;
        uint32_t maxBuffers = 4;
        int pollErrno = 0;         // waiting on the node fails with it when not 0
        bool badIndex = false;     // DQBUF hands back a buffer number the device never had
    };

    // Capture, streaming and the device-caps flag, as a webcam reports them.
    static uint32_t CameraCaps();
    // A node with `caps` as its device caps and CameraCaps() plus the
    // metadata flag for the whole device.
    static Node MakeNode(const std::string& name, const std::string& card, uint32_t deviceCaps);

    FakeV4l2Device();
    ~FakeV4l2Device() override;

    void AddNode(const Node& node);
    void AddLink(const std::string& name, const std::string& target);
    // Changes a node under the device's lock.
    void Edit(const std::string& name, const std::function<void(Node&)>& change);
    Node Get(const std::string& name);

    // Makes `count` pictures ready on the node, numbered on from the last;
    // `damaged` ones come back flagged as errors. Their time stamps are on the
    // monotonic clock, as a camera at 30 pictures a second gives them: the
    // last one captured at `lastCaptureUs` (OS_MonotonicUs; 0 for now), each
    // one before it `spacingUs` (1/30 s) earlier.
    void Produce(const std::string& name, int count, bool damaged = false, int64_t lastCaptureUs = 0,
                 double spacingUs = 1e6 / 30);
    // The device disappears: every call on it fails with ENODEV.
    void Unplug(const std::string& name);
    bool Streaming(const std::string& name);
    // Descriptors and buffer mappings still open, over all nodes.
    int OpenDescriptors();
    int MappedBuffers();
    // Number of calls of an ioctl request on any node.
    int Calls(unsigned long request);
    // The last frame duration given with S_PARM, as numerator and denominator.
    std::pair<uint32_t, uint32_t> LastRateSet();

    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(size_t length, int prot, int flags, int fd, int64_t offset) override;
    int Munmap(void* addr, size_t length) override;
    int Poll(struct pollfd* fds, unsigned count, int timeoutMs) override;
    int EventOpen() override;
    int EventSignal(int fd) override;
    int ListDir(const char* path, std::vector<std::string>* names) override;
    int ReadLink(const char* path, std::string* target) override;

    bool eventOpenFails = false;
    bool listFails = false; // listing /dev fails with EACCES

private:
    struct Buffer {
        std::vector<uint8_t> data;
        bool queued = false;
        bool mapped = false;
    };
    struct Pending {
        uint32_t sequence;
        bool damaged;
        int64_t captureUs;
    };
    struct State {
        Node node;
        bool unplugged = false;
        int streamer = -1; // descriptor that owns the buffers
        bool streaming = false;
        std::vector<Buffer> buffers;
        std::deque<int> queue;
        std::deque<Pending> pending;
        uint32_t nextSequence = 0;
    };
    struct File {
        std::string node; // empty for an event descriptor
        bool signalled = false;
    };

    int DoIoctl(State& s, int fd, unsigned long request, void* arg);
    int Revents(int fd, short events);
    void FreeBuffers(State& s);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, State> m_nodes;
    std::map<std::string, std::string> m_links;
    std::map<int, File> m_files;
    std::map<unsigned long, int> m_calls;
    std::pair<uint32_t, uint32_t> m_lastRate{ 0, 0 };
    int m_nextFd = 100;
};
