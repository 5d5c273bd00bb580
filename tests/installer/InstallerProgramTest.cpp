#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifndef QUORVIX_INSTALLER
#error "QUORVIX_INSTALLER must name the installer program"
#endif

// The installer as built for Linux, copied into a folder of its own with tools
// that would record any start.
TEST(InstallerProgram, PrintsFourLinesRunsNothingAndExitsZeroForEveryVerb)
{
    char tmpl[] = "/tmp/quorvix_installer_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    const std::string app = root + "/app/";
    ASSERT_EQ(0, mkdir(app.c_str(), 0700));
    ASSERT_EQ(0, std::system(("cp '" QUORVIX_INSTALLER "' '" + app + "installer'").c_str()));
    for (const char* tool : {"devcon_32.exe", "devcon_64.exe"}) {
        std::ofstream out(app + tool);
        out << "#!/bin/sh\necho \"$0 $*\" >> \"" << root << "/started.txt\"\n";
        out.close();
        ASSERT_EQ(0, chmod((app + tool).c_str(), 0700));
    }

    const std::string expected = std::string("os: .\n") + (sizeof(void*) == 8 ? "64" : "32") +
                                 "  位操作系统\n"
                                 "安装视频驱动,可能需要几分钟,请勿关闭...\n"
                                 "安装完成...\n";
    for (const char* verb : {"", "install", "uninstall", "repair"}) {
        SCOPED_TRACE(verb);
        // Started from another directory.
        const std::string command = "cd / && '" + app + "installer' " + verb;
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string output;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            output.append(buf, n);
        const int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ(expected, output);
    }
    EXPECT_NE(0, access((root + "/started.txt").c_str(), F_OK));
    std::system(("rm -rf '" + root + "'").c_str());
}
