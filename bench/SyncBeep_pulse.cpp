#include "SyncBeep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include <pulse/pulseaudio.h>

#include "OS_Time.h"
#include "SyncLog.h"

namespace {
constexpr int64_t kTargetLatencyUs = 200000; // written ahead of playing
constexpr int64_t kRequestUs = 20000;        // the server asks for this much at a time
constexpr int64_t kTimingPeriodUs = 50000;
constexpr size_t kMedianOf = 9;
constexpr int64_t kCheckAfterUs = 500000; // a burst is measured this long after it played
constexpr int64_t kKeepUs = 20000000;
constexpr int64_t kClockLogUs = 10000000;
constexpr int kTimeoutUs = 5000000;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
} // namespace

struct SyncBeep::Stream {
    struct Placed {
        int64_t n;
        int64_t frame;
        int64_t targetUs;
        int64_t plannedUs;
    };
    struct Estimate {
        int64_t atUs;
        double baseUs; // the moment frame 0 plays
    };

    Cell* cell = nullptr;
    std::string sink;
    int64_t shiftUs = 0;
    int frequency = 0;
    int rate = 0;
    pa_stream* stream = nullptr;
    int64_t written = 0; // frames
    int64_t nextBeep = 0;
    std::deque<Placed> placed; // not yet measured, oldest first
    std::deque<Estimate> estimates;
    bool asking = false;
    int64_t clockLoggedUs = 0;
    std::vector<int16_t> samples;

    ~Stream()
    {
        if (stream) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    }
    // The moment frame 0 plays by the latest figures; false while too few.
    bool Base(double* base) const;
    void Place(int64_t frames);
    void Fill(int64_t frames);
    void Measured(int64_t nowUs);

    static void OnWrite(pa_stream* s, size_t bytes, void* user);
    static void OnUnderflow(pa_stream* s, void* user);
    static void OnTiming(pa_stream* s, int success, void* user);
};

struct SyncBeep::Cell {
    SyncLog* log = nullptr;
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::vector<std::unique_ptr<Stream>> streams;
    bool running = false; // Run set the epoch
    int64_t epochUs = 0;
    int64_t beepFrames(int rate) const { return int64_t(rate) * beepMs / 1000; }
    int beepMs = 100;
    bool failed = false;

    ~Cell()
    {
        streams.clear();
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_mainloop_free(loop);
    }
    // Turns the loop until `done` or the deadline; false on a time-out or a
    // failure of the loop.
    template <class Done> bool Until(Done done)
    {
        const int64_t deadline = OS_MonotonicUs() + kTimeoutUs;
        while (!done()) {
            if (OS_MonotonicUs() > deadline || !Turn())
                return false;
        }
        return true;
    }
    // One turn of the loop, waiting at most 100 ms for something to happen.
    bool Turn()
    {
        return pa_mainloop_prepare(loop, 100000) >= 0 && pa_mainloop_poll(loop) >= 0 &&
               pa_mainloop_dispatch(loop) >= 0;
    }
    static void OnTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* user);
};

bool SyncBeep::Stream::Base(double* base) const
{
    if (estimates.size() < kMedianOf)
        return false;
    std::vector<double> last;
    for (size_t i = estimates.size() - kMedianOf; i < estimates.size(); ++i)
        last.push_back(estimates[i].baseUs);
    *base = Median(last);
    return true;
}

// Lays every burst that starts before the end of the next `frames` frames.
void SyncBeep::Stream::Place(int64_t frames)
{
    if (!cell->running)
        return; // the stream asks for its first data while it is being opened
    const int64_t now = OS_MonotonicUs();
    for (;;) {
        const int64_t target = cell->epochUs + nextBeep * 1000000 + shiftUs;
        double base = 0;
        if (!Base(&base)) {
            // No figures yet: the bursts that are due go unplayed.
            if (target > now + kTargetLatencyUs + kRequestUs)
                return;
            cell->log->Line("skipped %s %lld no timing yet", sink.c_str(), (long long)nextBeep);
            ++nextBeep;
            continue;
        }
        const double at = (double(target) - base) * rate / 1e6;
        if (at >= double(written + frames))
            return;
        int64_t frame = std::llround(at);
        int64_t planned = target;
        if (frame < written) {
            if (target < now - 1000000) {
                cell->log->Line("skipped %s %lld stream stalled", sink.c_str(), (long long)nextBeep);
                ++nextBeep;
                continue;
            }
            frame = written;
            planned = std::llround(base + double(frame) * 1e6 / rate);
            cell->log->Line("late %s %lld by %lld us", sink.c_str(), (long long)nextBeep,
                            (long long)(planned - target));
        }
        placed.push_back({ nextBeep, frame, target, planned });
        ++nextBeep;
    }
}

