#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ConfigFile.h"
#include "TestProcess.h"

namespace {

class ConfigFileTest : public ::testing::Test {
protected:
    std::string PathOf(const char* name) const { return m_dir.Path() + "/" + name; }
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
        {"video.folder=\t/a b/\r\n", true, "/a b/"},                  // CR LF, tab, inner blank kept
        {"  video.folder=/x/\n", false, ""},                          // leading blanks hide the key
        {"xvideo.folder=1\nvideo.folder=/real/\n", true, "/real/"},   // mid-line occurrence skipped
        {"video.folderX=1\nvideo.folder=/y/\n", true, "1"},           // prefix match, first line wins
        {"video.folder=/first/\nvideo.folder=/second/\n", true, "/first/"},
        {"video.folder\nother=2\n", true, ""},                        // no "=": empty value
        {"video.folder=   \n", true, ""},
        {"a=1\nb=2\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(PathOf("t.cfg"), c.text));
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("t.cfg"), 8192)) << c.text;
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
    ASSERT_TRUE(cfg.Open(PathOf("t.cfg"), 8192));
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
    cfg.SetInt("n", -42);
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
            ASSERT_TRUE(cfg.Open(PathOf("t.cfg"), 8192));
            cfg.SetString("video.folder", c.value);
            std::string v;
            EXPECT_TRUE(cfg.GetString("video.folder", v));
        } // the destructor closes and saves
        EXPECT_EQ(c.after, ReadFile(PathOf("t.cfg"))) << c.before;
    }
}

TEST_F(ConfigFileTest, MissingFileIsCreatedOnlyAfterAnEdit)
{
    ConfigFile cfg;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cfg.Open(PathOf("new.cfg"), 8192));
    EXPECT_EQ("error in opening file!\n", testing::internal::GetCapturedStdout());
    cfg.Close();
    struct stat st;
    EXPECT_NE(0, stat(PathOf("new.cfg").c_str(), &st));

    EXPECT_FALSE(cfg.Open(PathOf("new.cfg"), 8192));
    cfg.SetString("video.folder", "/v/");
    cfg.Close();
    EXPECT_EQ("video.folder=/v/\n", ReadFile(PathOf("new.cfg")));
}

TEST_F(ConfigFileTest, CloseWithoutEditsNeverWrites)
{
    ASSERT_TRUE(WriteFile(PathOf("t.cfg"), "video.folder=/a/"));
    ASSERT_EQ(0, chmod(PathOf("t.cfg").c_str(), 0444)); // a write would fail, and as root succeed
    struct stat before;
    ASSERT_EQ(0, stat(PathOf("t.cfg").c_str(), &before));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("t.cfg"), 8192));
        std::string v;
        cfg.GetString("video.folder", v);
        EXPECT_TRUE(cfg.Save());
    }
    struct stat after;
    ASSERT_EQ(0, stat(PathOf("t.cfg").c_str(), &after));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ("video.folder=/a/", ReadFile(PathOf("t.cfg")));
}

TEST_F(ConfigFileTest, UnwritableFileKeepsTheChangePending)
{
    ASSERT_EQ(0, mkdir(PathOf("dir.cfg").c_str(), 0755)); // a folder cannot be written as a file
    ConfigFile cfg;
    cfg.Open(PathOf("dir.cfg"), 8192); // reads nothing either way
    cfg.SetString("k", "v");
    EXPECT_FALSE(cfg.Save());
    cfg.Close(); // ignores the failure
}

