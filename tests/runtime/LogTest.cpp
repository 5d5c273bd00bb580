#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "OS_Log.h"
#include "OS_Thread.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::pair<int, std::string>> g_seen;

// True when `s` starts with a time stamp "YYYY-MM-DD hh:mm:ss".
bool StartsWithStamp(const std::string& s)
{
    const char* shape = "dddd-dd-dd dd:dd:dd";
    if (s.size() < strlen(shape))
        return false;
    for (size_t i = 0; shape[i]; ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
            return false;
    return true;
}

// Splits a log line "stamp [TAG]  text" (or the console's "stamp TAG  text").
bool SplitLine(const std::string& line, bool brackets, std::string& tag, std::string& text)
{
    if (!StartsWithStamp(line))
        return false;
    const size_t at = 19;
    const std::string open = brackets ? " [" : " ", close = brackets ? "]  " : "  ";
    if (line.compare(at, open.size(), open) != 0)
        return false;
    tag = line.substr(at + open.size(), 3);
    if (line.compare(at + open.size() + 3, close.size(), close) != 0)
        return false;
    text = line.substr(at + open.size() + 3 + close.size());
    return true;
}

int Record(int level, const char* text)
{
    g_seen.emplace_back(level, text);
    return 0;
}

int WriteAt(OS_Log& log, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int rc = log.Write(level, format, args);
    va_end(args);
    return rc;
}

// The texts of the lines of a log file without their stamps and tags, "TAG text".
std::vector<std::string> Entries(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream lines(ReadFile(path));
    std::string line, tag, text;
    while (std::getline(lines, line)) {
        if (SplitLine(line, true, tag, text))
            out.push_back(tag + " " + text);
        else
            out.push_back(line);
    }
    return out;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_path = m_dir.Path() + "/test.log.txt";
        g_seen.clear();
    }
    TempDir m_dir;
    std::string m_path;
};

TEST_F(LogFile, ThresholdTagsAndLineFormat)
{
    OS_Log log;
    log.SetEcho(false);
    ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
    log.SetCallback(Record);

    struct Case {
        int level;
        const char* tag;
    } cases[] = {{0, "FTL"}, {1, "ERR"}, {2, "WRN"}, {3, "INF"}, {4, "DBG"}, {-1, "UND"}, {-7, "UND"}};
    for (const Case& c : cases)
        EXPECT_EQ(0, WriteAt(log, c.level, "level %d\n", c.level));
    EXPECT_EQ(-1, WriteAt(log, 5, "dropped\n"));
    EXPECT_EQ(0, LogError(&log, "via %s\n", "LogError"));
    log.SetLevel(1);
    EXPECT_EQ(0, LogInfo(&log, "below threshold\n")); // level functions always return 0
    EXPECT_EQ(-1, WriteAt(log, 3, "below threshold\n"));

    std::istringstream lines(ReadFile(m_path));
    std::string line;
    for (const Case& c : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        std::string tag, text;
        ASSERT_TRUE(SplitLine(line, true, tag, text)) << line;
        EXPECT_EQ(c.tag, tag);
        EXPECT_EQ("level " + std::to_string(c.level), text);
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_NE(std::string::npos, line.find("[ERR]  via LogError"));
    EXPECT_FALSE(std::getline(lines, line));

    // The callback sees the bare text, and nothing dropped by the threshold.
    ASSERT_EQ(8u, g_seen.size());
    EXPECT_EQ(-7, g_seen[6].first);
    EXPECT_EQ("level -7\n", g_seen[6].second);
    EXPECT_EQ("via LogError\n", g_seen[7].second);
}

// An entry of a subsystem names it in the file, in a column of its own; the
// callback gets the bare text as for any entry.
TEST_F(LogFile, EntriesOfASubsystemNameIt)
{
    OS_Log log;
    log.SetEcho(false);
    ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
    log.SetCallback(Record);
    EXPECT_EQ(0, LogErrorIn(&log, "camera", "Camera: %s\n", "gone"));
    EXPECT_EQ(0, LogInfoIn(&log, "recording", "started\n"));
    EXPECT_EQ(0, LogInfo(&log, "plain\n"));
    std::istringstream lines(ReadFile(m_path));
    std::string line;
    for (const char* expected : { " [ERR]  camera    Camera: gone", " [INF]  recording started", " [INF]  plain" }) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_NE(std::string::npos, line.find(expected)) << line;
    }
    ASSERT_EQ(3u, g_seen.size());
    EXPECT_EQ("Camera: gone\n", g_seen[0].second);
    EXPECT_EQ("started\n", g_seen[1].second);
}

