// A client for the recordings on the test Wayland desktop, in a window that
// the compositor tiles over its whole output. Run as
//   wayland_scene [still | sync]
// By default four quadrants of known colours with a white bar that runs along
// a band at the top, one step a picture period ("still" keeps the bar where it
// starts). "sync" shows black, turns white for the first 200 ms of every whole
// second of the monotonic clock and plays a 1 kHz beep for the first 100 ms of
// the same seconds into the sink PULSE_SINK names: each beep is placed by the
// PipeWire graph's own clock, so flash and beep start together to within one
// frame of the compositor. It
// prints "shown" once its first picture is on the screen.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "SceneColours.h"

namespace {
int64_t MonotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

constexpr int64_t kFlashUs = 200000;
constexpr int64_t kBeepUs = 100000;

// Plays silence with a beep at the start of every whole second of the
// monotonic clock into the node PULSE_SINK names (the sink the tests speak
// into the microphone with), through PipeWire itself: its graph runs on the
// monotonic clock and says, for every cycle, when that cycle started and how
// far its output lies ahead, so every sample's moment is known.
class Beeper {
public:
    static constexpr int kRate = 48000;

    bool Start()
    {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new("beeper", nullptr);
        if (!m_loop)
            return false;
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                 PW_KEY_MEDIA_ROLE, "Music", nullptr);
        if (const char* sink = getenv("PULSE_SINK"))
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &Beeper::OnProcess;
            return e;
        }();
        m_stream = pw_stream_new_simple(pw_thread_loop_get_loop(m_loop), "sync clip", props, &events, this);
        if (!m_stream)
            return false;
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = kRate;
        info.channels = 2;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        if (pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_RT_PROCESS),
                              params, 1) < 0)
            return false;
        return pw_thread_loop_start(m_loop) == 0;
    }

private:
    // In the graph's cycle: the samples given now play from the cycle's
    // start plus the stream's delay on.
    static void OnProcess(void* user)
    {
        auto* self = static_cast<Beeper*>(user);
        pw_buffer* b = pw_stream_dequeue_buffer(self->m_stream);
        if (!b)
            return;
        spa_data& d = b->buffer->datas[0];
        if (!d.data) {
            pw_stream_queue_buffer(self->m_stream, b);
            return;
        }
        uint32_t frames = d.maxsize / 4;
        if (b->requested > 0 && b->requested < frames)
            frames = uint32_t(b->requested);
        pw_time t{};
        pw_stream_get_time_n(self->m_stream, &t, sizeof t);
        int64_t firstNs = t.now;
        if (t.rate.denom > 0)
            firstNs += t.delay * 1000000000LL * t.rate.num / t.rate.denom;
        auto* samples = static_cast<int16_t*>(d.data);
        for (uint32_t i = 0; i < frames; ++i) {
            const int64_t atUs = (firstNs + int64_t(i) * 1000000000LL / kRate) / 1000;
            int16_t v = 0;
            if (t.now > 0 && atUs % 1000000 < kBeepUs)
                v = int16_t(0.8 * 32767 * std::sin(2 * M_PI * 1000 * double(atUs % 1000000) / 1e6));
            samples[2 * i] = samples[2 * i + 1] = v;
        }
        d.chunk->offset = 0;
        d.chunk->stride = 4;
        d.chunk->size = frames * 4;
        pw_stream_queue_buffer(self->m_stream, b);
    }

    pw_thread_loop* m_loop = nullptr;
    pw_stream* m_stream = nullptr;
};

class SceneWindow : public QRasterWindow {
public:
    SceneWindow(bool moving, bool sync)
        : m_sync(sync)
    {
        setTitle(QStringLiteral("quorvix-test-scene"));
        if (sync) {
            // The flash state is looked at often, and drawn as soon as it changes.
            auto* timer = new QTimer(this);
            timer->setTimerType(Qt::PreciseTimer);
            connect(timer, &QTimer::timeout, this, [this] {
                const bool white = MonotonicUs() % 1000000 < kFlashUs;
                if (white != m_white) {
                    m_white = white;
                    update();
                }
            });
            timer->start(2);
        } else if (moving) {
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] {
                m_barX = (m_barX + scene::kBarStep) % (width() > 0 ? width() : 1);
                update();
            });
            timer->start(scene::kStepMs);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        if (m_sync) {
            p.fillRect(0, 0, width(), height(), m_white ? Qt::white : Qt::black);
            Shown();
            return;
        }
        const int w = width() / 2, h = height() / 2;
        p.fillRect(0, 0, w, h, Colour(scene::kTopLeft));
        p.fillRect(w, 0, width() - w, h, Colour(scene::kTopRight));
        p.fillRect(0, h, w, height() - h, Colour(scene::kBottomLeft));
        p.fillRect(w, h, width() - w, height() - h, Colour(scene::kBottomRight));
        p.fillRect(m_barX, scene::kBandTop, scene::kBarWidth, scene::kBandHeight, Qt::white);
        Shown();
    }

private:
    void Shown()
    {
        if (!m_shown) {
            m_shown = true;
            printf("shown\n");
            fflush(stdout);
        }
    }
    static QColor Colour(scene::Rgb c) { return QColor(c.r, c.g, c.b); }
    const bool m_sync;
    bool m_white = false;
    int m_barX = 0;
    bool m_shown = false;
};
} // namespace

int main(int argc, char** argv)
{
    const bool still = argc > 1 && strcmp(argv[1], "still") == 0;
    const bool sync = argc > 1 && strcmp(argv[1], "sync") == 0;
    QGuiApplication app(argc, argv);
    Beeper beeper;
    if (sync && !beeper.Start()) {
        fprintf(stderr, "wayland_scene: no PipeWire\n");
        return 1;
    }
    SceneWindow window(!still, sync);
    // The size of the test desktop's output, for a desktop that does not tile.
    window.resize(1280, 720);
    window.show();
    return app.exec();
}
