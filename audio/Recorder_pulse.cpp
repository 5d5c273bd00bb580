// The recorder on the PulseAudio server: one main loop, context and record
// stream per recorder, driven by the recorder's own thread.
//
// Open sets the stream up on the caller's thread, driving the loop itself,
// and then hands the loop to the capture thread, which from then on is the
// only one to touch it: it waits in the loop for the server, the read
// callback moves what arrived into the block queue, and between two turns of
// the loop the thread hands out the queue's whole blocks with no lock held.
// Other threads only ask: StartCapture posts a request and wakes the loop,
// Close sets the stop flag and wakes it. One thread per stream wakes once per
// fragment, as a plain reader of the server would.
#include "Recorder.h"

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AudioInputDevice.h"
#include "OS_Log.h"
#include "OS_Semaphore.h"
#include "OS_Time.h"
#include "PulseContext_pulse.h"
#include "SoundBlockFifo.h"

namespace {
constexpr int kTimeoutMs = 3000;
constexpr int kChannels = 2;
constexpr int kFrameBytes = kChannels * 2;
constexpr int kMaxFramesPerBlock = 1 << 20;
// The server hands the stream over in fragments of this length (or of one
// block, when that is shorter). A piece's moment comes from the latency the
// server reports, and on a monitor source (the stereo mix, or a microphone
// that is a remap of one) that report lags the moment the sink plays the
// sound by about half a fragment or more: 11 to 13 ms with fragments of one
// 26 ms block, under 1 ms with 10 ms fragments. Shorter fragments cost more
// wake-ups here and in the server.
constexpr int kFragmentMs = 10;
// All the standard formats (8 and 16 bits, mono and stereo, 11025 to 96000 Hz):
// the server converts to whatever the client asks.
constexpr unsigned kAllStandardFormats = 0x000FFFFF;

struct SourceLookup {
    const char* guid; // canonical identifier wanted, or null for the default source
    std::string defaultSource;
    std::string found;
    int channels = 0;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* user)
{
    SourceLookup* l = static_cast<SourceLookup*>(user);
    if (info && info->default_source_name)
        l->defaultSource = info->default_source_name;
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user)
{
    SourceLookup* l = static_cast<SourceLookup*>(user);
    if (!eol && info && info->name && l->found.empty()) {
        bool match;
        if (l->guid) {
            char guid[39];
            SoundDeviceGuid(info->name, guid);
            match = strcmp(guid, l->guid) == 0;
        } else {
            match = l->defaultSource == info->name;
        }
        if (match) {
            l->found = info->name;
            l->channels = info->channel_map.channels;
        }
    }
}

void OnSuccess(pa_stream*, int success, void* user)
{
    *static_cast<int*>(user) = success ? 1 : 0;
}
} // namespace

struct Recorder::Cell {
    SoundBlockFifo fifo; // outlives the main loop, whose callbacks fill it
    PulseContext pulse;
    pa_stream* stream = nullptr;
    int bytesPerSecond = 0;
    // Since the last start; used on the thread that drives the loop.
    int64_t startUs = 0;
    int64_t receivedBytes = 0;
    // The stream failed or ended without our asking (set in the loop).
    std::atomic<bool> failed{false};
    // StartCapture's request to the capture thread, and the thread's answer.
    std::atomic<bool> startWanted{false};
    std::atomic<int> startResult{-1};
    OS_Semaphore startAnswered;

    static void OnStreamState(pa_stream* s, void* cell);
    static void OnRead(pa_stream* s, size_t bytes, void* cell);
    // On the loop's thread: empties the queue and uncorks the stream. true
    // when the server confirmed.
    bool Uncork();
    void ReleaseStream();
};

void Recorder::CellFree::operator()(Cell* cell) const
{
    delete cell;
}

void Recorder::Cell::OnStreamState(pa_stream* s, void* user)
{
    Cell* cell = static_cast<Cell*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // A dying context fails its streams too: this covers both.
        cell->failed.store(true);
        cell->fifo.Wake();
    }
}

bool Recorder::Cell::Uncork()
{
    fifo.Clear();
    startUs = OS_MonotonicUs();
    receivedBytes = 0;
    int started = 0;
    if (stream && pa_stream_get_state(stream) == PA_STREAM_READY &&
        !pulse.WaitOperation(pa_stream_cork(stream, 0, OnSuccess, &started), kTimeoutMs))
        started = 0;
    return started != 0;
}