// Bad input never overruns the fixed buffer: long lines and edits are refused,
// a file too large for the buffer is read as far as it fits and never rewritten.
TEST_F(ConfigFileTest, BoundsAndBadInput)
{
    // A 300-character value reads back whole; setting one is refused.
    const std::string longValue(300, 'v');
    ASSERT_TRUE(WriteFile(PathOf("long.cfg"), "video.folder=" + longValue + "\nk=1\n"));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("long.cfg"), 8192));
        std::string v;
        EXPECT_TRUE(cfg.GetString("video.folder", v));
        EXPECT_EQ(longValue, v);
        cfg.SetString("k", longValue);
        EXPECT_EQ("1", cfg.GetString("k", ""));
        cfg.SetString("k", std::string(253, 'w')); // "k=" + 253 = 255 characters: allowed
        EXPECT_EQ(std::string(253, 'w'), cfg.GetString("k", ""));
    }

    // Binary bytes, NULs included, are carried through an edit unchanged.
    std::string binary("\x01\xff\x00zz=1\n", 8);
    binary += "video.folder=/b/\n";
    binary += std::string("\x00\x7f\x80", 3);
    ASSERT_TRUE(WriteFile(PathOf("bin.cfg"), binary));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("bin.cfg"), 8192));
        EXPECT_EQ("/b/", cfg.GetString("video.folder", ""));
        cfg.SetString("video.folder", "/c/");
    }
    std::string expected("\x01\xff\x00zz=1\n", 8);
    expected += "video.folder=/c/\n";
    expected += std::string("\x00\x7f\x80\n", 4);
    EXPECT_EQ(expected, ReadFile(PathOf("bin.cfg")));

    // A file over the buffer: the part that fits is readable, edits are refused
    // so the file is never cut short on disk.
    std::string big = "video.folder=/big/\n";
    while (big.size() < 9000)
        big += "filler.line=0123456789\n";
    ASSERT_TRUE(WriteFile(PathOf("big.cfg"), big));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("big.cfg"), 8192));
        EXPECT_EQ("/big/", cfg.GetString("video.folder", ""));
        cfg.SetString("video.folder", "/changed/");
        EXPECT_EQ("/big/", cfg.GetString("video.folder", ""));
    }
    EXPECT_EQ(big, ReadFile(PathOf("big.cfg")));

    // An edit that would grow the text past the buffer is refused.
    std::string full;
    while (full.size() < 8100)
        full += "filler.line=0123456789\n";
    ASSERT_TRUE(WriteFile(PathOf("full.cfg"), full));
    {
        ConfigFile cfg;
        ASSERT_TRUE(cfg.Open(PathOf("full.cfg"), 8192));
        cfg.SetString("video.folder", std::string(200, 'p'));
        EXPECT_EQ("none", cfg.GetString("video.folder", "none"));
        cfg.SetString("video.folder", "/fits/");
        EXPECT_EQ("/fits/", cfg.GetString("video.folder", "none"));
    }
    EXPECT_EQ(full + "video.folder=/fits/\n", ReadFile(PathOf("full.cfg")));

    // What an edit saves is read whole again by a buffer of the same size and
    // can be edited again: an edit that would fill the last byte is refused.
    ASSERT_TRUE(WriteFile(PathOf("edge.cfg"), "a=1\n"));
    const struct {
        const char* value;
        const char* expected;
    } edits[] = {
        {"0123456789abcd", "a=1\n"},                // 23 bytes: no room left for reading back
        {"0123456789abc", "a=1\nkey=0123456789abc\n"}, // 22 bytes: fits
        {"x", "a=1\nkey=x\n"},
    };
    for (const auto& e : edits) {
        {
            ConfigFile cfg;
            ASSERT_TRUE(cfg.Open(PathOf("edge.cfg"), 24));
            cfg.SetString("key", e.value);
        }
        EXPECT_EQ(e.expected, ReadFile(PathOf("edge.cfg"))) << e.value;
    }

    // A tiny buffer still holds its bounds: the key is cut, nothing is written.
    ASSERT_TRUE(WriteFile(PathOf("tiny.cfg"), "video.folder=/t/\n"));
    {
        ConfigFile tiny;
        ASSERT_TRUE(tiny.Open(PathOf("tiny.cfg"), 8));
        EXPECT_EQ("none", tiny.GetString("video.folder", "none"));
        tiny.SetString("video.folder", "/x/");
        EXPECT_EQ("none", tiny.GetString("video.folder", "none"));
    }
    EXPECT_EQ("video.folder=/t/\n", ReadFile(PathOf("tiny.cfg")));
}

} // namespace
