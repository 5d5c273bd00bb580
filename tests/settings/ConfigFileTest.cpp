#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ConfigFile.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

class ConfigFileTest : public ::testing::Test {
protected:
    std::string PathOf(const char* name) const { return m_dir.Path() + "/" + name; }
    // The names in the test's folder: a save leaves nothing else behind.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir.Path()))
            names.insert(entry.path().filename().string());
        return names;
    }
    TempDir m_dir;
};

// Reading: what a lookup of "video.folder" gives for a file's text.
TEST_F(ConfigFileTest, LookupRules)
{
    struct Case {
        const char* text;
        bool found;
        const char* value;
    } cases[] = {
        {"video.folder=/data/clips/", true, "/data/clips/"},          // no final line break
        {"video.folder = /data/clips/   \n", true, "/data/clips/"},   // blanks around "=" and behind
        {"video.folder \t=/t/\n", true, "/t/"},
        {"video.folder=\t/a b/\r\n", true, "/a b/"},                  // CR LF, tab, inner blank kept
        {"  video.folder=/x/\n", false, ""},                          // leading blanks hide the key
        {"xvideo.folder=1\nvideo.folder=/real/\n", true, "/real/"},   // mid-line occurrence skipped
        // The whole key counts: a longer key that begins with it is another key.
        {"video.folderX=1\nvideo.folder=/y/\n", true, "/y/"},
        {"video.folders_old=/old/\nvideo.folder=/new/\n", true, "/new/"},
        {"video.folder.extra=1\n", false, ""},
        {"video.folder x=1\n", false, ""},
        {"video.folder=/first/\nvideo.folder=/second/\n", true, "/first/"},
        {"video.folder\nother=2\n", true, ""},                        // no "=": empty value
        {"video.folder \r\nother=2\n", true, ""},
        {"video.folder=   \n", true, ""},
        {"video.folder==x=\n", true, "=x="},                          // the first "=" ends the key
        {"a=1\nb=2\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(PathOf("t.cfg"), c.text));
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("t.cfg"))) << c.text;
        std::string value = "untouched";
        EXPECT_EQ(c.found, cfg.GetString("video.folder", value)) << c.text;
        EXPECT_EQ(c.found ? std::string(c.value) : std::string("untouched"), value) << c.text;
        EXPECT_EQ(c.found ? std::string(c.value) : std::string("dflt"), cfg.GetString("video.folder", "dflt"));
    }
}

