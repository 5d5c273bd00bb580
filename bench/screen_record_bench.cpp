// Records the X display through the recording engine (screen grabber, frame
// pool, capture task, packer) exactly as the screen recorder does, and prints
// what it captured, dropped and wrote, with the CPU time it took.
//
//   screen-record-bench [--seconds N] [--fps F] [--region X,Y,W,H]
//                       [--output-size WxH] [--tone] FILE.avi
//
// --tone pushes a 440 Hz stereo tone in chunks of 1152 frames at the pace of
// 44100 Hz; without it no sound is pushed.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "AvPacker.h"
#include "MMPacket.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "OS_StopWatch.h"
#include "OS_Time.h"
#include "ScreenCapListener.h"
#include "ScreenCapTask.h"
#include "ScreenGrabber.h"

namespace {
constexpr int kChunkFrames = 1152;
constexpr int kSampleRate = 44100;

double CpuSeconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Stamps pictures and sound on one wall-clock stopwatch, as the screen
// recorder window does, and pushes them into the packer.
class Recorder : public ScreenCapListener {
public:
    Recorder(AvPacker* packer, int fps) : m_packer(packer), m_frameTick(1000.0 / fps) {}

    void Start() { m_clock.Start(0); }

    int OnScreenFrame(MMPacket* frame) override
    {
        // The moment the picture's tick stands for, on the capture task's
        // clock, which starts with ours.
        int64_t t = frame->pts - ScreenCapTask::kClockBaseMs;
        int64_t pts = static_cast<int64_t>(t / m_frameTick + 0.5);
        LogDebug(&g_log, "capture a video frame, size = %d , pts=%d\n", frame->size, static_cast<int>(pts));
        MMPacket record = *frame;
        record.type = MMPacket::kPicture;
        record.pts = pts;
        ++captured;
        m_packer->Push(&record);
        return 0;
    }

    int OnAudioSamples(const uint8_t* samples, int frames)
    {
        int64_t t = m_clock.Elapsed();
        int64_t pts = static_cast<int64_t>(t / (1000.0 / kSampleRate) + 0.5);
        MMPacket record;
        if (record.CopyFrom(samples, frames * 4, pts) < 0)
            return -1;
        record.type = MMPacket::kSound;
        m_packer->Push(&record);
        return 0;
    }

    int64_t ElapsedMs() const { return m_clock.Elapsed(); }

    std::atomic<int> captured{ 0 };

private:
    AvPacker* m_packer;
    double m_frameTick;
    OS_StopWatch m_clock;
};

// Counts the ticks that produced no picture (no free pool block, or the
// screen could not be read).
class CountingCapTask : public ScreenCapTask {
public:
    using ScreenCapTask::ScreenCapTask;
    int OnTimer(int32_t arg) override
    {
        int ret = ScreenCapTask::OnTimer(arg);
        if (ret < 0)
            ++failed;
        return ret;
    }
    std::atomic<int> failed{ 0 };
};

// A 440 Hz stereo tone in chunks of 1152 frames, each pushed when its last
// sample is due on the recording's clock.
void ToneLoop(Recorder* recorder, const std::atomic<bool>* stop)
{
    std::vector<int16_t> chunk(kChunkFrames * 2);
    int64_t sample = 0;
    while (!*stop) {
        int64_t due = (sample + kChunkFrames) * 1000 / kSampleRate;
        int64_t now = recorder->ElapsedMs();
        if (now < due) {
            OS_Sleep(static_cast<unsigned>(due - now));
            continue;
        }
        for (int i = 0; i < kChunkFrames; ++i) {
            double v = 8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(sample + i) / kSampleRate);
            chunk[i * 2] = chunk[i * 2 + 1] = static_cast<int16_t>(std::lround(v));
        }
        recorder->OnAudioSamples(reinterpret_cast<const uint8_t*>(chunk.data()), kChunkFrames);
        sample += kChunkFrames;
    }
}