TEST_F(LogFile, AppendsAfterEarlierEntriesAndRunsOnWithoutNewline)
{
    ASSERT_TRUE(WriteFile(m_path, "earlier entry\n"));
    OS_Log log;
    log.SetEcho(false);
    ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
    LogInfo(&log, "no line end");
    LogInfo(&log, "next\n");
    const std::string text = ReadFile(m_path);
    EXPECT_EQ(0u, text.find("earlier entry\n"));
    const size_t run = text.find("[INF]  no line end");
    ASSERT_NE(std::string::npos, run) << text;
    std::string tag, rest;
    const std::string second = text.substr(run + strlen("[INF]  no line end"));
    ASSERT_TRUE(SplitLine(second, true, tag, rest)) << text;
    EXPECT_EQ("next\n", rest);
}

TEST_F(LogFile, InsertedPercentTextIsNotFormattedAgainAndLongMessagesAreCut)
{
    OS_Log log;
    log.SetEcho(false);
    ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
    log.SetCallback(Record);
    LogInfo(&log, "file %s\n", "C:\\a%s%d%n%x.avi");
    const std::string longText(2000, 'x');
    LogInfo(&log, "%s\n", longText.c_str());

    const std::string text = ReadFile(m_path);
    EXPECT_NE(std::string::npos, text.find("]  file C:\\a%s%d%n%x.avi\n"));
    ASSERT_EQ(2u, g_seen.size());
    EXPECT_EQ(std::string(511, 'x'), g_seen[1].second);
    EXPECT_NE(std::string::npos, text.find("]  " + std::string(511, 'x')));
    EXPECT_EQ(std::string::npos, text.find(std::string(512, 'x')));
}

TEST(Log, BeforeOpenOnlyFatalReachesTheConsole)
{
    OS_Log log;
    g_seen.clear();
    log.SetCallback(Record);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, LogError(&log, "error\n"));
    EXPECT_EQ(-1, WriteAt(log, 1, "error\n"));
    EXPECT_EQ(0, WriteAt(log, 0, "fatal %d\n", 7));
    EXPECT_EQ(0, WriteAt(log, -3, "negative\n"));
    const std::string out = testing::internal::GetCapturedStderr();
    std::istringstream lines(out);
    std::string line, tag, text;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(SplitLine(line, false, tag, text)) << out;
    EXPECT_EQ("FTL", tag);
    EXPECT_EQ("fatal 7", text);
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(SplitLine(line, false, tag, text)) << out;
    EXPECT_EQ("UND", tag);
    EXPECT_EQ("negative", text);
    EXPECT_FALSE(std::getline(lines, line));
    EXPECT_EQ(2u, g_seen.size());

    // A null path: threshold 4, no file, console and callback only.
    ASSERT_EQ(0, log.Open(nullptr, "a"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, WriteAt(log, 2, "warning\n"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(" WRN  warning\n"));
    log.SetEcho(false);
    testing::internal::CaptureStderr();
    LogError(&log, "quiet\n");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("quiet\n", g_seen.back().second);
}

// Run from a terminal, the program shows its warnings and errors there, each
// once and on standard error; its information and its traces of every
// picture and sound block go to the file (and the callback) alone.
TEST_F(LogFile, TheConsoleShowsWarningsAndErrorsOnceTheFileEverything)
{
    OS_Log log;
    ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
    log.SetCallback(Record);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LogFatal(&log, "fatal\n");
    LogErrorIn(&log, "capture", "error %d\n", 1);
    LogWarning(&log, "warning\n");
    LogInfo(&log, "information\n");
    LogDebugIn(&log, "codec", "packet %d\n", 7);
    WriteAt(log, -1, "odd level\n");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ("", out);
    std::vector<std::string> console;
    std::istringstream lines(err);
    std::string line, tag, text;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(SplitLine(line, false, tag, text)) << err;
        console.push_back(tag + " " + text);
    }
    EXPECT_EQ((std::vector<std::string>{"FTL fatal", "ERR capture   error 1", "WRN warning", "UND odd level"}),
              console);
    // The file and the callback keep every entry.
    EXPECT_EQ((std::vector<std::string>{"FTL fatal", "ERR capture   error 1", "WRN warning", "INF information",
                                        "DBG codec     packet 7", "UND odd level"}),
              Entries(m_path));
    EXPECT_EQ(6u, g_seen.size());
}

TEST(Log, OpenFailureChangesNothing)
{
    OS_Log log;
    log.SetEcho(false);
    EXPECT_EQ(-1, log.Open("/tmp", "a")); // a directory
    EXPECT_EQ(-1, WriteAt(log, 1, "still closed\n"));
}

