#include "OS_Dir.h"

#include <climits>
#include <unistd.h>

namespace {
std::string ExecutableDir()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(path)))
        return std::string(); // unreadable or cut: no directory
    const std::string file(path, static_cast<size_t>(n));
    // "\" is an ordinary file-name character here; only "/" separates.
    const std::string::size_type last = file.rfind('/');
    return last == std::string::npos ? std::string() : file.substr(0, last + 1);
}
} // namespace

const std::string& OS_GetModuleDir(bool /*backslashes*/)
{
    static std::string dir;
    if (dir.empty())
        dir = ExecutableDir();
    return dir;
}

int OS_SetCurrentDir(const std::string& dir)
{
    return chdir(dir.c_str()) == 0 ? 0 : -1;
}
