#include <cstdio>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "AppPaths.h"
#include "TestProcess.h"

namespace {

struct Places {
    bool portable;
    std::string config;
    std::string state;
    std::string data;
    std::string video;
};

// Where the files go for each set of facts about the surroundings.
TEST(AppPathsResolve, PlacesFollowTheFacts)
{
    struct Case {
        const char* name;
        AppPathFacts facts;
        Places expected;
    } cases[] = {
        {"own writable folder",
         {"/opt/q/", true, false, "/home/u", "/x/conf", "/x/state", "/home/u/Videos"},
         {true, "/opt/q/", "/opt/q/", "/opt/q/", "/opt/q/video/"}},
        {"unwritable folder, data beside the program, XDG unset",
         {"/opt/q/", false, false, "/home/u", "", "", ""},
         {false, "/home/u/.config/quorvix/", "/home/u/.local/state/quorvix/", "/opt/q/",
          "/home/u/Videos/Quorvix/"}},
        {"installed under a prefix, writable (root, or a prefix in the home)",
         {"/usr/local/bin/", true, true, "/root", "", "", ""},
         {false, "/root/.config/quorvix/", "/root/.local/state/quorvix/", "/usr/local/share/quorvix/",
          "/root/Videos/Quorvix/"}},
        {"installed, XDG folders and a videos folder set",
         {"/usr/bin/", false, true, "/home/u", "/x/conf/", "/x/state", "/home/u/影片"},
         {false, "/x/conf/quorvix/", "/x/state/quorvix/", "/usr/share/quorvix/", "/home/u/影片/Quorvix/"}},
        {"relative XDG values are ignored; a videos answer of the home itself means none",
         {"/usr/bin/", false, true, "/home/u/", "conf", "./state", "/home/u"},
         {false, "/home/u/.config/quorvix/", "/home/u/.local/state/quorvix/", "/usr/share/quorvix/",
          "/home/u/Videos/Quorvix/"}},
        {"no home, but every folder given",
         {"/usr/bin/", false, true, "", "/c", "/s", "/v"},
         {false, "/c/quorvix/", "/s/quorvix/", "/usr/share/quorvix/", "/v/Quorvix/"}},
        {"a program folder without its separator",
         {"/opt/q", true, false, "", "", "", ""},
         {true, "/opt/q/", "/opt/q/", "/opt/q/", "/opt/q/video/"}},
    };
    for (const Case& c : cases) {
        AppPaths paths;
        ASSERT_EQ(0, paths.Resolve(c.facts)) << c.name;
        EXPECT_EQ(c.expected.portable, paths.Portable()) << c.name;
        EXPECT_EQ(c.expected.config, paths.ConfigDir()) << c.name;
        EXPECT_EQ(c.expected.state, paths.StateDir()) << c.name;
        EXPECT_EQ(c.expected.data, paths.DataDir()) << c.name;
        EXPECT_EQ(c.expected.video, paths.DefaultVideoFolder()) << c.name;
    }
}

TEST(AppPathsResolve, WithoutAHomeTheUsersFoldersCannotBeNamed)
{
    const AppPathFacts missing[] = {
        {"/usr/bin/", false, true, "", "", "", ""},
        {"/usr/bin/", false, true, "relative/home", "/c", "/s", ""},
        {"/opt/q/", false, false, "", "/c", "", "/v"},
    };
    for (const AppPathFacts& facts : missing) {
        AppPaths paths;
        ASSERT_EQ(0, paths.Resolve({"/opt/q/", true, false, "", "", "", ""}));
        EXPECT_EQ(-1, paths.Resolve(facts)) << facts.home << " " << facts.configHome;
        EXPECT_TRUE(paths.Portable()); // the places stay as they were
        EXPECT_EQ("/opt/q/", paths.ConfigDir());
        EXPECT_EQ("/opt/q/video/", paths.DefaultVideoFolder());
    }
}

// The file names of the process follow its places; before start-up places
// them they are relative to the current directory.
TEST(AppPathsResolve, FileNamesFollowTheProcessPlaces)
{
    EXPECT_EQ("shutter.wav", DataFilePath("shutter.wav"));
    EXPECT_EQ("default.cfg", ConfigFilePath());
    EXPECT_EQ("quorvix.log.txt", LogFilePath());
    const AppPaths before = g_appPaths;
    ASSERT_EQ(0, g_appPaths.Resolve({"/usr/bin/", false, true, "/home/u", "", "", ""}));
    EXPECT_EQ("/usr/share/quorvix/shutter.wav", DataFilePath("shutter.wav"));
    EXPECT_EQ("/usr/share/quorvix/default.skin", DataFilePath("default.skin"));
    EXPECT_EQ("/home/u/.config/quorvix/default.cfg", ConfigFilePath());
    EXPECT_EQ("/home/u/.local/state/quorvix/quorvix.log.txt", LogFilePath());
    EXPECT_EQ("/home/u/.local/state/quorvix/quorvix.log.1.txt", PreviousLogFilePath());
    g_appPaths = before;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(AppPathsFolders, MissingFoldersAreCreatedPrivate)
{
    TempDir tmp;
    const std::string home = tmp.Path() + "/home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    AppPaths paths;
    ASSERT_EQ(0, paths.Resolve({"/usr/bin/", false, true, home, "", tmp.Path() + "/state/deep", ""}));
    std::string dir, reason;
    ASSERT_EQ(0, paths.CreateFolders(dir, reason)) << dir << ": " << reason;
    for (const std::string& created : {home + "/.config", home + "/.config/quorvix", tmp.Path() + "/state",
                                       tmp.Path() + "/state/deep", tmp.Path() + "/state/deep/quorvix"}) {
        EXPECT_TRUE(S_ISDIR(ModeOf(created))) << created;
        EXPECT_EQ(0700u, ModeOf(created) & 07777) << created;
    }
    EXPECT_EQ(0755u, ModeOf(home) & 07777); // an existing folder keeps its mode
    EXPECT_EQ(0, paths.CreateFolders(dir, reason)); // all there already

    // A file where a folder belongs.
    ASSERT_TRUE(WriteFile(tmp.Path() + "/blocked", "x"));
    ASSERT_EQ(0, paths.Resolve({"/usr/bin/", false, true, home, "", tmp.Path() + "/blocked/state", ""}));
    EXPECT_EQ(-1, paths.CreateFolders(dir, reason));
    EXPECT_EQ(tmp.Path() + "/blocked/state/quorvix/", dir);
    EXPECT_EQ("Not a directory", reason);

    // A program in its own folder creates none.
    ASSERT_EQ(0, paths.Resolve({tmp.Path() + "/absent/", true, false, home, "", "", ""}));
    EXPECT_EQ(0, paths.CreateFolders(dir, reason));
    EXPECT_EQ(0u, ModeOf(tmp.Path() + "/absent"));
}

// The settings and log folders, and the folders above them the program
// makes, are the user's alone whatever the umask, also one that takes the
// user's own bits away (which would leave folders the log cannot go into).
TEST(AppPathsFolders, CreatedFoldersAreTheUsersAloneWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(0277)}) {
        char trace[16];
        snprintf(trace, sizeof(trace), "umask %04o", unsigned(mask));
        SCOPED_TRACE(trace);
        TempDir tmp;
        const std::string home = tmp.Path() + "/home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        AppPaths paths;
        ASSERT_EQ(0, paths.Resolve({"/usr/bin/", false, true, home, "", "", ""}));
        std::string dir, reason;
        const mode_t old = umask(mask);
        const int made = paths.CreateFolders(dir, reason);
        umask(old);
        ASSERT_EQ(0, made) << dir << ": " << reason;
        for (const std::string& created : {home + "/.config", home + "/.config/quorvix", home + "/.local",
                                           home + "/.local/state", home + "/.local/state/quorvix"}) {
            EXPECT_EQ(S_IFDIR | 0700u, ModeOf(created)) << created;
        }
        EXPECT_EQ(0755u, ModeOf(home) & 07777);
    }
}

} // namespace
