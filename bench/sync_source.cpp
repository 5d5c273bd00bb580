// A sync source that keeps time: a box on the screen flashes at every whole
// second of the monotonic clock, with a millisecond time code under it, and a
// tone burst into each given sink plays at the same moments, placed by the
// sink's own timing reports. It logs the true moments (see SyncFlash.h,
// SyncBeep.h), so a recording of the screen and the sound can be measured
// against them to a millisecond or two.
//
//   sync_source [--at X,Y] [--sink NAME[@MS]]... [--seconds S] [--log FILE]
//               [--beep-ms 100] [--flash-ms 200] [--frequency 1000]
//
// --sink may be given several times; @MS shifts that sink's bursts by MS
// milliseconds from the whole seconds, and the n-th sink's bursts have n
// times the frequency (to tell the sinks apart in one recording). Without
// --sink the bursts go to the default sink. Runs until
// --seconds are over, or until SIGINT or SIGTERM. The log begins with
//   "epoch_us E code_origin_us O" (the first flash and burst are due at E,
//   the n-th at E + n s; the time code counts milliseconds from O),
//   "layout box X Y W H code X Y W H bits B" (screen pixels),
//   "sink NAME rate R shift_us S frequency HZ", "beep_ms B flash_ms F".
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OS_Time.h"
#include "SyncBeep.h"
#include "SyncFlash.h"
#include "SyncLog.h"

namespace {
std::atomic<bool> g_stop{ false };

void OnSignal(int)
{
    g_stop.store(true);
}

int Usage()
{
    fprintf(stderr, "usage: sync_source [--at X,Y] [--sink NAME[@MS]]... [--seconds S] [--log FILE]\n"
                    "                   [--beep-ms 100] [--flash-ms 200] [--frequency 1000]\n");
    return 2;
}

bool ParseInt(const char* text, long lo, long hi, int* out)
{
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi)
        return false;
    *out = int(v);
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    int x = 64;
    int y = 64;
    int seconds = 0;
    int beepMs = 100;
    int flashMs = 200;
    int frequency = 1000;
    const char* logPath = nullptr;
    std::vector<SyncBeep::Target> targets;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            return Usage();
        ++i;
        if (arg == "--at") {
            if (sscanf(value, "%d,%d", &x, &y) != 2 || x < 0 || y < 0 || x > 30000 || y > 30000)
                return Usage();
        } else if (arg == "--sink") {
            SyncBeep::Target t;
            t.sink = value;
            const size_t at = t.sink.find('@');
            if (at != std::string::npos) {
                int ms = 0;
                if (!ParseInt(t.sink.c_str() + at + 1, 0, 999, &ms))
                    return Usage();
                t.shiftUs = int64_t(ms) * 1000;
                t.sink.resize(at);
            }
            if (t.sink.empty())
                return Usage();
            targets.push_back(t);
        } else if (arg == "--seconds") {
            if (!ParseInt(value, 0, 1000000, &seconds))
                return Usage();
        } else if (arg == "--log") {
            logPath = value;
        } else if (arg == "--beep-ms") {
            if (!ParseInt(value, 1, 500, &beepMs))
                return Usage();
        } else if (arg == "--flash-ms") {
            if (!ParseInt(value, 1, 900, &flashMs))
                return Usage();
        } else if (arg == "--frequency") {
            if (!ParseInt(value, 50, 5000, &frequency))
                return Usage();
        } else {
            return Usage();
        }
    }
    if (targets.empty())
        targets.push_back({ "@DEFAULT_SINK@", 0, 0 });
    for (size_t i = 0; i < targets.size(); ++i)
        targets[i].frequency = frequency * int(i + 1);

    SyncLog log;
    if (log.Open(logPath) != 0)
        return 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    SyncFlash flash;
    SyncBeep beep;
    if (flash.Open(x, y, &log) != 0 || beep.Open(targets, &log) != 0)
        return 1;
    // The first flash on a whole second at least a second ahead, so that the
    // streams have their first timing figures by then; the code counts from a
    // minute before it, so that it never goes below zero.
    const int64_t epochUs = (OS_MonotonicUs() / 1000000 + 2) * 1000000;
    const int64_t codeOriginUs = epochUs - 60000000;
    log.Line("epoch_us %lld code_origin_us %lld", (long long)epochUs, (long long)codeOriginUs);
    log.Line("beep_ms %d flash_ms %d", beepMs, flashMs);

    int flashResult = 0;
    std::thread drawing([&] {
        flashResult = flash.Run(epochUs, codeOriginUs, flashMs, g_stop);
        if (flashResult != 0)
            g_stop.store(true);
    });
    int beepResult = 0;
    std::thread playing([&] {
        beepResult = beep.Run(epochUs, beepMs, g_stop);
        if (beepResult != 0)
            g_stop.store(true);
    });
    const int64_t endUs = seconds > 0 ? OS_MonotonicUs() + int64_t(seconds) * 1000000 : 0;
    while (!g_stop.load() && (endUs == 0 || OS_MonotonicUs() < endUs))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_stop.store(true);
    drawing.join();
    playing.join();
    log.Line("end %lld", (long long)OS_MonotonicUs());
    return flashResult != 0 || beepResult != 0 ? 1 : 0;
}
