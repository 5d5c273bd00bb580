#include <cstdio>
#include <string>

#include "InstallerLogic.h"
#include "InstallerSystem.h"
#include "OS_Dir.h"

int main(int argc, char** argv)
{
    const std::string dir = OS_GetModuleDir(true);
    OS_SetCurrentDir(dir);

    const std::string verb = argc > 1 ? argv[1] : "install";
    const std::string system = GetOsName();
    const std::string bits = GetBits();

    printf("%s%s", bits.c_str(), ConsoleText("  位操作系统\n").c_str());
    printf("%s", ConsoleText("安装视频驱动,可能需要几分钟,请勿关闭...\n").c_str());
    fflush(stdout);

    for (const CommandRow* row : MatchingRows(kCommandTable, verb, system, bits))
        RunTool(dir + row->subFolder, row->tool, row->arguments);

    printf("%s", ConsoleText("安装完成...\n").c_str());
    return 0;
}