// Only a regular file is taken as the log; anything else in its place is
// refused at once, with the cause, and never waited on.
TEST_F(LogFile, OpenRefusesWhatIsNotARegularFile)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a folder", [this] { ASSERT_EQ(0, mkdir(m_path.c_str(), 0755)); }, "Is a directory"},
        {"a device", [this] { ASSERT_EQ(0, symlink("/dev/null", m_path.c_str())); },
         "not a regular file but a character device"},
        {"a socket",
         [this] {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(m_path.size(), sizeof(addr.sun_path));
             strcpy(addr.sun_path, m_path.c_str());
             ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
             close(s);
         },
         "not a regular file but a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_path);
        c.make();
        OS_Log log;
        log.SetEcho(false);
        std::string reason;
        EXPECT_EQ(-1, log.Open(m_path.c_str(), "a", &reason));
        EXPECT_EQ(c.reason, reason);
        EXPECT_EQ(-1, WriteAt(log, 1, "still closed\n"));
    }

    // A FIFO, with nobody reading it and with a reader: never written to.
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a FIFO with a reader" : "a FIFO");
        fs::remove_all(m_path);
        FifoPartner fifo(m_path);
        ASSERT_TRUE(fifo.Made());
        if (reader) {
            ASSERT_TRUE(fifo.OpenReader());
        }
        OS_Log log;
        log.SetEcho(false);
        std::string reason;
        int result = 0;
        EXPECT_TRUE(fifo.ReturnsAlone([&] { result = log.Open(m_path.c_str(), "a", &reason); }))
            << "Open waited on a FIFO";
        EXPECT_EQ(-1, result);
        EXPECT_EQ("not a regular file but a FIFO", reason);
        EXPECT_EQ(-1, WriteAt(log, 1, "still closed\n"));
    }
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Past its limit while in use, the log is set aside and a new one begun; the
// entries run on from the previous file into the new one, none lost.
TEST_F(LogFile, SetsItselfAsideWhenAnEntryPassesTheLimit)
{
    const std::string previous = m_dir.Path() + "/test.log.1.txt";
    ASSERT_TRUE(WriteFile(previous, "an older log\n"));
    const uint64_t limit = 4096;
    OS_Log log;
    log.SetEcho(false);
    log.SetRotation(previous.c_str(), limit);
    ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
    const std::string body(90, 'e');
    int n = 0;
    // Until the first time it is set aside, then as far again, twice.
    for (; fs::file_size(m_path) <= limit - 100; ++n)
        LogInfo(&log, "entry %d %s\n", n, body.c_str());
    for (int rotations = 0; rotations < 2; ++n) {
        const uintmax_t before = fs::file_size(m_path);
        LogInfo(&log, "entry %d %s\n", n, body.c_str());
        if (fs::file_size(m_path) < before)
            ++rotations;
        ASSERT_LT(n, 1000) << "never set aside";
    }
    for (int i = 0; i < 5; ++i, ++n)
        LogInfo(&log, "entry %d %s\n", n, body.c_str());

    const std::vector<std::string> old = Entries(previous);
    const std::vector<std::string> fresh = Entries(m_path);
    ASSERT_FALSE(old.empty());
    ASSERT_EQ(6u, fresh.size());
    EXPECT_GT(fs::file_size(previous), limit);
    EXPECT_LT(fs::file_size(previous), limit + 200);
    // The older previous log is replaced, by one that was itself begun on a rotation.
    EXPECT_EQ("INF the previous log is kept as " + previous, old.front());
    EXPECT_EQ("INF the previous log is kept as " + previous, fresh.front());
    std::vector<std::string> run(old.begin() + 1, old.end());
    run.insert(run.end(), fresh.begin() + 1, fresh.end());
    const int first = n - static_cast<int>(run.size());
    for (size_t i = 0; i < run.size(); ++i)
        EXPECT_EQ("INF entry " + std::to_string(first + static_cast<int>(i)) + " " + body, run[i]);
}

