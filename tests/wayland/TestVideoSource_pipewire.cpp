/*
 * Publishes a PipeWire video source whose pictures are computed from pixel coordinates. Start()
 * builds loop, context, core and stream in that order and offers a single format; PipeWire then
 * calls the Cell's static handlers, which state the buffer layout, back buffers with shared memory
 * and paint them. Send() triggers one cycle, for which OnProcess() fills one buffer. The caller's
 * thread and the loop's thread share the Cell, so calls on the stream are made under the loop's
 * lock.
 */
#include "TestVideoSource.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace {
spa_video_format ToSpa(TestVideoSource::Order order)
{
    switch (order) {
    case TestVideoSource::Order::BGRx: return SPA_VIDEO_FORMAT_BGRx;
    case TestVideoSource::Order::BGRA: return SPA_VIDEO_FORMAT_BGRA;
    case TestVideoSource::Order::RGBx: return SPA_VIDEO_FORMAT_RGBx;
    case TestVideoSource::Order::RGBA: return SPA_VIDEO_FORMAT_RGBA;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}
} // namespace

struct TestVideoSource::Cell {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook hook{};
    Order order = Order::BGRx;
    int width = 0, height = 0, stride = 0;
    bool streaming = false;

    static void OnState(void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        // Turns false again when the stream leaves the streaming state, and Send() then refuses.
        static_cast<Cell*>(data)->streaming = state == PW_STREAM_STATE_STREAMING;
    }

    static void OnParam(void* data, uint32_t id, const spa_pod* param)
    {
        auto* c = static_cast<Cell*>(data);
        // A null param means the format was cleared; only a format that is set gets an answer
        // about buffers.
        if (id != SPA_PARAM_Format || !param)
            return;
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[1];
        // Four buffers are preferred, two to eight accepted. The data type is a bit mask, hence
        // the shift, and names MemFd alone because that is what OnAddBuffer() supplies.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(c->stride * c->height), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(c->stride), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        pw_stream_update_params(c->stream, params, 1);
    }

    static void OnProcess(void* data)
    {
        auto* c = static_cast<Cell*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(c->stream);
        if (!b)
            return;
        spa_data& d = b->buffer->datas[0];
        // Without a large enough mapping there is nothing to paint, but the buffer still goes back
        // to the stream: one kept here would be missing from the pool.
        if (!d.data || d.maxsize < uint32_t(c->stride * c->height)) {
            pw_stream_queue_buffer(c->stream, b);
            return;
        }
        auto* rows = static_cast<uint8_t*>(d.data);
        // Filling everything first leaves the marker in the padding once the pixels are written:
        // with width 10 and stride 64, the last 24 bytes of each row.
        memset(rows, 0xEE, size_t(c->stride) * c->height);
        const bool rgb = c->order == Order::RGBx || c->order == Order::RGBA;
        for (int y = 0; y < c->height; ++y) {
            for (int x = 0; x < c->width; ++x) {
                uint8_t r, g, bl;
                Expected(x, y, &r, &g, &bl);
                uint8_t* p = rows + size_t(y) * c->stride + size_t(x) * 4;
                // Pixel (100, 2) has red 300 % 256 = 44, green 10 and blue 102: bytes 102, 10, 44,
                // 255 in the BGR orders and 44, 10, 102, 255 in the RGB ones.
                p[0] = rgb ? r : bl;
                p[1] = g;
                p[2] = rgb ? bl : r;
                p[3] = 255;
            }
        }
        d.chunk->offset = 0;
        d.chunk->size = uint32_t(c->stride * c->height);
        d.chunk->stride = c->stride;
        d.chunk->flags = 0;
        pw_stream_queue_buffer(c->stream, b);
    }

    // Pictures go to the consumer in shared memory of our own, as a
    // compositor's portal sends them.
    static void OnAddBuffer(void* data, pw_buffer* buffer)
    {
        auto* c = static_cast<Cell*>(data);
        spa_data& d = buffer->buffer->datas[0];
        const size_t size = size_t(c->stride) * c->height;
        const int fd = memfd_create("quorvix-test-source", MFD_CLOEXEC);
        // A new memfd is empty, and touching a mapping beyond the file's end raises SIGBUS, so it
        // gets its full length before it is mapped.
        if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
            if (fd >= 0)
                close(fd);
            return;
        }
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return;
        }
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = fd;
        d.mapoffset = 0;
        d.maxsize = uint32_t(size);
        d.data = map;
    }

    static void OnRemoveBuffer(void*, pw_buffer* buffer)
    {
        spa_data& d = buffer->buffer->datas[0];
        // Buffers that OnAddBuffer() gave up on have no mapping to undo. For the others maxsize is
        // the mapped length, as munmap needs it.
        if (d.type != SPA_DATA_MemFd || !d.data)
            return;
        munmap(d.data, d.maxsize);
        close(int(d.fd));
        d.data = nullptr;
    }

    static const pw_stream_events kEvents;
};

