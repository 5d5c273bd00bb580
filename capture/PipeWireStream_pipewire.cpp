// One PipeWire video stream on a node shared by the screen cast portal.
//
// Threads and locks: PipeWire calls every handler below on the stream's loop
// thread with the loop's lock held. The newest picture and its size are kept
// under `pictureLock`, taken by the loop thread for each new picture and by
// the copy operations; it is never held while taking the loop's lock.
#include "PipeWireStream.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include "OS_Log.h"

namespace {
const char* kTag = "PipeWire stream";

// Sizes a monitor can have.
constexpr uint32_t kMaxSide = 16384;
// Pictures in flight between the node and the stream. A desktop fills one
// while the stream hands the last one back; with the two some desktops offer
// (xdg-desktop-portal-wlr), it now and then finds none free and drops the
// picture, and on a still screen the change it showed (a window that went
// away) is then never sent.
constexpr int kBuffers = 4;

// Keep copies four bytes per pixel and knows only these two channel orders, so a format added here
// needs handling there as well.
bool IsSupported(spa_video_format f)
{
    return f == SPA_VIDEO_FORMAT_BGRx || f == SPA_VIDEO_FORMAT_BGRA || f == SPA_VIDEO_FORMAT_RGBx ||
           f == SPA_VIDEO_FORMAT_RGBA;
}

const char* FormatName(spa_video_format f)
{
    switch (f) {
    case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
    default: return "other";
    }
}

// PipeWire's library state, set up once for the process.
void InitPipeWire()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}
} // namespace

// The stream's whole state. Open and Close build and empty it on the owning thread, the handlers
// change it on the loop thread, and the copy operations read the picture under its own lock. A
// null `loop` means closed.
struct PipeWireStream::Cell {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    // PipeWire links these hooks into its listener lists, so they must stay in place until Close
    // removes them.
    spa_hook coreHook{};
    spa_hook registryHook{};
    spa_hook streamHook{};
    uint32_t node = 0;

    // Written on the loop thread with the loop's lock held.
    PipeWireStreamListener* listener = nullptr;
    // Neither this nor formatReady is atomic: the loop's lock guards them while the thread runs.
    spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
    bool formatReady = false;
    // These are atomic because threads that do not hold the loop's lock read or set them.
    std::atomic<bool> closing{false};
    std::atomic<bool> ended{false};
    std::atomic<int32_t> width{0};
    std::atomic<int32_t> height{0};
    std::atomic<uint64_t> pictures{0};

    mutable std::mutex pictureLock;
    std::vector<uint8_t> picture; // BGRX rows, packed
    int32_t pictureWidth = 0;     // 0 while there is no picture
    int32_t pictureHeight = 0;

    // Reports the end once.
    void End(const char* reason)
    {
        // `closing` is tested first, so a shutdown by Close is not recorded as an end. The
        // exchange lets only the first of several causes through.
        if (closing || ended.exchange(true))
            return;
        LogInfo(&g_log, "%s: the shared screen stopped: %s\n", kTag, reason);
        // The listener is null until Open has succeeded, so an end during Open shows only as its
        // -1.
        if (listener)
            listener->OnStreamEnded(reason);
        // Wakes Open, which may be waiting for a format that will not come now.
        pw_thread_loop_signal(loop, false);
    }

    void Keep(const spa_buffer* buffer);

    // PipeWire's handlers, `data` being the cell.
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnGlobalRemove(void* data, uint32_t id);
    static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void OnParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void OnProcess(void* data);
    static const pw_core_events kCoreEvents;
    static const pw_registry_events kRegistryEvents;
    static const pw_stream_events kStreamEvents;
};