// Opened on a file larger than its limit, the log sets it aside at once.
// Setting it aside may fail: the log then goes on in the same file, says why,
// and tries again only once another `limit` bytes have been written.
TEST_F(LogFile, SetsALargeFileAsideWhenOpened)
{
    const std::string previous = m_dir.Path() + "/test.log.1.txt";
    const uint64_t limit = 10 * 1024 * 1024;
    struct Case {
        const char* name;
        uint64_t size;         // of the log; 0: none
        const char* older;     // text of an older previous log; nullptr: none
        bool setAside;
        bool previousIsFolder; // a folder holding a file in the previous log's place
    } cases[] = {
        {"no log", 0, nullptr, false, false},
        {"small log", 1234, "older", false, false},
        {"log exactly at the limit", limit, nullptr, false, false},
        {"log over the limit", limit + 1, nullptr, true, false},
        {"log over the limit, an older previous log", limit + 4096, "older", true, false},
        {"previous log's place taken by a folder", limit + 1, nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_path);
        fs::remove_all(previous);
        if (c.size) {
            ASSERT_TRUE(WriteFile(m_path, "first line\n"));
            fs::resize_file(m_path, c.size); // sparse
        }
        if (c.older) {
            ASSERT_TRUE(WriteFile(previous, c.older));
        }
        if (c.previousIsFolder) {
            ASSERT_EQ(0, mkdir(previous.c_str(), 0755));
            ASSERT_TRUE(WriteFile(previous + "/x", "x"));
        }
        OS_Log log;
        log.SetEcho(false);
        log.SetRotation(previous.c_str(), limit);
        ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
        if (c.setAside) {
            EXPECT_EQ(c.size, fs::file_size(previous));
            EXPECT_EQ(0u, ReadFile(previous).find("first line\n"));
            LogInfo(&log, "program start\n");
            EXPECT_EQ((std::vector<std::string>{"INF the previous log is kept as " + previous, "INF program start"}),
                      Entries(m_path));
            continue;
        }
        if (c.older) {
            EXPECT_EQ(c.older, ReadFile(previous));
        }
        if (!c.previousIsFolder) {
            // Left as it was: the entries will be appended.
            EXPECT_EQ(c.size, c.size ? fs::file_size(m_path) : 0u);
            continue;
        }
        EXPECT_EQ("x", ReadFile(previous + "/x"));
        const std::string error = "]  cannot set the log aside as " + previous + ": Is a directory\n";
        std::string text = ReadFile(m_path);
        EXPECT_EQ(c.size, text.find("[ERR" + error) - 20);
        EXPECT_EQ(0u, text.find("first line\n"));
        // Not tried again on the next entries.
        LogInfo(&log, "program start\n");
        text = ReadFile(m_path);
        EXPECT_EQ(1u, Count(text, error));
        EXPECT_TRUE(text.ends_with(" [INF]  program start\n"));
        // Tried again once the file has grown by another limit.
        ASSERT_EQ(0, unlink((previous + "/x").c_str()));
        ASSERT_EQ(0, rmdir(previous.c_str()));
        const std::string block(400, 'b');
        for (int i = 0; i < 100000 && !fs::is_regular_file(previous); ++i)
            LogInfo(&log, "%s\n", block.c_str());
        ASSERT_TRUE(fs::is_regular_file(previous));
        EXPECT_GT(fs::file_size(previous), 2 * limit);
        EXPECT_LT(fs::file_size(previous), 2 * limit + 1024);
        const std::vector<std::string> fresh = Entries(m_path);
        EXPECT_EQ((std::vector<std::string>{"INF the previous log is kept as " + previous}), fresh);
    }
}

class Writer : public OS_Thread {
public:
    Writer(OS_Log* log, char mark) : m_log(log), m_mark(mark) {}
    void Run() override
    {
        const std::string body(200, m_mark);
        for (int i = 0; i < 300; ++i)
            LogInfo(m_log, "%s %d\n", body.c_str(), i);
    }

private:
    OS_Log* m_log;
    char m_mark;
};

// Entries of two threads never interleave, also across the moment the log
// is set aside: every entry is whole, in one file or the other.
TEST_F(LogFile, TwoThreadsWriteWholeEntries)
{
    const std::string previous = m_dir.Path() + "/test.log.1.txt";
    for (const uint64_t limit : {uint64_t(0), uint64_t(100 * 1024)}) {
        SCOPED_TRACE(limit ? "set aside once" : "one file");
        fs::remove(m_path);
        fs::remove(previous);
        OS_Log log;
        log.SetEcho(false);
        log.SetRotation(previous.c_str(), limit);
        ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
        Writer a(&log, 'a'), b(&log, 'b');
        ASSERT_EQ(0, a.Start());
        ASSERT_EQ(0, b.Start());
        OS_Thread::Join(&a);
        OS_Thread::Join(&b);

        int count = 0;
        int notes = 0;
        for (const std::string& file : {previous, m_path}) {
            std::istringstream lines(ReadFile(file));
            std::string line, tag, text;
            while (std::getline(lines, line)) {
                ASSERT_TRUE(SplitLine(line, true, tag, text)) << line;
                EXPECT_EQ("INF", tag);
                if (text == "the previous log is kept as " + previous) {
                    ++notes;
                    continue;
                }
                const std::string body = text.substr(0, text.find(' '));
                EXPECT_TRUE(body == std::string(200, 'a') || body == std::string(200, 'b')) << line;
                ++count;
            }
        }
        EXPECT_EQ(600, count);
        EXPECT_EQ(limit ? 1 : 0, notes);
        EXPECT_EQ(limit != 0, fs::exists(previous));
    }
}

} // namespace