TEST_F(ConfigFileTest, IntegerAccessors)
{
    ASSERT_TRUE(WriteFile(PathOf("t.cfg"), "a=12abc\nb=abc\nc= -7 \n"));
    ConfigFile cfg;
    ASSERT_TRUE(cfg.Open(PathOf("t.cfg")));
    int v = 99;
    EXPECT_TRUE(cfg.GetInt("a", v));
    EXPECT_EQ(12, v);
    EXPECT_TRUE(cfg.GetInt("b", v));
    EXPECT_EQ(0, v);
    EXPECT_FALSE(cfg.GetInt("zz", v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(12, cfg.GetInt("a", 5));
    EXPECT_EQ(5, cfg.GetInt("b", 5)); // no number: the default
    EXPECT_EQ(-7, cfg.GetInt("c", 5));
    EXPECT_EQ(5, cfg.GetInt("zz", 5));
    EXPECT_TRUE(cfg.SetInt("n", -42));
    EXPECT_EQ(-42, cfg.GetInt("n", 0));
}

// Editing: the file's text before, one SetString of "video.folder", the text after Close.
TEST_F(ConfigFileTest, EditsRewriteTheFile)
{
    struct Case {
        const char* before;
        const char* value;
        const char* after;
    } cases[] = {
        {"video.folder=/a/", "/b/", "video.folder=/b/\n"},
        {"x=1\nvideo.folder=/a/\ny=2\nz=3\n", "/a/much/longer/path/", "x=1\nvideo.folder=/a/much/longer/path/\ny=2\nz=3\n"},
        {"x=1\nvideo.folder=/a/long/path/\ny=2\n", "/s/", "x=1\nvideo.folder=/s/\ny=2\n"},
        {"  video.folder=/hidden/\n", "/new/", "  video.folder=/hidden/\nvideo.folder=/new/\n"},
        {"", "/new/", "\nvideo.folder=/new/\n"},
        {"video.folder\nk=v\n", "/v/", "video.folder=/v/\nk=v\n"},
        // A longer key that begins with this one is left alone, before and after the real line.
        {"video.folders_old=/o/\nvideo.folder=/a/\nvideo.folderX=1\n", "/b/",
         "video.folders_old=/o/\nvideo.folder=/b/\nvideo.folderX=1\n"},
        {"video.folder_old=/o/\n", "/n/", "video.folder_old=/o/\nvideo.folder=/n/\n"},
        // CR LF files keep their line breaks, on the edited line and on an added one.
        {"# c\r\nvideo.folder=/a/\r\ny=2\r\n", "/bb/", "# c\r\nvideo.folder=/bb/\r\ny=2\r\n"},
        {"x=1\r\ny=2\r\n", "/n/", "x=1\r\ny=2\r\nvideo.folder=/n/\r\n"},
        {"x=1\r\nvideo.folder=/a/\r", "/b/", "x=1\r\nvideo.folder=/b/\r\n"},
        {"x=1\r\nvideo.folder=/a/\ny=2\r\n", "/b/", "x=1\r\nvideo.folder=/b/\ny=2\r\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(PathOf("t.cfg"), c.before));
        {
            ConfigFile cfg;
            ASSERT_TRUE(cfg.Open(PathOf("t.cfg")));
            EXPECT_TRUE(cfg.SetString("video.folder", c.value));
            EXPECT_EQ(c.value, cfg.GetString("video.folder", ""));
        } // the destructor closes and saves
        EXPECT_EQ(c.after, ReadFile(PathOf("t.cfg"))) << c.before;
    }

    // Several edits, one save.
    ASSERT_TRUE(WriteFile(PathOf("t.cfg"), "# 设置\r\nvideo.folder=/a/\r\n"));
    ConfigFile cfg;
    ASSERT_TRUE(cfg.Open(PathOf("t.cfg")));
    EXPECT_TRUE(cfg.SetString("video.folder", "/b/"));
    EXPECT_TRUE(cfg.SetInt("video.fps", 25));
    EXPECT_TRUE(cfg.SetString("capture.mode", "x11"));
    EXPECT_TRUE(cfg.SetInt("video.fps", 30));
    EXPECT_TRUE(cfg.Save());
    EXPECT_EQ("# 设置\r\nvideo.folder=/b/\r\nvideo.fps=30\r\ncapture.mode=x11\r\n", ReadFile(PathOf("t.cfg")));
}

TEST_F(ConfigFileTest, MissingFileIsCreatedOnlyAfterAnEdit)
{
    ConfigFile cfg;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cfg.Open(PathOf("new.cfg")));
    EXPECT_EQ("error in opening file!\n", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(cfg.Editable());
    cfg.Close();
    struct stat st;
    EXPECT_NE(0, stat(PathOf("new.cfg").c_str(), &st));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(cfg.Open(PathOf("new.cfg")));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cfg.SetString("video.folder", "/v/"));
    cfg.Close();
    EXPECT_EQ("video.folder=/v/\n", ReadFile(PathOf("new.cfg")));

    // Edits dropped by Discard are never written.
    ASSERT_TRUE(cfg.Open(PathOf("new.cfg")));
    EXPECT_TRUE(cfg.SetString("video.folder", "/w/"));
    cfg.Discard();
    cfg.Close();
    EXPECT_EQ("video.folder=/v/\n", ReadFile(PathOf("new.cfg")));
}

TEST_F(ConfigFileTest, CloseWithoutChangesNeverWrites)
{
    ASSERT_TRUE(WriteFile(PathOf("t.cfg"), "video.folder=/a/"));
    ASSERT_EQ(0, chmod(PathOf("t.cfg").c_str(), 0444)); // a write would fail, and as root succeed
    struct stat before;
    ASSERT_EQ(0, stat(PathOf("t.cfg").c_str(), &before));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("t.cfg")));
        std::string v;
        cfg.GetString("video.folder", v);
        EXPECT_TRUE(cfg.Save());
        // Setting the value a line already has changes nothing either.
        EXPECT_TRUE(cfg.SetString("video.folder", "/a/"));
    }
    struct stat after;
    ASSERT_EQ(0, stat(PathOf("t.cfg").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ("video.folder=/a/", ReadFile(PathOf("t.cfg")));
}

// Whatever stands in the file's place that is not a regular file is refused
// at once, never waited on, and left as it was; a link is read through but
// never written through.
TEST_F(ConfigFileTest, OnlyARegularFileIsReadAndReplaced)
{
    ASSERT_TRUE(WriteFile(PathOf("target.cfg"), "video.folder=/target/\n"));
    ASSERT_TRUE(WriteFile(PathOf("big.cfg"), std::string(ConfigFile::kMaxFileSize + 1, '#')));
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool read;                 // Open reads the text
        ConfigFile::Error error;   // why edits are refused
    } cases[] = {
        {"a folder", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); }, false,
         ConfigFile::Error::kNotRegularFile},
        {"a device (by a link)", [](const std::string& p) { ASSERT_EQ(0, symlink("/dev/null", p.c_str())); },
         false, ConfigFile::Error::kNotRegularFile},
        {"a socket",
         [](const std::string& p) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof(addr.sun_path));
             strcpy(addr.sun_path, p.c_str());
             ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
             close(s);
         },
         false, ConfigFile::Error::kNotRegularFile},
        {"a link that leads nowhere", [](const std::string& p) { ASSERT_EQ(0, symlink("gone/x.cfg", p.c_str())); },
         false, ConfigFile::Error::kSymlink},
        {"a link to a regular file", [this](const std::string& p) { ASSERT_EQ(0, symlink(PathOf("target.cfg").c_str(), p.c_str())); },
         true, ConfigFile::Error::kSymlink},
        {"a file over the size limit", [this](const std::string& p) { fs::copy_file(PathOf("big.cfg"), p); }, false,
         ConfigFile::Error::kFileTooLarge},
    };
    const std::string path = PathOf("default.cfg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        c.make(path);
        struct stat before;
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        {
            ConfigFile cfg;
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.read, cfg.Open(path));
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(c.read ? "/target/" : "none", cfg.GetString("video.folder", "none"));
            EXPECT_FALSE(cfg.Editable());
            EXPECT_FALSE(cfg.SetString("video.folder", "/v/"));
            EXPECT_EQ(c.error, cfg.LastError()) << cfg.ErrorText();
            EXPECT_FALSE(cfg.ErrorText().empty());
            EXPECT_EQ(c.read ? "/target/" : "none", cfg.GetString("video.folder", "none"));
        }
        struct stat after;
        ASSERT_EQ(0, lstat(path.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ("video.folder=/target/\n", ReadFile(PathOf("target.cfg")));
        EXPECT_EQ(ConfigFile::kMaxFileSize + 1, fs::file_size(PathOf("big.cfg")));
        EXPECT_EQ((std::set<std::string>{"big.cfg", "default.cfg", "target.cfg"}), Names());
    }

    // A FIFO is not waited on for a writer.
    fs::remove_all(path);
    FifoPartner fifo(path);
    ASSERT_TRUE(fifo.Made());
    ConfigFile cfg;
    bool opened = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(fifo.ReturnsAlone([&] { opened = cfg.Open(path); })) << "Open waited on a FIFO";
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(cfg.Editable());
    EXPECT_FALSE(cfg.SetString("video.folder", "/v/"));
    EXPECT_EQ(ConfigFile::Error::kNotRegularFile, cfg.LastError());
    cfg.Close();
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A link put in the file's place after it was read is not written through:
// the file it leads to stays as it was.
TEST_F(ConfigFileTest, SaveNeverWritesThroughALink)
{
    const std::string path = PathOf("default.cfg");
    ASSERT_TRUE(WriteFile(path, "video.folder=/a/\n"));
    ASSERT_TRUE(WriteFile(PathOf("elsewhere"), "precious\n"));
    ConfigFile cfg;
    ASSERT_TRUE(cfg.Open(path));
    EXPECT_TRUE(cfg.SetString("video.folder", "/b/"));
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, symlink(PathOf("elsewhere").c_str(), path.c_str()));
    EXPECT_FALSE(cfg.Save());
    EXPECT_EQ(ConfigFile::Error::kSymlink, cfg.LastError());
    cfg.Discard();
    EXPECT_EQ("precious\n", ReadFile(PathOf("elsewhere")));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ((std::set<std::string>{"default.cfg", "elsewhere"}), Names());
}