// Checks one buffer against the agreed size and copies it, packed, over the kept picture. A
// refused buffer leaves the previous picture and the count as they were. The buffer remains the
// caller's to hand back.
void PipeWireStream::Cell::Keep(const spa_buffer* buffer)
{
    if (buffer->n_datas < 1)
        return;
    const spa_data& d = buffer->datas[0];
    // An empty chunk brings no pixels, so the picture kept before stays the newest.
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
        return;
    const auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return;
    const int32_t w = width;
    const int32_t h = height;
    if (w <= 0 || h <= 0)
        return;
    const uint64_t row = uint64_t(w) * 4;
    // A stride of zero or less is taken as rows with no gap.
    const uint64_t stride = d.chunk->stride > 0 ? uint64_t(d.chunk->stride) : row;
    const uint64_t offset = d.chunk->offset;
    // The last row needs only its pixels, not a full stride. For 1920x1080 with a stride of 7744,
    // that is 7744 * 1079 + 7680 = 8363456 bytes after the offset. The 64-bit terms keep the sum
    // from wrapping.
    if (stride < row || offset + stride * uint64_t(h - 1) + row > d.maxsize) {
        LogWarning(&g_log, "%s: a picture of %dx%d does not fit its buffer (stride %llu, %u bytes)\n", kTag, w,
                   h, (unsigned long long)stride, d.maxsize);
        return;
    }
    const uint8_t* src = static_cast<const uint8_t*>(d.data) + offset;
    const bool swap = format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
    // Held from the resize until the new size is stored, so a copy sees neither a half-written
    // picture nor a size that does not match it.
    std::lock_guard<std::mutex> guard(pictureLock);
    picture.resize(size_t(row) * size_t(h));
    uint8_t* dst = picture.data();
    for (int32_t y = 0; y < h; ++y, src += stride, dst += row) {
        if (!swap) {
            memcpy(dst, src, row);
            continue;
        }
        // Exchanges the first and third bytes, red and blue; green and the fourth byte keep their
        // places.
        for (uint64_t i = 0; i < row; i += 4) {
            dst[i] = src[i + 2];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = src[i];
            dst[i + 3] = src[i + 3];
        }
    }
    pictureWidth = w;
    pictureHeight = h;
    ++pictures;
}

// Logs each error reported, but ends the stream only for one on the core object, which stands for
// the connection itself.
void PipeWireStream::Cell::OnCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message)
{
    auto* c = static_cast<PipeWireStream::Cell*>(data);
    LogError(&g_log, "%s: PipeWire error on object %u: %s (%s)\n", kTag, id, message ? message : "",
             spa_strerror(res));
    if (id == PW_ID_CORE)
        c->End(res == -EPIPE ? "the connection to PipeWire was lost" : "PipeWire failed");
}

// Handlers left null are skipped by PipeWire; the version tells it which layout the table has.
const pw_core_events PipeWireStream::Cell::kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = OnCoreError;
    return e;
}();

void PipeWireStream::Cell::OnGlobalRemove(void* data, uint32_t id)
{
    auto* c = static_cast<PipeWireStream::Cell*>(data);
    // The registry announces the removal of other objects too, so the id has to be compared.
    if (id == c->node)
        c->End("the shared node was removed");
}

const pw_registry_events PipeWireStream::Cell::kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = OnGlobalRemove;
    return e;
}();

// Both a failed and a disconnected stream count as the end. Close removes this hook before it
// disconnects, so its own disconnection does not arrive here.
void PipeWireStream::Cell::OnStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error)
{
    auto* c = static_cast<PipeWireStream::Cell*>(data);
    LogDebug(&g_log, "%s: %s -> %s\n", kTag, pw_stream_state_as_string(old), pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_ERROR) {
        LogError(&g_log, "%s: stream error: %s\n", kTag, error ? error : "unknown");
        c->End("the stream failed");
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        c->End("the stream was disconnected");
    }
}

// Runs for the first format and again whenever the node renegotiates. It records the format for
// Keep, answers with the buffers and metadata wanted, and wakes Open.
void PipeWireStream::Cell::OnParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    auto* c = static_cast<PipeWireStream::Cell*>(data);
    // A null format means the old one was withdrawn; the last size stays until another is agreed.
    if (id != SPA_PARAM_Format || !param)
        return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    spa_video_info_raw info{};
    // The side limit bounds a picture to 16384 * 16384 * 4 bytes, 1 GiB. A refused first format
    // leaves formatReady false, so Open waits on until its deadline or an end.
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0 ||
        !IsSupported(info.format) || info.size.width == 0 || info.size.height == 0 ||
        info.size.width > kMaxSide || info.size.height > kMaxSide) {
        LogError(&g_log, "%s: the node offers no usable picture format\n", kTag);
        return;
    }
    // Only the agreed size changes here. Until Keep stores a picture of the new size, the copy
    // operations still serve the old one with its old size.
    c->format = info.format;
    c->width = int32_t(info.size.width);
    c->height = int32_t(info.size.height);
    LogInfo(&g_log, "%s: %ux%u pictures in format %s\n", kTag, info.size.width, info.size.height,
            FormatName(info.format));

    // Shared memory only: pictures are copied out, never imported.
    uint8_t buffer[512];
    // Both parameters are built inside `buffer` and `params` points into it, so it has to live
    // until the update call.
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffers, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Asks for the header metadata, where Keep looks for the corrupted flag.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(c->stream, params, 2);
    c->formatReady = true;
    pw_thread_loop_signal(c->loop, false);
}

