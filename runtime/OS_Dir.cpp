#include "OS_Dir.h"

std::string OS_DirOfPath(const std::string& path, bool backslashes)
{
    std::string p = path;
    const char from = backslashes ? '/' : '\\';
    const char to = backslashes ? '\\' : '/';
    for (char& c : p)
        if (c == from)
            c = to;
    const std::string::size_type last = p.rfind(to);
    if (last == std::string::npos)
        return std::string();
    return p.substr(0, last + 1);
}