// A save that fails halfway (the file-size limit reached while writing)
// leaves the old file byte for byte and nothing else behind; a save that
// succeeds keeps the file's permission bits.
TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFile)
{
    const std::string path = PathOf("default.cfg");
    std::string before = "# 设置\r\nvideo.folder=/old/\r\n";
    while (before.size() < 3000)
        before += "other.key=0123456789\r\n";
    ASSERT_TRUE(WriteFile(path, before));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));

    // In a child: the limit binds the process that has it. SIGXFSZ ignored,
    // as the program does, so that the write fails instead of killing it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(10);
        ConfigFile cfg;
        if (!cfg.Open(path) || !cfg.SetString("video.folder", "/new/folder/"))
            _exit(11);
        const bool saved = cfg.Save();
        const bool efbig = cfg.LastError() == ConfigFile::Error::kSystem && cfg.SystemError() == EFBIG;
        cfg.Discard();
        _exit(saved ? 12 : efbig ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no limit, 11: not read, 12: saved, 13: another failure";
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_EQ((std::set<std::string>{"default.cfg"}), Names());

    // Without the limit the same save succeeds, with the file's permissions.
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(path));
        EXPECT_TRUE(cfg.SetString("video.folder", "/new/folder/"));
        EXPECT_TRUE(cfg.Save());
    }
    std::string after = before;
    after.replace(after.find("/old/"), 5, "/new/folder/");
    EXPECT_EQ(after, ReadFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ((std::set<std::string>{"default.cfg"}), Names());

    // A new file gets the permissions the umask leaves.
    const mode_t mask = umask(027);
    {
        ConfigFile cfg;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cfg.Open(PathOf("new.cfg")));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(cfg.SetString("k", "v"));
        EXPECT_TRUE(cfg.Save());
    }
    umask(mask);
    ASSERT_EQ(0, stat(PathOf("new.cfg").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    // A folder that cannot take a new file: the save fails, the file stays.
    if (geteuid() != 0) { // permissions bind every user but root
        ReadOnlyFolders readOnly;
        ASSERT_TRUE(readOnly.Add(m_dir.Path()));
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(path));
        EXPECT_TRUE(cfg.SetString("video.folder", "/third/"));
        EXPECT_FALSE(cfg.Save());
        EXPECT_EQ(EACCES, cfg.SystemError());
        cfg.Discard();
        EXPECT_EQ(after, ReadFile(path));
    }
}

