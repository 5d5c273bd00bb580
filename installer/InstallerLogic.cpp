#include "InstallerLogic.h"

#include <utility>

const CommandRow kCommandTable[] = {
    {"install", "WIN7", "32", "", "devcon_32.exe", "install win7_32\\zv2.inf zv_hook_display_driver2"},
    {"install", "WIN7", "64", "", "devcon_64.exe", "install win7_64\\zv2.inf zv_hook_display_driver2"},
    {"uninstall", "WIN7", "32", "", "devcon_32.exe", "remove zv_hook_display_driver2"},
    {"uninstall", "WIN7", "64", "", "devcon_64.exe", "remove zv_hook_display_driver2"},
    {"", "", "", "", "", ""},
};

namespace {
constexpr unsigned kPlatformWin9x = 1;
constexpr unsigned kPlatformNt = 2;
constexpr unsigned kWorkstation = 1;
constexpr unsigned kArchitectureAmd64 = 9;

bool KeyMatches(const char* key, const std::string& value)
{
    return key[0] == '\0' || value == key;
}
} // namespace

std::string DescribeOs(const OsVersionFacts& f)
{
    if (!f.known)
        return std::string();
    const bool workstation = f.productType == kWorkstation;
    if (f.major == 4 && f.minor == 0) {
        if (f.platformId == kPlatformNt)
            return "Microsoft Windows NT 4.0";
        if (f.platformId == kPlatformWin9x)
            return "Microsoft Windows 95";
        return std::string();
    }
    if (f.major == 4 && f.minor == 10)
        return "Microsoft Windows 98";
    if (f.major == 4 && f.minor == 90)
        return "Microsoft Windows Me";
    if (f.major == 5 && f.minor == 0)
        return "Microsoft Windows 2000";
    if (f.major == 5 && f.minor == 1)
        return "Microsoft Windows XP";
    if (f.major == 5 && f.minor == 2) {
        if (workstation && f.processorArchitecture == kArchitectureAmd64)
            return "Microsoft Windows XP Professional x64 Edition";
        return f.serverR2 == 0 ? "Microsoft Windows Server 2003" : "Microsoft Windows Server 2003 R2";
    }
    if (f.major == 6 && f.minor == 0)
        return workstation ? "Microsoft Windows Vista" : "Microsoft Windows Server 2008";
    if (f.major == 6 && f.minor == 1)
        return workstation ? "Microsoft Windows 7" : "Microsoft Windows Server 2008 R2";
    return std::string();
}

std::string OsNameOf(const std::string& description)
{
    if (description.find("Windows 7") != std::string::npos)
        return "WIN7";
    if (description.find("Windows 8") != std::string::npos)
        return "WIN8";
    if (description.find("Windows XP") != std::string::npos)
        return "WINXP";
    return "NA";
}

std::string BitsOf(bool process64, bool wow64)
{
    return process64 || wow64 ? "64" : "32";
}

std::vector<const CommandRow*> MatchingRows(const CommandRow* table, const std::string& verb,
                                            const std::string& system, const std::string& bits)
{
    std::vector<const CommandRow*> rows;
    for (const CommandRow* row = table; row->verb[0] != '\0'; ++row) {
        if (KeyMatches(row->verb, verb) && KeyMatches(row->system, system) &&
            KeyMatches(row->bits, bits))
            rows.push_back(row);
    }
    return rows;
}

int FormatCommandLine(const std::string& workDir, const std::string& tool,
                      const std::string& arguments, std::string* line)
{
    std::string text = "\"" + workDir + tool + "\" " + arguments;
    if (text.size() > kMaxCommandLine)
        return -1;
    *line = std::move(text);
    return 0;
}

std::vector<std::string> SplitArguments(const std::string& arguments)
{
    std::vector<std::string> words;
    std::string::size_type pos = 0;
    while (pos < arguments.size()) {
        const std::string::size_type start = arguments.find_first_not_of(' ', pos);
        if (start == std::string::npos)
            break;
        std::string::size_type end = arguments.find(' ', start);
        if (end == std::string::npos)
            end = arguments.size();
        words.push_back(arguments.substr(start, end - start));
        pos = end;
    }
    return words;
}
