/*
 * Log lines land in one list shared by the whole file, which the log's callback fills and the
 * queries copy from, both under the same mutex. The list outlives any one object, so the
 * constructor empties it before it installs the callback, and the destructor only takes the
 * callback off again.
 */
#include "LogLines.h"

#include <mutex>
#include <utility>

#include "OS_Log.h"

namespace {
std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_lines;

int Collect(int level, const char* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(level, text);
    return 0;
}
} // namespace

LogLines::LogLines()
{
    g_log.Open(nullptr, nullptr);
    g_log.SetEcho(false);
    Clear();
    g_log.SetCallback(Collect);
}

LogLines::~LogLines()
{
    g_log.SetCallback(nullptr);
}

std::vector<std::string> LogLines::At(int level) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    for (const auto& [l, text] : g_lines)
        if (l == level)
            out.push_back(text);
    return out;
}

std::vector<std::string> LogLines::Find(int level, const char* needle) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    for (const auto& [l, text] : g_lines)
        if (l <= level && text.find(needle) != std::string::npos)
            out.push_back(text);
    return out;
}

int LogLines::Count(int level, const std::string& text) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    // The comparison is worked out before the addition, so each line adds 1 or 0.
    for (const auto& [l, t] : g_lines)
        n += l == level && t == text;
    return n;
}

std::string LogLines::Text(int level) const
{
    std::string out;
    // Find takes the mutex itself. Holding it here as well would deadlock, since a std::mutex
    // cannot be locked twice by one thread.
    for (const std::string& text : Find(level))
        out += text;
    return out;
}

void LogLines::Clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}
