#include "OS_Dir.h"

#include <windows.h>

const std::string& OS_GetModuleDir(bool backslashes)
{
    static std::string dir;
    if (dir.empty()) {
        char path[512];
        const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
        // A path cut at the end of the buffer has no reliable directory.
        if (n > 0 && n < sizeof(path))
            dir = OS_DirOfPath(std::string(path, n), backslashes);
    }
    return dir;
}

int OS_SetCurrentDir(const std::string& dir)
{
    return SetCurrentDirectoryA(dir.c_str()) ? 0 : -1;
}
