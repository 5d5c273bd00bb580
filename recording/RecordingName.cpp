#include "RecordingName.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "OS_Log.h"

std::string MakeRecordingFileName(const std::string& folder, const char* tag)
{
    if (!folder.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (ec)
                LogError(&g_log, "recording: cannot create the folder %s: %s\n", folder.c_str(), ec.message().c_str());
        }
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d-%s.avi", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag);
    if (folder.empty())
        return name;
    return (std::filesystem::path(folder) / name).string();
}

std::string NumberedRecordingName(const std::string& name, int number)
{
    if (number <= 1)
        return name;
    const std::filesystem::path path(name);
    std::filesystem::path numbered = path;
    numbered.replace_filename(path.stem().string() + "-" + std::to_string(number) + path.extension().string());
    return numbered.string();
}
