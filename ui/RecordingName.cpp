#include "RecordingName.h"

#include <cstdio>
#include <ctime>

#include <QDir>

#include "Startup.h"
#include "StringConv.h"

std::string MakeRecordingFileName(const char* tag)
{
    const QString folder = ToQString(g_videoFolder);
    if (!folder.isEmpty() && !QDir(folder).exists())
        QDir().mkpath(folder);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return g_videoFolder + stamp + "-" + tag + ".avi";
}
