// Cost of screen copies through the X11 screen mirror, each beside a plain
// memcpy of the same bytes measured in the same run; what drawing the mouse
// pointer adds to a picture, beside the copy without it; and the CPU share of
// a 25 fps capture task with no encoder behind it.
//
//   capture_bench [--server-pid PID] [--seconds S]
//
// Uses the display in $DISPLAY. With --server-pid the X server's CPU time is
// counted too, since it does the reading of the screen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CursorOverlay.h"
#include "CursorSource.h"
#include "MMPacket.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "ScreenCapListener.h"
#include "ScreenCapTask.h"
#include "ScreenGrabber.h"

namespace {
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Mean milliseconds of one call of f, over enough calls to take about 1 s.
template <class F> double TimeIt(F f)
{
    f(); // warm up
    int n = 0;
    auto t0 = Clock::now();
    do {
        f();
        n++;
    } while (Ms(Clock::now() - t0) < 1000);
    return Ms(Clock::now() - t0) / n;
}

double ProcessCpuMs(int pid)
{
    if (pid == 0) {
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return 0;
    // Fields after the command: state is field 3, utime 14, stime 15.
    const char* c = s.c_str() + p + 2;
    unsigned long utime = 0, stime = 0;
    for (int field = 3; field < 14; field++)
        c = strchr(c, ' ') + 1;
    sscanf(c, "%lu %lu", &utime, &stime);
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

class Discard : public ScreenCapListener {
public:
    int OnScreenFrame(MMPacket* frame) override
    {
        frames++;
        frame->Release();
        return 0;
    }
    int frames = 0;
};

void Row(const char* what, double ours, double ref)
{
    printf("%-28s %10.3f ms %12.3f ms %8.2fx\n", what, ours, ref, ours / ref);
}
} // namespace

int main(int argc, char** argv)
{
    int serverPid = 0;
    int seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--server-pid"))
            serverPid = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--seconds"))
            seconds = atoi(argv[i + 1]);
    }
    g_log.Open(nullptr, nullptr);
    g_memPool.Init(1920 * 1440 * 4, 4);

    ScreenGrabber grabber;
    if (grabber.Open(32) != 0) {
        fprintf(stderr, "cannot open the screen mirror on %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(none)");
        return 1;
    }
    const int w = grabber.Width();
    const int h = grabber.Height();
    const size_t screenBytes = size_t(grabber.PictureBytes());
    std::vector<uint8_t> src(screenBytes, 0x5a);
    std::vector<uint8_t> dst(screenBytes);

    printf("screen %dx%d\n", w, h);
    printf("%-28s %13s %15s %9s\n", "operation", "ours", "memcpy", "ratio");
    char label[64];
    snprintf(label, sizeof label, "CopyScreen %dx%d", w, h);
    double screen = TimeIt([&] { grabber.CopyScreen(dst.data()); });
    double screenRef = TimeIt([&] { memcpy(dst.data(), src.data(), screenBytes); });
    Row(label, screen, screenRef);

    if (w >= 740 && h >= 530) {
        const size_t rectBytes = size_t(640) * 480 * 4;
        double rect = TimeIt([&] { grabber.CopyRect(dst.data(), 100, 50, 640, 480); });
        double rectRef = TimeIt([&] { memcpy(dst.data(), src.data(), rectBytes); });
        Row("CopyRect 640x480 at 100,50", rect, rectRef);
    }

    // The pointer: its place asked for and its picture drawn (the picture is
    // fetched only when it changes, as in a recording), beside the copy it
    // goes with; then the capture task's whole step with and without it.
    Discard sink;
    CursorSource pointer;
    CursorOverlay overlay;
    if (pointer.Open() != 0) {
        fprintf(stderr, "cannot follow the pointer\n");
        return 1;
    }
    pointer.Update(&overlay);
    printf("\n%-28s %13s %15s %9s\n", "mouse pointer", "with it", "without", "ratio");
    double pointerScreen = TimeIt([&] {
        pointer.Update(&overlay);
        overlay.Draw(dst.data(), grabber.Left(), grabber.Top(), w, h);
    });
    Row("pointer alone vs CopyScreen", pointerScreen, screen);
    struct Step {
        const char* label;
        bool whole;
        int x, y, cw, ch;
    };
    const Step steps[] = {{"capture step, whole screen", true, 0, 0, w, h},
                          {"capture step, 640x480", false, 100, 50, 640, 480}};
    for (const Step& s : steps) {
        if (s.cw > w || s.x + s.cw > w || s.y + s.ch > h)
            continue;
        // Both ways in turn, three times, the best of each: the two figures
        // differ by little, so a busy moment must not decide between them.
        ScreenCapTask step[2] = {ScreenCapTask(&grabber), ScreenCapTask(&grabber)};
        double ms[2] = {1e9, 1e9};
        for (int on = 0; on < 2; on++) {
            step[on].SetListener(&sink);
            step[on].SetDrawPointer(on != 0);
            if (step[on].Setup(s.whole, s.x, s.y, s.cw, s.ch, 32, 25) != 0) {
                fprintf(stderr, "capture task setup failed\n");
                return 1;
            }
            step[on].Stop();
        }
        for (int round = 0; round < 3; round++)
            for (int on = 0; on < 2; on++)
                ms[on] = std::min(ms[on], TimeIt([&] { step[on].OnTimer(0); }));
        Row(s.label, ms[1], ms[0]);
    }
    printf("  the pointer adds %.3f ms to a whole-screen picture (%.1f%% of its copy)\n", pointerScreen,
           100.0 * pointerScreen / screen);

    // A 25 fps whole-screen capture with nothing behind it.
    sink.frames = 0;
    ScreenCapTask task(&grabber);
    task.SetListener(&sink);
    double cpu0 = ProcessCpuMs(0);
    double srv0 = serverPid ? ProcessCpuMs(serverPid) : 0;
    auto t0 = Clock::now();
    if (task.Setup(true, 0, 0, w, h, 32, 25) != 0) {
        fprintf(stderr, "capture task setup failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    task.Stop();
    double wall = Ms(Clock::now() - t0);
    double cpu = ProcessCpuMs(0) - cpu0;
    double srv = serverPid ? ProcessCpuMs(serverPid) - srv0 : 0;
    printf("capture task 25 fps, %d s: %d frames (%.1f fps), recorder CPU %.1f%% of one core", seconds, sink.frames,
           sink.frames * 1000.0 / wall, 100.0 * cpu / wall);
    if (serverPid)
        printf(", X server CPU %.1f%%, together %.1f%%", 100.0 * srv / wall, 100.0 * (cpu + srv) / wall);
    printf("\n");
    printf("  reference: 25 memcpy of the same frame per second = %.1f%% of one core\n", 100.0 * 25 * screenRef / 1000);
    grabber.Close();
    return 0;
}
