#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS_Log.h"
#include "OS_Thread.h"
#include "TestProcess.h"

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
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, LogError(&log, "error\n"));
    EXPECT_EQ(-1, WriteAt(log, 1, "error\n"));
    EXPECT_EQ(0, WriteAt(log, 0, "fatal %d\n", 7));
    EXPECT_EQ(0, WriteAt(log, -3, "negative\n"));
    const std::string out = testing::internal::GetCapturedStdout();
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
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, WriteAt(log, 4, "debug\n"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(" DBG  debug\n"));
    log.SetEcho(false);
    testing::internal::CaptureStdout();
    LogInfo(&log, "quiet\n");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("quiet\n", g_seen.back().second);
}

TEST(Log, OpenFailureChangesNothing)
{
    OS_Log log;
    log.SetEcho(false);
    EXPECT_EQ(-1, log.Open("/tmp", "a")); // a directory
    EXPECT_EQ(-1, WriteAt(log, 1, "still closed\n"));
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

TEST_F(LogFile, TwoThreadsWriteWholeEntries)
{
    OS_Log log;
    log.SetEcho(false);
    ASSERT_EQ(0, log.Open(m_path.c_str(), "a"));
    Writer a(&log, 'a'), b(&log, 'b');
    ASSERT_EQ(0, a.Start());
    ASSERT_EQ(0, b.Start());
    OS_Thread::Join(&a);
    OS_Thread::Join(&b);

    std::istringstream lines(ReadFile(m_path));
    std::string line, tag, text;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(SplitLine(line, true, tag, text)) << line;
        EXPECT_EQ("INF", tag);
        const std::string body = text.substr(0, text.find(' '));
        EXPECT_TRUE(body == std::string(200, 'a') || body == std::string(200, 'b')) << line;
        ++count;
    }
    EXPECT_EQ(600, count);
}

} // namespace
