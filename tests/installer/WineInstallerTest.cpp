// The Windows build of the installer under Wine, with fake device console
// tools beside it that record how they were started.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iconv.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#ifndef QUORVIX_WINE_WORK
#error "QUORVIX_WINE_WORK and QUORVIX_WINE must be defined"
#endif

namespace fs = std::filesystem;

namespace {
const std::string kWork = QUORVIX_WINE_WORK;
const std::string kWine = QUORVIX_WINE;
const std::string kBin = kWork + "/build/bin/";

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string WineEnv()
{
    return "env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=" + Quote(kWork + "/prefix") +
           " WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ";
}

struct Result {
    int exitCode = -1;
    std::string output;
};

Result Shell(const std::string& command)
{
    Result r;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.output.append(buf, n);
    const int status = pclose(p);
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    return r;
}

void SetWindowsVersion(const char* version)
{
    const Result r = Shell(WineEnv() + Quote(kWine) + " winecfg -v " + version + " </dev/null 2>&1");
    ASSERT_EQ(0, r.exitCode) << r.output;
}

std::string Gbk(const std::string& utf8)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string();
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = out.data();
    size_t outLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1))
        return std::string();
    out.resize(out.size() - outLeft);
    return out;
}

// "Z:\path\to\dir\" for a Linux folder ending with "/".
std::string WinPath(const std::string& dir)
{
    std::string p = "Z:" + dir;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

struct Call {
    std::string tool;
    std::string cwd;
    std::string commandLine;
};

class WineInstaller : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kBin + "installer.exe")) << "the Windows build is missing";
        ASSERT_TRUE(fs::exists(kWork + "/prefix/system.reg")) << "the Wine prefix is missing";
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        m_root = kWork + "/run/" + name + "/";
        fs::remove_all(m_root);
        fs::create_directories(m_root + "elsewhere");
        MakeApp(m_root + "app/");
    }

    void MakeApp(const std::string& app, bool withTools = true)
    {
        fs::create_directories(app);
        m_app = app;
        fs::copy_file(kBin + "installer.exe", app + "installer.exe");
        if (withTools) {
            fs::copy_file(kBin + "devcon_32.exe", app + "devcon_32.exe");
            fs::copy_file(kBin + "devcon_64.exe", app + "devcon_64.exe");
        }
    }

    // Started from another folder, as a user would.
    Result RunInstaller(const std::string& args)
    {
        return Shell("cd " + Quote(m_root + "elsewhere") + " && " + WineEnv() + Quote(kWine) + " " +
                     Quote(m_app + "installer.exe") + " " + args + " 2>/dev/null");
    }

    std::vector<Call> Calls() const
    {
        std::vector<Call> calls;
        std::ifstream in(m_app + "calls.txt");
        std::string line;
        while (std::getline(in, line)) {
            Call c;
            std::istringstream fields(line);
            std::getline(fields, c.tool, '\t');
            std::getline(fields, c.cwd, '\t');
            std::getline(fields, c.commandLine);
            calls.push_back(c);
        }
        return calls;
    }

    // The four lines (and any between the second and the last) as a Windows
    // console program writes them: GBK, lines ending with CR LF.
    std::string Expected(const std::string& description, const std::string& between = "") const
    {
        const std::string text = "os: " + description + ".\n" + Gbk("64  位操作系统\n") +
                                 Gbk("安装视频驱动,可能需要几分钟,请勿关闭...\n") + between +
                                 Gbk("安装完成...\n");
        std::string crlf;
        for (char c : text)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
    }

    void ExpectOneCall(const char* tool, const std::string& arguments) const
    {
        const std::vector<Call> calls = Calls();
        ASSERT_EQ(1u, calls.size());
        const std::string dir = WinPath(m_app);
        EXPECT_EQ(tool, calls[0].tool);
        EXPECT_EQ(dir.substr(0, dir.size() - 1), calls[0].cwd); // no trailing backslash
        EXPECT_EQ("\"" + dir + tool + "\" " + arguments, calls[0].commandLine);
    }

    std::string m_root;
    std::string m_app;
};
} // namespace

TEST_F(WineInstaller, Windows7InstallAndUninstallRunThe64BitTool)
{
    SetWindowsVersion("win7");
    Result r = RunInstaller("");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(Expected("Microsoft Windows 7"), r.output);
    ExpectOneCall("devcon_64.exe", "install win7_64\\zv2.inf zv_hook_display_driver2");

    fs::remove(m_app + "calls.txt");
    r = RunInstaller("uninstall");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(Expected("Microsoft Windows 7"), r.output);
    ExpectOneCall("devcon_64.exe", "remove zv_hook_display_driver2");

    fs::remove(m_app + "calls.txt");
    r = RunInstaller("repair");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(Expected("Microsoft Windows 7"), r.output);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(WineInstaller, OtherWindowsVersionsRunNothing)
{
    SetWindowsVersion("winxp64");
    Result r = RunInstaller("install");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(Expected("Microsoft Windows XP Professional x64 Edition"), r.output);
    EXPECT_TRUE(Calls().empty());

    SetWindowsVersion("win10"); // reported as 6.2
    r = RunInstaller("install");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(Expected(""), r.output);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(WineInstaller, MissingToolIsReportedAndTheRunEndsNormally)
{
    SetWindowsVersion("win7");
    fs::remove_all(m_app);
    MakeApp(m_app, false);
    const Result r = RunInstaller("uninstall");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(Expected("Microsoft Windows 7", "CreateProcess failed (2)\n"), r.output);
}

TEST_F(WineInstaller, CommandLineOf255FitsAndLongerIsRefused)
{
    SetWindowsVersion("win7");
    const std::string args = "install win7_64\\zv2.inf zv_hook_display_driver2";
    // two quotes and a blank besides the folder, tool and arguments
    const size_t room = 255 - 3 - std::string("devcon_64.exe").size() - args.size();
    const std::string base = WinPath(m_root);
    ASSERT_LT(base.size() + 2, room) << "build folder too deep for this test";

    // A folder name that makes the Windows path of the program folder exactly `room` long.
    MakeApp(m_root + std::string(room - base.size() - 1, 'f') + "/");
    ASSERT_EQ(room, WinPath(m_app).size());
    Result r = RunInstaller("");
    EXPECT_EQ(Expected("Microsoft Windows 7"), r.output);
    ExpectOneCall("devcon_64.exe", args);

    MakeApp(m_root + std::string(room - base.size(), 'g') + "/");
    ASSERT_EQ(room + 1, WinPath(m_app).size());
    r = RunInstaller("");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(Expected("Microsoft Windows 7", "CreateProcess failed (206)\n"), r.output);
    EXPECT_TRUE(Calls().empty());
}
