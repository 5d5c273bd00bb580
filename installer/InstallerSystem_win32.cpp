#include "InstallerSystem.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

#include "InstallerLogic.h"

std::string GetOsDescription()
{
    OSVERSIONINFOEXA version;
    ZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    OsVersionFacts facts;
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version))) {
        SYSTEM_INFO info;
        ZeroMemory(&info, sizeof(info));
        GetSystemInfo(&info);
        facts.known = true;
        facts.major = version.dwMajorVersion;
        facts.minor = version.dwMinorVersion;
        facts.platformId = version.dwPlatformId;
        facts.productType = version.wProductType;
        facts.processorArchitecture = info.wProcessorArchitecture;
        facts.serverR2 = GetSystemMetrics(SM_SERVERR2);
    }
    return DescribeOs(facts);
}

bool IsWow64()
{
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleA("kernel32");
    if (!kernel)
        return false;
    const IsWow64ProcessFn isWow64Process = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    if (!isWow64Process)
        return false;
    BOOL wow64 = FALSE;
    return isWow64Process(GetCurrentProcess(), &wow64) && wow64 == TRUE;
}

int RunTool(const std::string& workDir, const std::string& tool, const std::string& arguments)
{
    std::string line;
    if (FormatCommandLine(workDir, tool, arguments, &line) != 0) {
        printf("CreateProcess failed (%d)\n", static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
        return -1;
    }
    char commandLine[kMaxCommandLine + 1];
    memcpy(commandLine, line.c_str(), line.size() + 1);

    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));
    fflush(stdout);
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        workDir.c_str(), &startup, &process)) {
        printf("CreateProcess failed (%d)\n", static_cast<int>(GetLastError()));
        return -1;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = static_cast<DWORD>(-1);
    const BOOL read = GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    return read ? static_cast<int>(exitCode) : -1;
}

std::string ConsoleText(const char* utf8)
{
    // The texts are written in UTF-8; the console shows its own code page
    // (GBK, 936, on the systems served), which is also what goes into a file
    // or pipe when there is no console.
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0)
        codePage = 936;
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (wideLength <= 0)
        return utf8;
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), wideLength);
    const int length = WideCharToMultiByte(codePage, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return utf8;
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
    text.resize(static_cast<size_t>(length) - 1); // without the terminating zero
    return text;
}