void PipeWireStream::Cell::OnProcess(void* data)
{
    auto* c = static_cast<PipeWireStream::Cell*>(data);
    // Only the newest picture matters: older queued ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(c->stream)) {
        // With three buffers queued, the first two go back unread and the third is kept.
        if (newest)
            pw_stream_queue_buffer(c->stream, newest);
        newest = b;
    }
    if (!newest)
        return;
    c->Keep(newest->buffer);
    // Keep has copied the pixels by now, so the node may overwrite the buffer; one held back would
    // be missing from its pool.
    pw_stream_queue_buffer(c->stream, newest);
}

const pw_stream_events PipeWireStream::Cell::kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = OnStateChanged;
    e.param_changed = OnParamChanged;
    e.process = OnProcess;
    return e;
}();

// The cell lives as long as the object, so the queries also work while the stream is closed.
PipeWireStream::PipeWireStream() : m_cell(new Cell) {}

PipeWireStream::~PipeWireStream()
{
    Close();
}

// Builds loop, context, core and stream in that order, then waits until OnParamChanged sets
// formatReady or End sets ended. A failure after the loop exists goes through Close, which copes
// with a chain built only in part.
int PipeWireStream::Open(int fd, uint32_t node, PipeWireStreamListener* listener, int timeoutMs)
{
    Close();
    Cell* c = m_cell.get();
    InitPipeWire();
    // Close leaves `closing` set, and End would stay silent for the new stream if it were not
    // cleared. No loop thread runs yet, so plain resets are enough.
    c->closing = false;
    c->ended = false;
    c->formatReady = false;
    c->pictures = 0;
    c->node = node;

    // The duplicate lets the caller keep its descriptor. The minimum of 3 stays clear of the
    // standard streams. Until the core takes it, each early return has to close it.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
        LogError(&g_log, "%s: cannot use the PipeWire connection %d: %s\n", kTag, fd, strerror(errno));
        return -1;
    }
    c->loop = pw_thread_loop_new("quorvix-screen", nullptr);
    if (!c->loop) {
        LogError(&g_log, "%s: cannot create a thread loop: %s\n", kTag, strerror(errno));
        close(own);
        return -1;
    }
    c->context = pw_context_new(pw_thread_loop_get_loop(c->loop), nullptr, 0);
    if (!c->context) {
        LogError(&g_log, "%s: cannot create a context: %s\n", kTag, strerror(errno));
        close(own);
        Close();
        return -1;
    }
    if (int res = pw_thread_loop_start(c->loop); res < 0) {
        LogError(&g_log, "%s: cannot start the thread loop: %s\n", kTag, spa_strerror(res));
        close(own);
        Close();
        return -1;
    }

    // The thread runs from here on, so PipeWire objects are touched only under this lock. It also
    // keeps events from being handled before the listeners are in place.
    pw_thread_loop_lock(c->loop);
    bool ok = false;
    // The core takes the descriptor over.
    c->core = pw_context_connect_fd(c->context, own, nullptr, 0);
    if (!c->core) {
        LogError(&g_log, "%s: cannot connect to PipeWire: %s\n", kTag, strerror(errno));
    } else {
        pw_core_add_listener(c->core, &c->coreHook, &Cell::kCoreEvents, c);
        c->registry = pw_core_get_registry(c->core, PW_VERSION_REGISTRY, 0);
        // A missing registry is no failure: the stream works without it, only the node's removal
        // is not reported this way.
        if (c->registry)
            pw_registry_add_listener(c->registry, &c->registryHook, &Cell::kRegistryEvents, c);
        c->stream = pw_stream_new(c->core, "Quorvix screen",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!c->stream) {
            LogError(&g_log, "%s: cannot create a stream: %s\n", kTag, strerror(errno));
        } else {
            pw_stream_add_listener(c->stream, &c->streamHook, &Cell::kStreamEvents, c);
            uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
            // A minimum rate of 0 admits nodes that send pictures at no fixed rate.
            spa_rectangle sizeDefault{1920, 1080}, sizeMin{1, 1}, sizeMax{kMaxSide, kMaxSide};
            spa_fraction rateDefault{30, 1}, rateMin{0, 1}, rateMax{1000, 1};
            const spa_pod* params[1];
            // In an enum choice the first value is the preferred one and the rest are the
            // alternatives. BGRx therefore appears twice and the count is 5 for four formats.
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                       SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&sizeDefault, &sizeMin, &sizeMax),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rateDefault, &rateMin, &rateMax)));
            // MAP_BUFFERS has PipeWire map the shared memory, so that Keep finds a readable
            // address in `data`.
            const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
            if (int res = pw_stream_connect(c->stream, PW_DIRECTION_INPUT, node, flags, params, 1); res < 0) {
                LogError(&g_log, "%s: cannot connect to node %u: %s\n", kTag, node, spa_strerror(res));
            } else {
                timespec deadline;
                // One absolute deadline serves all the waits, so repeated wake-ups do not extend
                // the time. A negative timeout counts as 0.
                pw_thread_loop_get_time(c->loop, &deadline, int64_t(timeoutMs > 0 ? timeoutMs : 0) * SPA_NSEC_PER_MSEC);
                while (!c->formatReady && !c->ended) {
                    // The wait gives up the lock while it sleeps, which lets the handlers run; the
                    // loop tests the flags again because a signal does not say what happened.
                    if (pw_thread_loop_timed_wait_full(c->loop, &deadline) != 0)
                        break;
                }
                ok = c->formatReady && !c->ended;
                // Set while the lock is still held: an end on the loop thread either came before
                // and makes Open fail, or comes later and finds the listener.
                if (ok)
                    c->listener = listener;
                else if (!c->ended)
                    LogError(&g_log, "%s: node %u agreed on no picture format within %d ms\n", kTag, node,
                             timeoutMs);
            }
        }
    }
    pw_thread_loop_unlock(c->loop);
    if (!ok) {
        Close();
        return -1;
    }
    return 0;
}

