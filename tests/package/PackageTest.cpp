// The Debian package made by cpack from this build, unpacked into a fresh
// root and started from there by a user whose home folder is empty.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

// The key = value lines of the [Desktop Entry] group.
std::map<std::string, std::string> DesktopEntry(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const std::string::size_type eq = line.find('=');
        if (inEntry && eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Width and height from a PNG file's header; 0 x 0 when it is not a PNG.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path)
{
    const std::string bytes = ReadFile(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

TEST(DebianPackage, InstallsAndStartsAsADesktopProgram)
{
    TempDir work;
    ASSERT_EQ(0, chmod(work.Path().c_str(), 0755));
    const std::string top = work.Path() + "/";

    // Built from this tree's CPack settings into a folder of its own.
    int code = -1;
    TestProcess cpack;
    ASSERT_TRUE(cpack.Start({QUORVIX_CPACK, "--config", std::string(QUORVIX_BUILD_DIR) + "/CPackConfig.cmake",
                             "-G", "DEB", "-B", top + "out"},
                            QUORVIX_BUILD_DIR, top + "cpack.txt"));
    ASSERT_TRUE(cpack.Wait(300000, &code));
    ASSERT_EQ(0, code) << ReadFile(top + "cpack.txt");
    std::string deb;
    for (const auto& entry : fs::directory_iterator(top + "out"))
        if (entry.path().extension() == ".deb")
            deb = entry.path().string();
    ASSERT_FALSE(deb.empty()) << ReadFile(top + "cpack.txt");

    // dpkg-shlibdeps named the libraries' packages.
    const std::string depends = RunCommand({"dpkg-deb", "--field", deb, "Depends"}, &code);
    EXPECT_EQ(0, code);
    for (const char* package : {"libc6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libpipewire-0.3-0"})
        EXPECT_NE(std::string::npos, depends.find(package)) << depends;
    // What a Wayland session needs beyond the libraries, the toolkit's Chinese
    // texts, and the opener of the output folder.
    const std::string recommends = RunCommand({"dpkg-deb", "--field", deb, "Recommends"}, &code);
    for (const char* package : {"xdg-desktop-portal", "qt6-wayland", "qt6-translations-l10n", "xdg-utils"})
        EXPECT_NE(std::string::npos, recommends.find(package)) << recommends;
    EXPECT_EQ("quorvix\n", RunCommand({"dpkg-deb", "--field", deb, "Package"}));

    const std::string root = top + "root";
    RunCommand({"dpkg", "-x", deb, root}, &code);
    ASSERT_EQ(0, code);
    const std::string usr = root + "/usr/";
    struct stat st;
    ASSERT_EQ(0, stat((usr + "bin/Quorvix").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111);
    for (const char* data : {"share/quorvix/default.skin", "share/quorvix/shutter.wav"})
        EXPECT_EQ(ReadFile(std::string(QUORVIX_BUILD_DIR) + "/bin/" + fs::path(data).filename().string()),
                  ReadFile(usr + data))
            << data;
    for (uint32_t size : {48u, 128u, 256u}) {
        const std::string png = usr + "share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                "/apps/quorvix.png";
        EXPECT_EQ(std::make_pair(size, size), PngSize(png)) << png;
    }
    EXPECT_NE(std::string::npos, ReadFile(usr + "share/icons/hicolor/scalable/apps/quorvix.svg").find("<svg"));

    // The desktop entry is valid and names the installed program and icon.
    const std::string desktopFile = usr + "share/applications/quorvix.desktop";
    const std::string complaints = RunCommand({"desktop-file-validate", desktopFile}, &code);
    EXPECT_EQ(0, code) << complaints;
    EXPECT_EQ("", complaints);
    auto entry = DesktopEntry(ReadFile(desktopFile));
    EXPECT_EQ("Application", entry["Type"]);
    EXPECT_EQ("Quorvix", entry["Name"]);
    EXPECT_EQ("Quorvix 录像机", entry["Name[zh_CN]"]);
    EXPECT_FALSE(entry["Comment"].empty());
    EXPECT_EQ("Quorvix", entry["Exec"]); // on the search path as /usr/bin/Quorvix
    EXPECT_EQ("quorvix", entry["Icon"]);
    EXPECT_EQ("AudioVideo;Video;Recorder;", entry["Categories"]);

    // Started from the unpacked root, which its user may not write, with an
    // empty home folder and no XDG folders set.
    ReadOnlyFolders readOnly;
    ASSERT_TRUE(readOnly.Add(root, true));
    const std::string home = top + "home";
    const std::string runtime = top + "runtime";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
    ASSERT_TRUE(GiveToTestUser(home));
    ASSERT_TRUE(GiveToTestUser(runtime));
    const auto before = ListTree(root);
    std::vector<std::string> argv = AsTestUser();
    const std::vector<std::string> env = {"env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME",
                                          "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, usr + "bin/Quorvix"};
    argv.insert(argv.end(), env.begin(), env.end());
    TestProcess program;
    ASSERT_TRUE(program.Start(argv, home, top + "stdout.txt", top + "stderr.txt"));
    const std::string id = FindVisibleWindow("选择工作模式", program.Pid());
    ASSERT_FALSE(id.empty()) << ReadFile(top + "stderr.txt");
    // The window carries the program's icon, and its class names the desktop
    // entry, so that title bars, task switchers and docks show them as one.
    const std::string wmClass = RunCommand({"xprop", "-id", id, "WM_CLASS"});
    EXPECT_EQ("WM_CLASS(STRING) = \"Quorvix\", \"" + entry["StartupWMClass"] + "\"\n", wmClass);
    EXPECT_FALSE(entry["StartupWMClass"].empty());
    const std::string icon = RunCommand({"xprop", "-id", id, "_NET_WM_ICON"});
    for (const char* size : {"Icon (16 x 16)", "Icon (32 x 32)", "Icon (48 x 48)"})
        EXPECT_NE(std::string::npos, icon.find(size)) << size << "\n" << icon.substr(0, 200);
    ASSERT_EQ(0, DismissWithEscape(program, id)) << ReadFile(top + "stderr.txt");

    EXPECT_EQ(before, ListTree(root)); // nothing written into the installed tree
    for (const std::string& dir : {home + "/.config/quorvix", home + "/.local/state/quorvix"}) {
        ASSERT_EQ(0, stat(dir.c_str(), &st)) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(0700u, st.st_mode & 07777) << dir;
        EXPECT_EQ(TestUserId(), st.st_uid) << dir;
    }
    const std::string log = ReadFile(home + "/.local/state/quorvix/quorvix.log.txt");
    EXPECT_NE(std::string::npos, log.find(" [INF]  ------------ * program start * -----------\n")) << log;
    EXPECT_NE(std::string::npos,
              log.find("settings: " + home + "/.config/quorvix/default.cfg, data: " + usr + "share/quorvix/\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("style sheet: " + usr + "share/quorvix/default.skin\n")) << log;
    EXPECT_NE(std::string::npos, log.find("output folder: " + home + "/Videos/Quorvix/\n")) << log;
}

} // namespace
