// Idle cost of a volume panel: both captures running, the bridge carrying
// level events and the bars repainting, as CPU % of one core, beside two
// parec processes reading the same two sources at the same rates and block
// length, measured in the same run.
//
//   volume-panel-bench [--seconds S] [--mic SOURCE] [--stereo SOURCE]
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

#include "OS_Log.h"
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
std::map<std::string, double> ThreadCpuMs()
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
    std::string mic = "mic";
    std::string stereo = "speakers.monitor";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds"))
            seconds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--mic"))
            mic = argv[i + 1];
        else if (!strcmp(argv[i], "--stereo"))
            stereo = argv[i + 1];
    }
    g_log.Open(nullptr, nullptr);
    g_log.SetEcho(false);
    QApplication app(argc, argv);

    // The panel: settle for two seconds (a monitor takes a moment to start),
    // then measure.
    double panelPct = 0;
    std::string breakdown; // by thread name (threads of one name together)
    {
        VolumePanel panel(nullptr);
        panel.show();
        QTimer::singleShot(2000, &app, &QApplication::quit);
        app.exec();
        const std::map<std::string, double> threads0 = ThreadCpuMs();
        const double cpu0 = ProcessCpuMs(0);
        const auto t0 = Clock::now();
        QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
        app.exec();
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        panelPct = 100.0 * (ProcessCpuMs(0) - cpu0) / wall;
        for (const auto& [name, ms] : ThreadCpuMs()) {
            const auto before = threads0.find(name);
            const double used = ms - (before == threads0.end() ? 0 : before->second);
            if (used > 0)
                breakdown += "  " + name + " " + std::to_string(100.0 * used / wall).substr(0, 4) + "%";
        }

        panel.Shutdown();
    }

    // The reference: parec on the same two sources, same rates, 26 ms fragments.
    const pid_t micPid = StartParec(mic, 11025);
    const pid_t stereoPid = StartParec(stereo, 44100);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double ref0 = ProcessCpuMs(micPid) + ProcessCpuMs(stereoPid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double refPct = 100.0 * (ProcessCpuMs(micPid) + ProcessCpuMs(stereoPid) - ref0) / wall;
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

    printf("%-58s %8s\n", ("CPU share of one core over " + std::to_string(seconds) + " s").c_str(), "CPU");
    printf("%-58s %7.2f%%\n", "volume panel (2 captures, bridge, bars)", panelPct);
    printf("  by thread:%s\n", breakdown.c_str());
    printf("%-58s %7.2f%%\n", "reference: 2 x parec (11025 + 44100 Hz, 26 ms fragments)", refPct);
    printf("%-58s %7.2fx\n", "ratio", refPct > 0 ? panelPct / refPct : 0.0);
    printf("target: panel <= 2%% of one core and <= 1.5x the reference: %s\n",
           panelPct <= 2.0 && panelPct <= 1.5 * refPct ? "met" : "NOT met");
    return 0;
}