int Usage()
{
    fprintf(stderr, "usage: screen-record-bench [--seconds N] [--fps F] [--region X,Y,W,H] "
                    "[--output-size WxH] [--tone] FILE.avi\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    double seconds = 10;
    int fps = 25;
    bool region = false, tone = false;
    int rx = 0, ry = 0, rw = 0, rh = 0;
    int outW = 1280, outH = 720;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(a, "--tone")) {
            tone = true;
        } else if (!strcmp(a, "--seconds") && v) {
            seconds = atof(v);
            ++i;
        } else if (!strcmp(a, "--fps") && v) {
            fps = atoi(v);
            ++i;
        } else if (!strcmp(a, "--region") && v) {
            if (sscanf(v, "%d,%d,%d,%d", &rx, &ry, &rw, &rh) != 4)
                return Usage();
            region = true;
            ++i;
        } else if (!strcmp(a, "--output-size") && v) {
            if (sscanf(v, "%dx%d", &outW, &outH) != 2)
                return Usage();
            ++i;
        } else if (a[0] == '-' || file) {
            return Usage();
        } else {
            file = a;
        }
    }
    if (!file || seconds <= 0 || fps < 1 || outW < 2 || outH < 2)
        return Usage();

    g_log.Open(nullptr, nullptr);
    g_log.SetLevel(LOG_INFO);
    g_memPool.Init(1920 * 1440 * 4, 4);

    ScreenGrabber grabber;
    if (grabber.Open(32) != 0) {
        fprintf(stderr, "cannot record: no X display to read (DISPLAY=%s)\n",
                getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 1;
    }
    if (!region) {
        rw = grabber.Width();
        rh = grabber.Height();
    }
    if (rw < 1 || rh < 1 || rx < 0 || ry < 0 || rx + rw > grabber.Width() || ry + rh > grabber.Height()) {
        fprintf(stderr, "cannot record: the region %d,%d,%d,%d is not inside the %dx%d screen\n", rx, ry, rw, rh,
                grabber.Width(), grabber.Height());
        return 1;
    }

    // One copy before the recording, as the recorder's grabber has long been
    // attached when a recording starts.
    if (uint8_t* block = g_memPool.Malloc(static_cast<uint32_t>(grabber.PictureBytes()))) {
        grabber.CopyScreen(block);
        g_memPool.Free(block);
    }

    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();

    AvPacker packer;
    // As the screen recorder: a screen of another shape than the output keeps its own.
    if (packer.Open(file, rw, rh, 32, 0, outW, outH, fps, true) != 0) {
        fprintf(stderr, "cannot record: the file %s cannot be written\n", file);
        return 1;
    }
    Recorder recorder(&packer, fps);
    CountingCapTask task(&grabber);
    task.SetListener(&recorder);
    const bool whole = !region;
    if (task.Setup(whole, rx, ry, rw, rh, 32, fps) != 0) {
        packer.Stop();
        fprintf(stderr, "cannot record: the capture could not be started\n");
        return 1;
    }
    // The recording's clock starts with the capture timer, so that a picture's
    // index is its tick's number even when the copy of the screen takes a few
    // milliseconds.
    recorder.Start();
    std::atomic<bool> stopTone{ false };
    std::thread toneThread;
    if (tone)
        toneThread = std::thread(ToneLoop, &recorder, &stopTone);

    // Capture stops half a period after the last picture that is due; the
    // sound stops 200 ms before, as in the screen recorder.
    const int64_t endMs = static_cast<int64_t>(seconds * 1000 + 500.0 / fps) - 200;
    while (recorder.ElapsedMs() < endMs)
        OS_Sleep(static_cast<unsigned>(std::min<int64_t>(50, endMs - recorder.ElapsedMs())));

    // The screen recorder's order: sound first, a short pause, capture, packer.
    stopTone = true;
    if (toneThread.joinable())
        toneThread.join();
    OS_Sleep(200);
    task.Stop();
    packer.Stop();

    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = CpuSeconds() - cpu0;
    grabber.Close();

    printf("frames_captured: %d\n", recorder.captured.load());
    printf("frames_dropped_pool: %d\n", task.failed.load());
    printf("frames_dropped_queue: %d\n", packer.PicturesDropped());
    printf("frames_written: %d\n", packer.PicturesWritten());
    printf("cpu_seconds: %.3f\n", cpu);
    printf("wall_seconds: %.3f\n", wall);
    return 0;
}
