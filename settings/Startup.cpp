#include "Startup.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <langinfo.h>
#include <memory>

#include <QtGlobal>

#include "AppPaths.h"
#include "ConfigFile.h"
#include "OS_Log.h"
#include "StringConv.h"

std::string g_videoFolder;

void UseUtf8Locale()
{
    setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset || (strcmp(codeset, "UTF-8") != 0 && strcmp(codeset, "utf8") != 0))
        setlocale(LC_CTYPE, "C.UTF-8");
}

int LogToDebugOutput(int /*level*/, const char* text)
{
    qDebug("%s", text);
    return 0;
}

int LoadConfig()
{
    ConfigFile config;
    if (!config.Open(ConfigFilePath(), 8192)) {
        config.Close();
        return -1;
    }
    config.GetString("video.folder", g_videoFolder);
    config.Close();
    return 0;
}

int SaveVideoFolder(const std::string& folder, std::string& reason)
{
    static const char* const kKey = "video.folder";
    const std::string path = ConfigFilePath();
    ConfigFile config;
    if (!config.Open(path, 8192)) {
        const int error = errno;
        // Only a file that is not there may be started afresh; one that
        // exists but cannot be read would lose its other lines.
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        if (status.type() != std::filesystem::file_type::not_found) {
            config.Close();
            reason = strerror(error);
            LogError(&g_log, "cannot read %s: %s\n", path.c_str(), reason.c_str());
            return -1;
        }
    }
    config.SetString(kKey, folder);
    std::string stored;
    if (!config.GetString(kKey, stored) || stored != folder) {
        config.Close(); // nothing was changed, nothing is written
        reason = "the folder name does not fit into the settings file";
        LogError(&g_log, "%s not saved to %s: %s\n", folder.c_str(), path.c_str(), reason.c_str());
        return -1;
    }
    errno = 0;
    if (!config.Save()) {
        const int error = errno;
        reason = error ? strerror(error) : "write error";
        LogError(&g_log, "cannot write %s: %s\n", path.c_str(), reason.c_str());
        return -1; // the destructor's second attempt fails the same way
    }
    config.Close();
    return 0;
}

QString LoadStyleSheet()
{
    FILE* f = fopen(DataFilePath("default.skin").c_str(), "rb");
    if (!f)
        return QString();
    QString sheet;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size > 0 && fseek(f, 0, SEEK_SET) == 0) {
        std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
        if (text) {
            const size_t n = fread(text.get(), 1, static_cast<size_t>(size), f);
            if (n > 0)
                sheet = ToQString(std::string(text.get(), n));
        }
    }
    fclose(f);
    return sheet;
}
