// Stands in for the device console tool: appends one line to "calls.txt"
// beside itself with its own file name, its current directory and its
// command line, separated by tabs, and exits with 3.
#include <cstdio>
#include <string>
#include <windows.h>

int main()
{
    char module[1024];
    const DWORD n = GetModuleFileNameA(nullptr, module, sizeof(module));
    if (n == 0 || n >= sizeof(module))
        return 1;
    const std::string path(module, n);
    const std::string::size_type slash = path.rfind('\\');
    const std::string dir = path.substr(0, slash + 1);
    char cwd[1024];
    const DWORD c = GetCurrentDirectoryA(sizeof(cwd), cwd);
    if (c == 0 || c >= sizeof(cwd))
        return 1;
    // Long enough that a caller that does not wait finds no record.
    Sleep(300);
    FILE* f = fopen((dir + "calls.txt").c_str(), "ab");
    if (!f)
        return 1;
    fprintf(f, "%s\t%s\t%s\n", path.substr(slash + 1).c_str(), cwd, GetCommandLineA());
    fclose(f);
    return 3;
}
