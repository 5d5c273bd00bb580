#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QLoggingCategory>

#include "AppPaths.h"
#include "AviRepairTask.h"
#include "ChoiceStore.h"
#include "CommandChannel.h"
#include "CommandLine.h"
#include "CommandServer.h"
#include "GetScreenSize.h"
#include "OS_Dir.h"
#include "OS_Log.h"
#include "Quorvix.h"
#include "SignalWatcher.h"
#include "ScreenBackend.h"
#include "Startup.h"
#include "ToolkitSetup.h"

int main(int argc, char* argv[])
{
#ifdef SIGXFSZ
    // A file-size limit reached while recording is a write error the
    // recording reports and stops on, not a reason to end the program.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    CommandLine args;
    args.Parse(argc, argv);
    switch (args.GetAction()) {
    case CommandLine::kHelp:
        fputs(CommandLine::Usage(), stdout);
        return 0;
    case CommandLine::kBadUsage:
        fprintf(stderr, "Quorvix: %s\n\n%s", args.Error().c_str(), CommandLine::Usage());
        return CommandLine::kUsageExitCode;
    case CommandLine::kCommand:
        return args.SendCommand();
    case CommandLine::kRun:
        break;
    }

    // One instance per user: a second start hands over to the running one
    // before it touches the log, the settings or the recordings.
    CommandChannel channel;
    std::string channelError;
    const int claimed = channel.Claim(channelError);
    if (claimed == 0)
        return CommandLine::HandOver();

    if (g_appPaths.Resolve(AppPaths::Probe()) < 0) {
        fprintf(stderr, "Quorvix: no home folder is known (HOME is not set) for the settings and the log\n");
        return 1;
    }
    // Relative names resolve beside the program, or in the data folder of an
    // installed one; every file of the program is named by g_appPaths.
    OS_SetCurrentDir(g_appPaths.Portable() ? g_appPaths.ProgramDir() : g_appPaths.DataDir());
    std::string folder;
    std::string reason;
    if (g_appPaths.CreateFolders(folder, reason) < 0) {
        fprintf(stderr, "Quorvix: cannot create the folder \"%s\": %s\n", folder.c_str(), reason.c_str());
        return 1;
    }

    // The log sets itself aside when it grows too large, at start-up and while the program runs.
    const std::string logFile = LogFilePath();
    g_log.SetRotation(PreviousLogFilePath().c_str(), kLogRotateSize);
    if (g_log.Open(logFile.c_str(), "a", &reason) < 0) {
        fprintf(stderr, "Quorvix: cannot open the log file \"%s\": %s\n", logFile.c_str(), reason.c_str());
        return 1;
    }
    g_log.SetLevel(LOG_DEBUG);
    // A terminal shows the log's own copy of its warnings and errors. The
    // toolkit's debug output, which the callback and a few traces feed, would
    // repeat every entry there: it stays off unless asked for
    // (QT_LOGGING_RULES="default.debug=true" overrides this rule).
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    g_log.SetCallback(LogToDebugOutput);
    LogInfo(&g_log, "------------ * program start * -----------\n");
    LogInfo(&g_log, "settings: %s, data: %s\n", ConfigFilePath().c_str(), g_appPaths.DataDir().c_str());
    // Where the terminal gets a line of its own below, the log's entry goes
    // to the file alone: the terminal shows each failure once.
    if (claimed < 0) {
        fprintf(stderr, "Quorvix: the program takes no commands from the command line: %s\n", channelError.c_str());
        g_log.SetEcho(false);
        LogError(&g_log, "no commands from the command line: %s\n", channelError.c_str());
        g_log.SetEcho(true);
    } else {
        LogInfo(&g_log, "commands from the command line on %s%s\n", channel.SocketPath().c_str(),
                channel.ReplacedStaleSocket() ? " (replaced the socket of an instance that ended)" : "");
    }

    LoadConfig();
    // The windows offer the choices of the last run again.
    ChoiceStore choices(ConfigFilePath());
    g_choices = &choices;
    if (g_videoFolder.empty())
        g_videoFolder = g_appPaths.DefaultVideoFolder();
    LogInfo(&g_log, "output folder: %s\n", g_videoFolder.c_str());

    // Where the screen comes from, once for the run.
    const ScreenBackendChoice screen = ChooseScreenBackend(ProbeScreenSession(LoadConfigValue(kScreenBackendKey)));
    if (!screen.warning.empty())
        LogWarning(&g_log, "%s\n", screen.warning.c_str());
    g_screenBackend = screen.backend;
    LogInfo(&g_log, "screen: %s, as %s\n", ScreenBackendName(screen.backend), screen.reason.c_str());

    // Without a display the toolkit would abort the program: say why and leave.
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    if (screen.backend == ScreenBackend::kWayland) {
        if (!screen.graphical) {
            const char* wayland = getenv("WAYLAND_DISPLAY");
            fprintf(stderr, "Quorvix: cannot reach the Wayland compositor (WAYLAND_DISPLAY=%s) or an X server: the "
                            "program needs a graphical session\n",
                    wayland && wayland[0] ? wayland : "not set");
            g_log.SetEcho(false);
            LogError(&g_log, "no Wayland compositor (WAYLAND_DISPLAY=%s) and no X server\n",
                     wayland && wayland[0] ? wayland : "not set");
            return 1;
        }
    } else if (GetScreenSize(&screenWidth, &screenHeight) < 0) {
        const char* display = getenv("DISPLAY");
        fprintf(stderr, "Quorvix: cannot connect to the X server (DISPLAY=%s): the program needs a graphical session\n",
                display && display[0] ? display : "not set");
        g_log.SetEcho(false);
        LogError(&g_log, "cannot connect to the X server (DISPLAY=%s)\n", display && display[0] ? display : "not set");
        return 1;
    }

    // Recordings a killed program left unfinished are mended on a thread of
    // their own while the windows come up: a long one takes a while to copy.
    // Closing the program ends a copy under way; it is redone at the next start.
    AviRepairTask repair;
    if (repair.Start(g_videoFolder) < 0)
        LogError(&g_log, "cannot start mending the unfinished recordings\n");

    QApplication app(argc, argv);
    UseUtf8Locale(); // after the toolkit, which sets the locale from the environment
    LoadToolkitTranslations(&app);
    SetApplicationIdentity();
    const QString sheet = LoadStyleSheet();
    if (sheet.isEmpty())
        LogInfo(&g_log, "no style sheet in %s: the native look\n", DataFilePath("default.skin").c_str());
    else
        LogInfo(&g_log, "style sheet: %s\n", DataFilePath("default.skin").c_str());
    app.setStyleSheet(sheet);

    Quorvix modeWindow;
    // A signal to end the program closes it as the user would.
    SignalWatcher endSignals;
    QObject::connect(&endSignals, &SignalWatcher::endRequested, &modeWindow, &Quorvix::OnEndRequested);
    endSignals.Start();
    CommandServer commands(channel.ListeningSocket(), &modeWindow);
    modeWindow.show();
    app.exec();
    repair.Stop();
    return 0;
}
