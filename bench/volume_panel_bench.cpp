// Idle cost of a volume panel: both captures running, the bridge carrying
// level events and the bars repainting, as CPU % of one core, beside two
// parec processes reading the same two sources at the same rates and block
// length, running at the same time and measured over the same rounds.
//
//   volume-panel-bench [--seconds S] [--rounds N] [--mic SOURCE] [--stereo SOURCE]
//
// Uses $DISPLAY and the sound server in the environment; the sources named
// are those the panel picks (the default source and the default sink's monitor).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <dirent.h>
#include <map>

#include "MediaFormat.h"
#include "OS_Log.h"
#include "SoundInputs.h"
#include "VolumePanel.h"

namespace {
using Clock = std::chrono::steady_clock;

// Milliseconds on a CPU of one task, from the scheduler's nanosecond account
// (finer than the 1/100 s ticks of getrusage and /proc/PID/stat).
double TaskCpuMs(const std::string& taskDir)
{
    std::ifstream in(taskDir + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return ns / 1e6;
}

// Times a task was switched out (waited or was preempted): its wakeups.
long TaskSwitches(const std::string& taskDir)
{
    std::ifstream in(taskDir + "/status");
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += atol(line.c_str() + line.find(':') + 1);
    return n;
}

// Switches of all threads of a process.
long ProcessSwitches(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    long n = 0;
    DIR* dir = opendir(base.c_str());
    if (!dir)
        return 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            n += TaskSwitches(base + "/" + e->d_name);
    closedir(dir);
    return n;
}

// Milliseconds on a CPU of all threads of a process (0: this one).
double ProcessCpuMs(pid_t pid)
{
    const std::string base = pid ? "/proc/" + std::to_string(pid) + "/task" : std::string("/proc/self/task");
    double ms = 0;
    DIR* dir = opendir(base.c_str());
    if (!dir)
        return 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ms += TaskCpuMs(base + "/" + e->d_name);
    closedir(dir);
    return ms;
}

// CPU milliseconds of each of this process's threads, by thread name.
std::map<std::string, double> ThreadCpuMs(std::map<std::string, long>* switches = nullptr)
{
    std::map<std::string, double> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (atoi(e->d_name) == getpid())
            name = "GUI";
        else if (name == "threaded-ml")
            name = "pulse-main-loops";
        else if (name.rfind("volume-panel", 0) == 0)
            name = "capture-threads";
        out[name] += TaskCpuMs(base);
        if (switches)
            (*switches)[name] += TaskSwitches(base);
    }
    closedir(dir);
    return out;
}

pid_t StartParec(const std::string& device, int rate)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string dev = "--device=" + device;
        const std::string r = "--rate=" + std::to_string(rate);
        freopen("/dev/null", "w", stdout);
        execlp("parec", "parec", dev.c_str(), r.c_str(), "--channels=2", "--format=s16le", "--latency-msec=26",
               "--raw", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}
} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    int rounds = 3;
    std::string mic = "mic";
    std::string stereo = "speakers.monitor";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds"))
            seconds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds"))
            rounds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--mic"))
            mic = argv[i + 1];
        else if (!strcmp(argv[i], "--stereo"))
            stereo = argv[i + 1];
    }
    if (seconds < 1 || rounds < 1) {
        fprintf(stderr, "--seconds and --rounds must be at least 1\n");
        return 2;
    }
    g_log.Open(nullptr, nullptr);
    g_log.SetEcho(false);
    QApplication app(argc, argv);

    // The panel and the reference run side by side, so that both see the
    // same machine: parec on the same two sources, same rates, 26 ms
    // fragments. Both settle for two seconds (a monitor takes a moment to
    // start), then each round measures both over the same wall time.
    const pid_t micPid = StartParec(mic, MediaFormat::kMicRate);
    const pid_t stereoPid = StartParec(stereo, 44100);
    auto refCpuMs = [&] { return ProcessCpuMs(micPid) + ProcessCpuMs(stereoPid); };
    auto refSwitches = [&] { return ProcessSwitches(micPid) + ProcessSwitches(stereoPid); };

    double panelTotal = 0, refTotal = 0, wallTotal = 0;
    printf("CPU share of one core, %d rounds of %d s, panel and reference side by side\n", rounds, seconds);
    printf("%-8s %14s %22s %8s\n", "round", "volume panel", "reference 2 x parec", "ratio");
    std::string breakdown; // by thread name (threads of one name together), over all rounds
    double refWakeups = 0;
    {
        SoundInputs inputs;
        inputs.Open();
        VolumePanel panel(nullptr);
        panel.Attach(&inputs);
        panel.show();
        QTimer::singleShot(2000, &app, &QApplication::quit);
        app.exec();
        std::map<std::string, long> switches0;
        const std::map<std::string, double> threads0 = ThreadCpuMs(&switches0);
        const long refSwitches0 = refSwitches();
        for (int round = 1; round <= rounds; ++round) {
            const double cpu0 = ProcessCpuMs(0);
            const double ref0 = refCpuMs();
            const auto t0 = Clock::now();
            QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
            app.exec();
            const double panelMs = ProcessCpuMs(0) - cpu0;
            const double refMs = refCpuMs() - ref0;
            const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            panelTotal += panelMs;
            refTotal += refMs;
            wallTotal += wall;
            printf("%-8d %13.2f%% %21.2f%% %7.2fx\n", round, 100.0 * panelMs / wall, 100.0 * refMs / wall,
                   refMs > 0 ? panelMs / refMs : 0.0);
        }
        refWakeups = (refSwitches() - refSwitches0) * 1000.0 / wallTotal;
        std::map<std::string, long> switches1;
        for (const auto& [name, ms] : ThreadCpuMs(&switches1)) {
            const auto before = threads0.find(name);
            const double used = ms - (before == threads0.end() ? 0 : before->second);
            const long woke = switches1[name] - switches0[name];
            if (used > 0) {
                char part[128];
                snprintf(part, sizeof(part), "  %s %.2f%% (%.0f/s)", name.c_str(), 100.0 * used / wallTotal,
                         woke * 1000.0 / wallTotal);
                breakdown += part;
            }
        }
        panel.Shutdown();
    }

    int alive = 0;
    for (pid_t pid : {micPid, stereoPid}) {
        alive += waitpid(pid, nullptr, WNOHANG) == 0;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (alive != 2) {
        fprintf(stderr, "parec did not run on %s and %s\n", mic.c_str(), stereo.c_str());
        return 1;
    }

    const double panelPct = 100.0 * panelTotal / wallTotal;
    const double refPct = 100.0 * refTotal / wallTotal;
    printf("%-8s %13.2f%% %21.2f%% %7.2fx\n", "all", panelPct, refPct, refPct > 0 ? panelPct / refPct : 0.0);
    printf("panel by thread (CPU, wakeups):%s\n", breakdown.c_str());
    printf("reference wakeups: %.0f/s\n", refWakeups);
    printf("target: panel <= 2%% of one core and <= 1.5x the reference: %s\n",
           panelPct <= 2.0 && panelPct <= 1.5 * refPct ? "met" : "NOT met");
    return 0;
}
