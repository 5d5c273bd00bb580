#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <QApplication>

#include "OS_Dir.h"
#include "OS_Log.h"
#include "Quorvix.h"
#include "Startup.h"

int main(int argc, char* argv[])
{
    const std::string programDir = OS_GetModuleDir(true);
    OS_SetCurrentDir(programDir);

    if (g_log.Open("quorvix.log.txt", "a") < 0) {
        const int error = errno;
        fprintf(stderr, "Quorvix: cannot open the log file \"%squorvix.log.txt\": %s\n", programDir.c_str(),
                strerror(error));
        return 1;
    }
    g_log.SetLevel(LOG_DEBUG);
    g_log.SetCallback(LogToDebugOutput);
    LogInfo(&g_log, "------------ * program start * -----------\n");

    LoadConfig();
    if (g_videoFolder.empty())
        g_videoFolder = programDir + "video/";
    LogInfo(&g_log, "output folder: %s\n", g_videoFolder.c_str());

    QApplication app(argc, argv);
    UseUtf8Locale(); // after the toolkit, which sets the locale from the environment
    app.setStyleSheet(LoadStyleSheet());

    Quorvix modeWindow;
    modeWindow.show();
    app.exec();
    return 0;
}
