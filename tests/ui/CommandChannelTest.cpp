// The folder that holds the command socket where the user has no runtime
// folder: below a folder all users share (/tmp), so it is refused unless it
// is the user's alone.

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CommandChannel.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

TEST(CommandChannelFolder, OnlyAFolderOfTheUsersAloneIsUsed)
{
    enum Setup { kMissing, kOwn0700, kOwn0755, kOwn0710, kLink, kFile, kOtherUser };
    struct Case {
        const char* name;
        Setup setup;
        bool create;
        const char* reason; // "" when the folder is used
    } cases[] = {
        {"missing, looked for", kMissing, false, "no folder @: No such file or directory"},
        {"missing, made", kMissing, true, ""},
        {"the user's, mode 0700", kOwn0700, false, ""},
        {"the user's, readable by all", kOwn0755, true, "the folder @ is open to other users (mode 0755)"},
        {"the user's, open to the group", kOwn0710, true, "the folder @ is open to other users (mode 0710)"},
        {"a link to a folder of the user's", kLink, true, "@ is not a folder"},
        {"a plain file", kFile, true, "@ is not a folder"},
        {"another user's, mode 0700", kOtherUser, true, "the folder @ belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup == kOtherUser && geteuid() != 0) {
            continue; // only root can give a folder away
        }
        TempDir base;
        const std::string dir = base.Path() + "/quorvix-" + std::to_string(getuid());
        switch (c.setup) {
        case kMissing: break;
        case kOwn0700: ASSERT_EQ(0, mkdir(dir.c_str(), 0700)); break;
        case kOwn0755: ASSERT_EQ(0, mkdir(dir.c_str(), 0700)); ASSERT_EQ(0, chmod(dir.c_str(), 0755)); break;
        case kOwn0710: ASSERT_EQ(0, mkdir(dir.c_str(), 0700)); ASSERT_EQ(0, chmod(dir.c_str(), 0710)); break;
        case kLink:
            ASSERT_EQ(0, mkdir((base.Path() + "/real").c_str(), 0700));
            fs::create_directory_symlink(base.Path() + "/real", dir);
            break;
        case kFile: ASSERT_TRUE(WriteFile(dir, "")); break;
        case kOtherUser:
            ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
            ASSERT_TRUE(GiveToTestUser(dir));
            break;
        }
        std::string folder;
        std::string reason;
        const int result = CommandChannel::PrivateFolder(base.Path(), c.create, folder, reason);
        std::string expected = c.reason;
        if (const size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, dir);
        if (expected.empty()) {
            EXPECT_EQ(0, result) << reason;
            EXPECT_EQ(dir + "/", folder);
            struct stat st;
            ASSERT_EQ(0, lstat(dir.c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(0700u, st.st_mode & 07777);
            EXPECT_EQ(getuid(), st.st_uid);
        } else {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(expected, reason);
            EXPECT_EQ("", folder);
        }
    }
}

} // namespace