void SyncBeep::Stream::Fill(int64_t frames)
{
    samples.assign(size_t(frames), 0);
    const int64_t length = cell->beepFrames(rate);
    for (const Placed& p : placed) {
        const int64_t from = std::max(p.frame, written);
        const int64_t to = std::min(p.frame + length, written + frames);
        for (int64_t f = from; f < to; ++f) {
            const double t = double(f - p.frame) / rate;
            samples[size_t(f - written)] = int16_t(std::lround(0.8 * 32767 * std::sin(2 * M_PI * frequency * t)));
        }
    }
}

void SyncBeep::Stream::OnWrite(pa_stream* s, size_t bytes, void* user)
{
    Stream* st = static_cast<Stream*>(user);
    const int64_t frames = int64_t(bytes / sizeof(int16_t));
    if (frames <= 0)
        return;
    st->Place(frames);
    st->Fill(frames);
    if (pa_stream_write(s, st->samples.data(), size_t(frames) * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        st->cell->log->Line("error writing to %s: %s", st->sink.c_str(),
                            pa_strerror(pa_context_errno(st->cell->context)));
        st->cell->failed = true;
        return;
    }
    st->written += frames;
}

void SyncBeep::Stream::OnUnderflow(pa_stream*, void* user)
{
    Stream* st = static_cast<Stream*>(user);
    st->cell->log->Line("underrun %s %lld", st->sink.c_str(), (long long)OS_MonotonicUs());
}

void SyncBeep::Stream::OnTiming(pa_stream* s, int success, void* user)
{
    Stream* st = static_cast<Stream*>(user);
    st->asking = false;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
    pa_usec_t played = 0;
    if (!info || !info->playing || pa_stream_get_time(s, &played) < 0)
        return;
    const int64_t now = OS_MonotonicUs();
    st->estimates.push_back({ now, double(now) - double(played) });
    while (!st->estimates.empty() && st->estimates.front().atUs < now - kKeepUs)
        st->estimates.pop_front();
    st->Measured(now);
    double base = 0;
    if (now - st->clockLoggedUs >= kClockLogUs && st->Base(&base)) {
        st->cell->log->Line("clock %s %lld %.1f", st->sink.c_str(), (long long)now, base);
        st->clockLoggedUs = now;
    }
}

// Bursts that played a while ago: when they really played, by the median of
// the figures measured from a little before them to now.
void SyncBeep::Stream::Measured(int64_t now)
{
    while (!placed.empty() && placed.front().plannedUs + kCheckAfterUs < now) {
        const Placed p = placed.front();
        placed.pop_front();
        std::vector<double> around;
        for (const Estimate& e : estimates)
            if (e.atUs >= p.plannedUs - kCheckAfterUs)
                around.push_back(e.baseUs);
        if (around.empty())
            continue;
        const int64_t played = std::llround(Median(around) + double(p.frame) * 1e6 / rate);
        cell->log->Line("beep %s %lld %lld %lld %lld %lld", sink.c_str(), (long long)p.n, (long long)p.frame,
                        (long long)p.targetUs, (long long)p.plannedUs, (long long)played);
    }
}

void SyncBeep::Cell::OnTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* user)
{
    Cell* cell = static_cast<Cell*>(user);
    for (auto& st : cell->streams) {
        if (st->asking || !st->stream || pa_stream_get_state(st->stream) != PA_STREAM_READY)
            continue;
        if (pa_operation* op = pa_stream_update_timing_info(st->stream, Stream::OnTiming, st.get())) {
            st->asking = true;
            pa_operation_unref(op);
        }
    }
    pa_context_rttime_restart(cell->context, event, pa_rtclock_now() + kTimingPeriodUs);
    (void)api;
}

SyncBeep::SyncBeep() = default;
SyncBeep::~SyncBeep() = default;