// Handlers are assigned by name, so the struct's field order doesn't matter; events not named here
// stay null and are not delivered.
const pw_stream_events TestVideoSource::Cell::kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = OnState;
    e.param_changed = OnParam;
    e.process = OnProcess;
    e.add_buffer = OnAddBuffer;
    e.remove_buffer = OnRemoveBuffer;
    return e;
}();

TestVideoSource::TestVideoSource() : m_cell(new Cell) {}

// Defined here because the unique_ptr can delete a Cell only where its type is complete.
TestVideoSource::~TestVideoSource()
{
    Stop();
}

// On failure, what was already created stays in the Cell for Stop() or the destructor to release.
// Call Stop() before starting again, as the pointers are overwritten.
bool TestVideoSource::Start(Order order, int width, int height, int stride)
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    Cell* c = m_cell.get();
    c->order = order;
    c->width = width;
    c->height = height;
    c->stride = stride;
    c->loop = pw_thread_loop_new("test-source", nullptr);
    if (!c->loop)
        return false;
    c->context = pw_context_new(pw_thread_loop_get_loop(c->loop), nullptr, 0);
    if (!c->context || pw_thread_loop_start(c->loop) < 0)
        return false;
    // The loop's thread is running from here on, so the core and stream are set up under its lock.
    pw_thread_loop_lock(c->loop);
    c->core = pw_context_connect(c->context, nullptr, 0);
    bool ok = false;
    if (c->core) {
        c->stream = pw_stream_new(c->core, "quorvix-test-source",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                    PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
    }
    if (c->stream) {
        // Listening starts before connecting, so that no state or format event is missed.
        pw_stream_add_listener(c->stream, &c->hook, &Cell::kEvents, c);
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle size{uint32_t(width), uint32_t(height)};
        // A rate of 0/1 means a variable one: pictures have no fixed interval.
        spa_fraction rate{0, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(ToSpa(order)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_Fraction(&rate)));
        // DRIVER lets the node start cycles itself, which Send() relies on; ALLOC_BUFFERS leaves
        // the buffers' memory to OnAddBuffer().
        const auto flags =
            pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
        // Success means only that connecting has begun. The node's id and the streaming state
        // arrive later on the loop's thread, so callers poll Node() and Send().
        ok = pw_stream_connect(c->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
    }
    pw_thread_loop_unlock(c->loop);
    return ok;
}

void TestVideoSource::Stop()
{
    Cell* c = m_cell.get();
    // Never started or already stopped: a repeated call, such as the destructor's, does nothing.
    if (!c->loop)
        return;
    pw_thread_loop_lock(c->loop);
    if (c->stream) {
        spa_hook_remove(&c->hook);
        pw_stream_destroy(c->stream);
        c->stream = nullptr;
    }
    if (c->core)
        pw_core_disconnect(c->core);
    c->core = nullptr;
    // Stopping waits for the loop's thread to finish, and that thread may need the lock, so it
    // must be released first.
    pw_thread_loop_unlock(c->loop);
    pw_thread_loop_stop(c->loop);
    if (c->context)
        pw_context_destroy(c->context);
    c->context = nullptr;
    pw_thread_loop_destroy(c->loop);
    c->loop = nullptr;
}

uint32_t TestVideoSource::Node()
{
    Cell* c = m_cell.get();
    if (!c->stream)
        return 0;
    pw_thread_loop_lock(c->loop);
    const uint32_t id = pw_stream_get_node_id(c->stream);
    pw_thread_loop_unlock(c->loop);
    // PipeWire reports SPA_ID_INVALID until the node exists; callers see 0 for that as well as for
    // a missing stream.
    return id == SPA_ID_INVALID ? 0 : id;
}

bool TestVideoSource::Send()
{
    Cell* c = m_cell.get();
    if (!c->stream)
        return false;
    pw_thread_loop_lock(c->loop);
    // True says that a cycle was triggered, not that OnProcess() found a buffer to fill.
    const bool ok = c->streaming && pw_stream_trigger_process(c->stream) >= 0;
    pw_thread_loop_unlock(c->loop);
    return ok;
}

int ConnectToPipeWire()
{
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (!dir)
        return -1;
    const std::string path = std::string(dir) + "/pipewire-0";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters is the
    // longest path accepted.
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the connected descriptor.
    return fd;
}