// Takes the chain down in reverse: stream, registry and core under the lock, then the thread, and
// the context and loop once no handler can run.
void PipeWireStream::Close()
{
    Cell* c = m_cell.get();
    if (!c->loop)
        return;
    // Set before waiting for the lock, so a handler that reaches End in the meantime reports
    // nothing.
    c->closing = true;
    pw_thread_loop_lock(c->loop);
    if (c->stream) {
        // Each hook is removed before its object is destroyed, so the teardown calls no handler
        // through it.
        spa_hook_remove(&c->streamHook);
        pw_stream_disconnect(c->stream);
        pw_stream_destroy(c->stream);
        c->stream = nullptr;
    }
    if (c->registry) {
        spa_hook_remove(&c->registryHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->registry));
        c->registry = nullptr;
    }
    if (c->core) {
        spa_hook_remove(&c->coreHook);
        pw_core_disconnect(c->core);
        c->core = nullptr;
    }
    c->listener = nullptr;
    pw_thread_loop_unlock(c->loop);
    // Stopping joins the thread, which may need the lock to finish, so the lock must be released
    // first.
    pw_thread_loop_stop(c->loop);
    if (c->context)
        pw_context_destroy(c->context);
    c->context = nullptr;
    pw_thread_loop_destroy(c->loop);
    c->loop = nullptr;
    c->width = 0;
    c->height = 0;
    // Other threads may still be copying. A width of 0 marks the picture as gone; the vector keeps
    // its memory for the next Open.
    std::lock_guard<std::mutex> guard(c->pictureLock);
    c->pictureWidth = 0;
    c->pictureHeight = 0;
}

bool PipeWireStream::IsOpen() const
{
    return m_cell->loop != nullptr;
}

int32_t PipeWireStream::Width() const
{
    return m_cell->width;
}

int32_t PipeWireStream::Height() const
{
    return m_cell->height;
}

uint64_t PipeWireStream::PicturesReceived() const
{
    return m_cell->pictures;
}

bool PipeWireStream::Ended() const
{
    // Stays true after Close, until the next Open resets it.
    return m_cell->ended;
}

int PipeWireStream::CopyPicture(uint8_t* destination, int32_t width, int32_t height) const
{
    const Cell* c = m_cell.get();
    std::lock_guard<std::mutex> guard(c->pictureLock);
    // Nothing is scaled: after a renegotiation the old size gets -1 as soon as a picture of the
    // new one is kept.
    if (c->pictureWidth <= 0 || c->pictureWidth != width || c->pictureHeight != height)
        return -1;
    memcpy(destination, c->picture.data(), size_t(width) * 4 * size_t(height));
    return 0;
}

int PipeWireStream::CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h) const
{
    const Cell* c = m_cell.get();
    std::lock_guard<std::mutex> guard(c->pictureLock);
    // Subtracting from the picture's side avoids an overflow in x + w. With a width of 1920 and x
    // = 1900, 20 columns remain, so w = 30 is refused.
    if (c->pictureWidth <= 0 || x < 0 || y < 0 || w <= 0 || h <= 0 || w > c->pictureWidth - x ||
        h > c->pictureHeight - y)
        return -1;
    const size_t row = size_t(w) * 4;
    const size_t stride = size_t(c->pictureWidth) * 4;
    // Skips y full rows and then x pixels; after that the source advances by the picture's row and
    // the destination by the rectangle's.
    const uint8_t* src = c->picture.data() + size_t(y) * stride + size_t(x) * 4;
    for (int32_t i = 0; i < h; ++i, src += stride, destination += row)
        memcpy(destination, src, row);
    return 0;
}