// On the loop's thread: moves every piece the server has sent into the queue,
// with the moment its first byte was captured.
//
// That moment is now minus the stream's latency read just before the piece is
// taken (the time since the oldest unread byte was captured; negative for a
// monitor whose sink renders ahead of playing, the moment then lies ahead).
// Right after the stream starts the server may still report the latency it
// had before it adjusted to our fragment size; a latency that would put the
// piece before the start of capture is not believed, and the piece is taken
// as captured just now (it has at most its own length behind it).
void Recorder::Cell::OnRead(pa_stream* s, size_t, void* user)
{
    Cell* cell = static_cast<Cell*>(user);
    for (;;) {
        const int64_t now = OS_MonotonicUs();
        pa_usec_t latency = 0;
        int negative = 0;
        const bool haveLatency = pa_stream_get_latency(s, &latency, &negative) == 0;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            return;
        const int n = bytes > 0x7fffffff ? 0x7fffffff : int(bytes);
        const int64_t pieceUs = int64_t(n) * 1000000 / cell->bytesPerSecond;
        const int64_t earliest = cell->startUs + cell->receivedBytes * 1000000 / cell->bytesPerSecond;
        int64_t captured = now - pieceUs;
        if (haveLatency) {
            const int64_t measured = negative ? now + int64_t(latency) : now - int64_t(latency);
            if (measured >= earliest)
                captured = measured;
        }
        if (captured < earliest)
            captured = earliest;
        cell->receivedBytes += n;
        cell->fifo.Append(data, n, captured); // data null: a hole, queued as silence
        pa_stream_drop(s);
    }
}

void Recorder::Cell::ReleaseStream()
{
    if (!stream)
        return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

int Recorder::Open(const char* deviceGuid, int id, int sampleRate, int framesPerBlock)
{
    Close();
    m_id = id;

    char guid[39];
    const bool useDefault = !deviceGuid || !deviceGuid[0];
    if (!useDefault && ParseGuid(deviceGuid, guid) != 0) {
        LogError(&g_log, "Sound Capture: DirectSoundCaptureCreate failed  \n");
        return -1;
    }
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.channels = kChannels;
    spec.rate = sampleRate > 0 ? uint32_t(sampleRate) : 0;
    if (!pa_sample_spec_valid(&spec) || framesPerBlock <= 0 || framesPerBlock > kMaxFramesPerBlock) {
        LogError(&g_log, "sound capture: unsupported format, sample_rate=%d, frames=%d \n", sampleRate,
                 framesPerBlock);
        return -1;
    }

    std::unique_ptr<Cell, CellFree> cell(new Cell);
    if (cell->pulse.Connect("Quorvix sound capture", kTimeoutMs) != 0) {
        LogWarning(&g_log, "sound capture: cannot connect to the sound server: %s \n", cell->pulse.LastError());
        LogError(&g_log, "Sound Capture: DirectSoundCaptureCreate failed  \n");
        return -1;
    }

    // Find the source: the one whose identifier matches, or the default.
    SourceLookup lookup;
    lookup.guid = useDefault ? nullptr : guid;
    bool ok = cell->pulse.WaitOperation(pa_context_get_server_info(cell->pulse.Context(), OnServerInfo, &lookup),
                                        kTimeoutMs) &&
              cell->pulse.WaitOperation(pa_context_get_source_info_list(cell->pulse.Context(), OnSourceInfo, &lookup),
                                        kTimeoutMs);
    if (!ok || lookup.found.empty()) {
        if (!ok)
            LogWarning(&g_log, "sound capture: cannot list the sources: %s \n", cell->pulse.LastError());
        else
            LogWarning(&g_log, "sound capture: no source %s \n", useDefault ? "is the default" : guid);
        LogError(&g_log, "Sound Capture: DirectSoundCaptureCreate failed  \n");
        return -1;
    }
    LogInfo(&g_log, "sound capture caps: format=%08X, channel=%d \n", kAllStandardFormats, lookup.channels);

    m_sampleRate = sampleRate;
    m_framesPerBlock = framesPerBlock;
    m_blockBytes = framesPerBlock * kFrameBytes;
    cell->bytesPerSecond = sampleRate * kFrameBytes;
    // About a second of sound queued before anything is dropped.
    if (cell->fifo.Create(m_blockBytes, kFrameBytes, sampleRate, cell->bytesPerSecond) != 0 ||
        cell->startAnswered.Create(0) != 0)
        return -1;
    LogInfo(&g_log, "buffer created: size %d \n", cell->fifo.Capacity());

    cell->stream = pa_stream_new(cell->pulse.Context(), "Quorvix capture", &spec, nullptr);
    bool ready = false;
    if (cell->stream) {
        pa_stream_set_state_callback(cell->stream, Cell::OnStreamState, cell.get());
        pa_stream_set_read_callback(cell->stream, Cell::OnRead, cell.get());
        pa_buffer_attr attr;
        memset(&attr, 0xff, sizeof(attr));
        const int fragmentFrames = std::max(1, sampleRate * kFragmentMs / 1000);
        attr.fragsize = uint32_t(std::min(m_blockBytes, fragmentFrames * kFrameBytes));
        const pa_stream_flags_t flags =
            pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC);
        if (pa_stream_connect_record(cell->stream, lookup.found.c_str(), &attr, flags) == 0) {
            cell->pulse.WaitUntil(
                [](void* s) { return pa_stream_get_state(static_cast<pa_stream*>(s)) != PA_STREAM_CREATING; },
                cell->stream, kTimeoutMs);
            ready = pa_stream_get_state(cell->stream) == PA_STREAM_READY;
        }
    }
    pa_sample_spec actual = spec;
    if (ready)
        actual = *pa_stream_get_sample_spec(cell->stream);
    else
        LogWarning(&g_log, "sound capture: cannot record from %s: %s \n", lookup.found.c_str(),
                 pa_strerror(pa_context_errno(cell->pulse.Context())));
    if (!ready) {
        cell->ReleaseStream();
        return -1;
    }
    LogInfo(&g_log, "audio format: channel=%d, sample_rate=%d \n", int(actual.channels), int(actual.rate));

    m_cell = std::move(cell);
    m_stop.store(false);
    if (Start() != 0) {
        LogError(&g_log, "sound capture: failed to create the capture thread \n");
        m_cell->ReleaseStream();
        m_cell.reset();
        return -1;
    }
    return 0;
}