int SyncBeep::Open(const std::vector<Target>& targets, SyncLog* log)
{
    auto cell = std::make_unique<Cell>();
    cell->log = log;
    cell->loop = pa_mainloop_new();
    if (!cell->loop) {
        log->Line("error cannot make a main loop");
        return -1;
    }
    cell->context = pa_context_new(pa_mainloop_get_api(cell->loop), "sync source");
    if (!cell->context || pa_context_connect(cell->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        log->Line("error cannot connect to the sound server: %s",
                  cell->context ? pa_strerror(pa_context_errno(cell->context)) : "no context");
        return -1;
    }
    pa_context* context = cell->context;
    auto settled = [context] {
        const pa_context_state_t s = pa_context_get_state(context);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    };
    if (!cell->Until(settled) || pa_context_get_state(context) != PA_CONTEXT_READY) {
        log->Line("error cannot connect to the sound server: %s", pa_strerror(pa_context_errno(context)));
        return -1;
    }

    for (const Target& t : targets) {
        struct Lookup {
            bool done = false;
            int rate = 0;
        } lookup;
        pa_operation* op = pa_context_get_sink_info_by_name(
            context, t.sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                Lookup* l = static_cast<Lookup*>(user);
                if (eol)
                    l->done = true;
                else if (info)
                    l->rate = int(info->sample_spec.rate);
            },
            &lookup);
        const bool answered = op && cell->Until([&lookup] { return lookup.done; });
        if (op)
            pa_operation_unref(op);
        if (!answered || lookup.rate <= 0) {
            log->Line("error no sink %s: %s", t.sink.c_str(), pa_strerror(pa_context_errno(context)));
            return -1;
        }

        auto st = std::make_unique<Stream>();
        st->cell = cell.get();
        st->sink = t.sink;
        st->shiftUs = t.shiftUs;
        st->frequency = t.frequency;
        st->rate = lookup.rate;
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = uint32_t(lookup.rate);
        spec.channels = 1;
        st->stream = pa_stream_new(context, "sync beeps", &spec, nullptr);
        if (!st->stream) {
            log->Line("error cannot make a stream for %s: %s", t.sink.c_str(), pa_strerror(pa_context_errno(context)));
            return -1;
        }
        pa_stream_set_write_callback(st->stream, Stream::OnWrite, st.get());
        pa_stream_set_underflow_callback(st->stream, Stream::OnUnderflow, st.get());
        pa_buffer_attr attr;
        memset(&attr, 0xff, sizeof attr);
        attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatencyUs, &spec));
        attr.minreq = uint32_t(pa_usec_to_bytes(kRequestUs, &spec));
        attr.prebuf = 0;
        const pa_stream_flags_t flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_NOT_MONOTONIC |
                                                          PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(st->stream, t.sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            log->Line("error cannot play into %s: %s", t.sink.c_str(), pa_strerror(pa_context_errno(context)));
            return -1;
        }
        pa_stream* s = st->stream;
        const bool ready = cell->Until([s] {
            const pa_stream_state_t state = pa_stream_get_state(s);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!ready || pa_stream_get_state(s) != PA_STREAM_READY) {
            log->Line("error cannot play into %s: %s", t.sink.c_str(), pa_strerror(pa_context_errno(context)));
            return -1;
        }
        log->Line("sink %s rate %d shift_us %lld frequency %d", t.sink.c_str(), st->rate, (long long)t.shiftUs,
                  t.frequency);
        cell->streams.push_back(std::move(st));
    }
    m_cell = std::move(cell);
    return 0;
}

int SyncBeep::Run(int64_t epochUs, int beepMs, const std::atomic<bool>& stop)
{
    if (!m_cell)
        return -1;
    Cell& cell = *m_cell;
    cell.epochUs = epochUs;
    cell.beepMs = beepMs;
    for (auto& st : cell.streams)
        st->nextBeep = 0;
    cell.running = true;
    pa_time_event* timer = pa_context_rttime_new(cell.context, pa_rtclock_now() + kTimingPeriodUs, Cell::OnTimer, &cell);
    if (!timer) {
        cell.log->Line("error cannot make a timer in the main loop");
        return -1;
    }
    while (!stop.load() && !cell.failed) {
        if (!cell.Turn()) {
            cell.failed = true;
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(cell.context)))
            cell.failed = true;
        for (auto& st : cell.streams)
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(st->stream)))
                cell.failed = true;
    }
    pa_mainloop_get_api(cell.loop)->time_free(timer);
    if (cell.failed) {
        cell.log->Line("error the sound server or a stream failed: %s", pa_strerror(pa_context_errno(cell.context)));
        return -1;
    }
    return 0;
}
