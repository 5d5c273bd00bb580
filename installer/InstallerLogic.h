#pragma once

#include <string>
#include <vector>

// One row of the command table. An empty key field (verb, system, bits) matches
// anything; the table ends with a row whose fields are all empty.
struct CommandRow {
    const char* verb;
    const char* system;
    const char* bits;
    const char* subFolder;
    const char* tool;
    const char* arguments;
};

extern const CommandRow kCommandTable[];

// What the system tells about its version; `known` is false when it tells nothing.
struct OsVersionFacts {
    bool known = false;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned platformId = 0;            // 1 Windows 9x, 2 Windows NT
    unsigned productType = 0;           // 1 workstation, otherwise a server
    unsigned processorArchitecture = 0; // 9 x64
    int serverR2 = 0;                   // non-zero on Windows Server 2003 R2
};

// The marketing name of the system, "" when the version is not in the table.
std::string DescribeOs(const OsVersionFacts& facts);
// "WIN7", "WIN8", "WINXP" or "NA" for a description.
std::string OsNameOf(const std::string& description);
// "64" when the system is 64-bit: a 64-bit process, or a 32-bit one under WOW64.
std::string BitsOf(bool process64, bool wow64);
// The table rows that apply to the verb, system and bits, in table order.
std::vector<const CommandRow*> MatchingRows(const CommandRow* table, const std::string& verb,
                                            const std::string& system, const std::string& bits);

static constexpr size_t kMaxCommandLine = 255;
// `"<workDir><tool>" <arguments>` into *line. -1 (line untouched) when it would
// not fit into kMaxCommandLine characters.
int FormatCommandLine(const std::string& workDir, const std::string& tool,
                      const std::string& arguments, std::string* line);
// The words of `arguments`, split at blanks; runs of blanks separate once.
std::vector<std::string> SplitArguments(const std::string& arguments);