// Long lines and large files are read whole, up to the limits the class
// names; edits beyond them are refused, never cut.
TEST_F(ConfigFileTest, LimitsAndBadInput)
{
    // A line past the first 8 KiB is found and edited like any other.
    std::string big;
    while (big.size() < 9000)
        big += "filler.line=0123456789\n";
    ASSERT_TRUE(WriteFile(PathOf("big.cfg"), big + "video.folder=/far/\nlast=1\n"));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("big.cfg")));
        EXPECT_EQ("/far/", cfg.GetString("video.folder", ""));
        EXPECT_EQ(1, cfg.GetInt("last", 0));
        EXPECT_TRUE(cfg.SetString("video.folder", "/changed/"));
    }
    EXPECT_EQ(big + "video.folder=/changed/\nlast=1\n", ReadFile(PathOf("big.cfg")));

    // Values up to PATH_MAX bytes are kept whole; longer ones are refused.
    std::string path = "/";
    while (path.size() < ConfigFile::kMaxValue - 4)
        path += "录像目录/";
    path.resize(ConfigFile::kMaxValue, 'x');
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("big.cfg")));
        EXPECT_TRUE(cfg.SetString("video.folder", path));
        EXPECT_FALSE(cfg.SetString("video.folder", path + "y"));
        EXPECT_EQ(ConfigFile::Error::kValueTooLong, cfg.LastError());
    }
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("big.cfg")));
        EXPECT_EQ(path, cfg.GetString("video.folder", ""));
    }

    // Keys and values that would not read back as themselves are refused.
    const struct {
        const char* key;
        std::string value;
        ConfigFile::Error error;
    } refused[] = {
        {"k", "two\nlines", ConfigFile::Error::kBadValue},
        {"k", "cr\rinside", ConfigFile::Error::kBadValue},
        {"k", std::string("nul\0inside", 10), ConfigFile::Error::kBadValue},
        {"k", " leading blank", ConfigFile::Error::kBadValue},
        {"k", "trailing tab\t", ConfigFile::Error::kBadValue},
        {"", "v", ConfigFile::Error::kBadKey},
        {"a=b", "v", ConfigFile::Error::kBadKey},
        {"a\nb", "v", ConfigFile::Error::kBadKey},
        {" k", "v", ConfigFile::Error::kBadKey},
        {"k ", "v", ConfigFile::Error::kBadKey},
    };
    ASSERT_TRUE(WriteFile(PathOf("t.cfg"), "k=1\n"));
    for (const auto& r : refused) {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("t.cfg")));
        EXPECT_FALSE(cfg.SetString(r.key, r.value)) << r.key;
        EXPECT_EQ(r.error, cfg.LastError()) << r.key;
        EXPECT_EQ("1", cfg.GetString("k", ""));
    }
    EXPECT_EQ("k=1\n", ReadFile(PathOf("t.cfg")));

    // Binary bytes, NULs included, are carried through an edit unchanged.
    std::string binary("\x01\xff\x00zz=1\n", 8);
    binary += "video.folder=/b/\n";
    binary += std::string("\x00\x7f\x80", 3);
    ASSERT_TRUE(WriteFile(PathOf("bin.cfg"), binary));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("bin.cfg")));
        EXPECT_EQ("/b/", cfg.GetString("video.folder", ""));
        EXPECT_TRUE(cfg.SetString("video.folder", "/c/"));
    }
    std::string expected("\x01\xff\x00zz=1\n", 8);
    expected += "video.folder=/c/\n";
    expected += std::string("\x00\x7f\x80\n", 4);
    EXPECT_EQ(expected, ReadFile(PathOf("bin.cfg")));

    // A file of the largest size is read; an edit that would grow it past
    // that size is refused, one that keeps it within is saved.
    std::string full(ConfigFile::kMaxFileSize - 20, '#');
    full += "\nvideo.folder=/ab/\n";
    ASSERT_EQ(ConfigFile::kMaxFileSize, full.size() + 1);
    ASSERT_TRUE(WriteFile(PathOf("full.cfg"), full));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("full.cfg")));
        EXPECT_FALSE(cfg.SetString("video.folder", "/abc/d/"));
        EXPECT_EQ(ConfigFile::Error::kTextTooLarge, cfg.LastError());
        EXPECT_TRUE(cfg.SetString("video.folder", "/abc/"));
    }
    EXPECT_EQ(ConfigFile::kMaxFileSize, fs::file_size(PathOf("full.cfg")));
    ConfigFile again;
    EXPECT_TRUE(again.Open(PathOf("full.cfg")));
    EXPECT_EQ("/abc/", again.GetString("video.folder", ""));
}

} // namespace
