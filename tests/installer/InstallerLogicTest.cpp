#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InstallerLogic.h"

namespace {
OsVersionFacts Facts(unsigned major, unsigned minor, unsigned platform, unsigned product,
                     unsigned arch = 0, int r2 = 0)
{
    OsVersionFacts f;
    f.known = true;
    f.major = major;
    f.minor = minor;
    f.platformId = platform;
    f.productType = product;
    f.processorArchitecture = arch;
    f.serverR2 = r2;
    return f;
}

struct DescriptionCase {
    OsVersionFacts facts;
    const char* description;
    const char* name;
};

std::vector<std::string> Commands(const std::vector<const CommandRow*>& rows)
{
    std::vector<std::string> out;
    for (const CommandRow* r : rows)
        out.push_back(std::string(r->subFolder) + r->tool + " " + r->arguments);
    return out;
}
} // namespace

TEST(InstallerLogic, DescriptionAndNameFromVersionFacts)
{
    const DescriptionCase cases[] = {
        {Facts(4, 0, 2, 1), "Microsoft Windows NT 4.0", "NA"},
        {Facts(4, 0, 1, 1), "Microsoft Windows 95", "NA"},
        {Facts(4, 0, 0, 1), "", "NA"},
        {Facts(4, 10, 1, 1), "Microsoft Windows 98", "NA"},
        {Facts(4, 90, 1, 1), "Microsoft Windows Me", "NA"},
        {Facts(5, 0, 2, 1), "Microsoft Windows 2000", "NA"},
        {Facts(5, 1, 2, 1), "Microsoft Windows XP", "WINXP"},
        {Facts(5, 2, 2, 1, 9), "Microsoft Windows XP Professional x64 Edition", "WINXP"},
        // A 32-bit workstation 5.2 is not XP x64; it falls through to the server names.
        {Facts(5, 2, 2, 1, 0), "Microsoft Windows Server 2003", "NA"},
        {Facts(5, 2, 2, 3, 9), "Microsoft Windows Server 2003", "NA"},
        {Facts(5, 2, 2, 3, 9, 1), "Microsoft Windows Server 2003 R2", "NA"},
        {Facts(6, 0, 2, 1), "Microsoft Windows Vista", "NA"},
        {Facts(6, 0, 2, 3), "Microsoft Windows Server 2008", "NA"},
        {Facts(6, 1, 2, 1, 9), "Microsoft Windows 7", "WIN7"},
        {Facts(6, 1, 2, 1, 0), "Microsoft Windows 7", "WIN7"},
        {Facts(6, 1, 2, 2, 9), "Microsoft Windows Server 2008 R2", "NA"},
        {Facts(6, 2, 2, 1, 9), "", "NA"},
        {Facts(10, 0, 2, 1, 9), "", "NA"},
        {OsVersionFacts(), "", "NA"},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.facts.major << "." << c.facts.minor << " platform "
                                        << c.facts.platformId << " product " << c.facts.productType);
        const std::string description = DescribeOs(c.facts);
        EXPECT_EQ(c.description, description);
        EXPECT_EQ(c.name, OsNameOf(description));
    }
    // The name looks for the words anywhere in the description.
    EXPECT_EQ("WIN8", OsNameOf("Microsoft Windows 8.1"));
    EXPECT_EQ("NA", OsNameOf("windows 7"));
}

TEST(InstallerLogic, BitsFollowTheSystemNotTheProcess)
{
    EXPECT_EQ("32", BitsOf(false, false));
    EXPECT_EQ("64", BitsOf(false, true)); // 32-bit process under WOW64
    EXPECT_EQ("64", BitsOf(true, false)); // 64-bit process
}

TEST(InstallerLogic, RowsForVerbSystemAndBits)
{
    const std::string install32 = "devcon_32.exe install win7_32\\zv2.inf zv_hook_display_driver2";
    const std::string install64 = "devcon_64.exe install win7_64\\zv2.inf zv_hook_display_driver2";
    const std::string remove32 = "devcon_32.exe remove zv_hook_display_driver2";
    const std::string remove64 = "devcon_64.exe remove zv_hook_display_driver2";
    struct Case {
        const char* verb;
        const char* system;
        const char* bits;
        std::vector<std::string> commands;
    } cases[] = {
        {"install", "WIN7", "32", {install32}},
        {"install", "WIN7", "64", {install64}},
        {"uninstall", "WIN7", "32", {remove32}},
        {"uninstall", "WIN7", "64", {remove64}},
        {"repair", "WIN7", "64", {}},
        {"", "WIN7", "64", {}},
        {"Install", "WIN7", "64", {}},
        {"install", "WINXP", "64", {}},
        {"install", "WIN8", "64", {}},
        {"install", "NA", "32", {}},
        {"uninstall", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.verb << " " << c.system << " " << c.bits);
        EXPECT_EQ(c.commands, Commands(MatchingRows(kCommandTable, c.verb, c.system, c.bits)));
    }
}

TEST(InstallerLogic, EmptyKeyMatchesAnythingAndEveryMatchingRowRuns)
{
    const CommandRow table[] = {
        {"install", "", "", "a\\", "one.exe", "x"},
        {"install", "WIN7", "", "", "two.exe", "y"},
        {"install", "WIN7", "32", "", "three.exe", "z"},
        {"", "", "", "", "", ""},
        {"install", "", "", "", "after_end.exe", ""},
    };
    EXPECT_EQ((std::vector<std::string>{"a\\one.exe x", "two.exe y"}),
              Commands(MatchingRows(table, "install", "WIN7", "64")));
    EXPECT_EQ((std::vector<std::string>{"a\\one.exe x"}),
              Commands(MatchingRows(table, "install", "NA", "32")));
}

TEST(InstallerLogic, CommandLineFitsIn255Characters)
{
    const std::string tool = "devcon_64.exe";
    const std::string args = "install win7_64\\zv2.inf zv_hook_display_driver2";
    std::string line;
    ASSERT_EQ(0, FormatCommandLine("C:\\app\\", tool, args, &line));
    EXPECT_EQ("\"C:\\app\\devcon_64.exe\" install win7_64\\zv2.inf zv_hook_display_driver2", line);

    // two quotes and a blank besides the directory, tool and arguments
    const std::string fits(255 - 3 - tool.size() - args.size(), 'd');
    ASSERT_EQ(0, FormatCommandLine(fits, tool, args, &line));
    EXPECT_EQ(255u, line.size());

    line = "unchanged";
    EXPECT_EQ(-1, FormatCommandLine(fits + "d", tool, args, &line));
    EXPECT_EQ(-1, FormatCommandLine(std::string(5000, 'd'), tool, args, &line));
    EXPECT_EQ("unchanged", line);
}

TEST(InstallerLogic, ArgumentsSplitAtBlanks)
{
    EXPECT_EQ((std::vector<std::string>{"install", "win7_64\\zv2.inf", "zv_hook_display_driver2"}),
              SplitArguments("install win7_64\\zv2.inf zv_hook_display_driver2"));
    EXPECT_EQ((std::vector<std::string>{"remove", "x"}), SplitArguments("  remove   x  "));
    EXPECT_TRUE(SplitArguments("").empty());
    EXPECT_TRUE(SplitArguments("   ").empty());
}