int Recorder::StartCapture()
{
    int result = -1;
    if (m_cell && m_cell->stream) {
        // An answer left over from a request that timed out is not this one's.
        while (m_cell->startAnswered.TimedWait(0) == 0) {
        }
        m_cell->startWanted.store(true);
        m_cell->pulse.Wakeup();
        m_cell->fifo.Wake();
        // The thread answers within its own deadline for the server, unless
        // it is held up in the callback of a block.
        if (m_cell->startAnswered.TimedWait(kTimeoutMs + 2000) == 0)
            result = m_cell->startResult.load();
    }
    if (result != 0) {
        LogError(&g_log, "sound capture: Failed to start \n");
        return -1;
    }
    return 0;
}

void Recorder::Close()
{
    if (!m_cell)
        return;
    // The thread waits in the loop or on the queue: waking it needs nothing
    // from the server, whatever state the stream is in.
    m_stop.store(true);
    m_cell->pulse.Wakeup();
    m_cell->fifo.Wake();
    OS_Thread::Join(this);
    // The thread is gone: the loop is this thread's again.
    m_cell->ReleaseStream();
    m_cell.reset(); // disconnects and frees the main loop
    m_capturing.store(false);
}

void Recorder::AnswerStart()
{
    if (!m_cell->startWanted.exchange(false))
        return;
    const bool started = !m_cell->failed.load() && m_cell->Uncork();
    if (started)
        m_capturing.store(true);
    m_cell->startResult.store(started ? 0 : -1);
    m_cell->startAnswered.Post();
}

void Recorder::Run()
{
    std::vector<uint8_t> block(static_cast<size_t>(m_blockBytes));
    bool haveLast = false;
    int64_t lastUs = 0;
    while (!m_stop.load()) {
        AnswerStart();
        // Whatever the stream delivered before it failed goes out first.
        const bool failed = m_cell->failed.load();
        int64_t captureUs = 0;
        while (!m_stop.load() && m_cell->fifo.TakeBlock(block.data(), &captureUs) == 0) {
            haveLast = true;
            lastUs = captureUs;
            if (m_callback)
                m_callback->OnRecorderData(m_id, captureUs, block.data(), m_blockBytes);
        }
        if (m_stop.load())
            break;
        if (failed) {
            if (!m_capturing.load()) {
                // Capture that never started has no time line to keep whole:
                // wait for Close, answering StartCapture with a refusal.
                m_cell->fifo.Wait();
                continue;
            }
            LogError(&g_log, "sound capture: the sound server stopped delivering (source %d), recording silence \n",
                     m_id);
            if (m_callback)
                m_callback->OnRecorderLost(m_id);
            RunSilence(block, haveLast, lastUs);
            return;
        }
        if (m_cell->pulse.Iterate() != 0)
            m_cell->failed.store(true);
    }
}

void Recorder::RunSilence(std::vector<uint8_t>& block, bool haveLast, int64_t lastUs)
{
    memset(block.data(), 0, block.size());
    // Each block the stream completed woke the queue: those wakes are stale.
    while (m_cell->fifo.WaitMs(0) == 0) {
    }
    // Stamps from the block count, so that rounding never accumulates.
    const double blockUs = double(m_framesPerBlock) * 1e6 / m_sampleRate;
    const int64_t baseUs = haveLast ? lastUs : OS_MonotonicUs() - int64_t(blockUs);
    for (int64_t n = 1; !m_stop.load(); ++n) {
        const int64_t stampUs = baseUs + int64_t(double(n) * blockUs);
        // A block is handed out once its last frame would have been captured.
        for (;;) {
            AnswerStart();
            const int64_t waitUs = stampUs + int64_t(blockUs) - OS_MonotonicUs();
            if (waitUs <= 0 || m_stop.load())
                break;
            m_cell->fifo.WaitMs(unsigned(std::min<int64_t>(waitUs / 1000 + 1, 100)));
        }
        if (m_stop.load())
            break;
        if (m_callback)
            m_callback->OnRecorderData(m_id, stampUs, block.data(), m_blockBytes);
    }
}
