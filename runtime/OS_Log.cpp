#include "OS_Log.h"

// The functions themselves, not the forms that name a subsystem.
#undef LogFatal
#undef LogError
#undef LogWarning
#undef LogInfo
#undef LogDebug

#include <cerrno>
#include <cstring>
#include <ctime>

OS_Log g_log;

namespace {
// The console (standard error) shows the messages at this level or more
// severe: run from a terminal, a program shows its warnings and errors there,
// each once, while the file keeps every detail down to the traces of every
// picture and sound packet.
constexpr int kEchoLevel = LOG_WARNING;

const char* LevelTag(int level)
{
    switch (level) {
    case LOG_FATAL: return "FTL";
    case LOG_ERROR: return "ERR";
    case LOG_WARNING: return "WRN";
    case LOG_INFO: return "INF";
    case LOG_DEBUG: return "DBG";
    default: return "UND";
    }
}

void FormatStamp(char (&stamp)[OS_Log::kStampSize])
{
    const time_t now = time(nullptr);
    struct tm local;
    memset(&local, 0, sizeof(local));
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}
} // namespace

int OS_Log::Open(const char* path, const char* mode, std::string* reason)
{
    if (path) {
        std::string why;
        uint64_t size = 0;
        FILE* f = OpenFile(path, mode, size, why);
        if (!f) {
            if (reason)
                *reason = why;
            return -1;
        }
        m_file = f;
        m_path = path;
        m_mode = mode;
        m_size = size;
        m_rotateAbove = m_limit;
    }
    m_level = LOG_DEBUG;
    if (m_lock.Create() < 0) {
        if (reason)
            *reason = "cannot create the log's lock";
        return -1;
    }
    if (m_file && m_limit > 0 && m_size > m_rotateAbove) {
        char stamp[kStampSize] = {};
        FormatStamp(stamp);
        OS_MutexLock guard(m_lock);
        Rotate(stamp);
    }
    return 0;
}

void OS_Log::SetRotation(const char* previous, uint64_t limit)
{
    m_previous = previous ? previous : "";
    m_limit = previous ? limit : 0;
}

void OS_Log::Put(const char* stamp, const char* tag, const char* subsystem, const char* text)
{
    const int head = subsystem ? fprintf(m_file, "%s [%s]  %-9s ", stamp, tag, subsystem)
                               : fprintf(m_file, "%s [%s]  ", stamp, tag);
    const size_t body = fwrite(text, 1, strlen(text), m_file);
    fflush(m_file);
    m_size += (head > 0 ? static_cast<uint64_t>(head) : 0) + body;
}

void OS_Log::Rotate(const char* stamp)
{
    char text[kTextSize] = {};
    // Should this fail, it is tried again only after another `limit` bytes,
    // not on every entry.
    m_rotateAbove = m_size + m_limit;
    if (rename(m_path.c_str(), m_previous.c_str()) != 0) {
        snprintf(text, sizeof(text), "cannot set the log aside as %s: %s\n", m_previous.c_str(), strerror(errno));
        Put(stamp, "ERR", nullptr, text);
        return;
    }
    uint64_t size = 0;
    std::string reason;
    FILE* fresh = OpenFile(m_path.c_str(), m_mode.c_str(), size, reason);
    if (!fresh) {
        // The open stream now writes into the file set aside: the log goes on there.
        snprintf(text, sizeof(text), "cannot begin a new log %s: %s; the log goes on in this file\n", m_path.c_str(),
                 reason.c_str());
        Put(stamp, "ERR", nullptr, text);
        return;
    }
    fclose(m_file);
    m_file = fresh;
    m_size = size;
    m_rotateAbove = m_limit;
    snprintf(text, sizeof(text), "the previous log is kept as %s\n", m_previous.c_str());
    Put(stamp, "INF", nullptr, text);
}

// The stream is looked at only under the lock: setting the log aside
// (Rotate) closes it and opens another while other threads write.
int OS_Log::Close()
{
    OS_MutexLock guard(m_lock);
    if (!m_file)
        return -1;
    const int rc = fclose(m_file);
    m_file = nullptr;
    return rc;
}

int OS_Log::Flush()
{
    OS_MutexLock guard(m_lock);
    return m_file ? fflush(m_file) : -1;
}

void OS_Log::SetLevel(int level)
{
    m_level = level;
}

void OS_Log::SetCallback(LogCallback fn)
{
    m_callback = fn;
}

void OS_Log::SetEcho(bool on)
{
    m_echo = on;
}

int OS_Log::Write(int level, const char* format, va_list args)
{
    return Write(level, nullptr, format, args);
}

int OS_Log::Write(int level, const char* subsystem, const char* format, va_list args)
{
    if (level > m_level)
        return -1;

    char stamp[kStampSize] = {};
    FormatStamp(stamp);
    const char* tag = LevelTag(level);

    char text[kTextSize] = {};
    if (format)
        vsnprintf(text, sizeof(text), format, args);

    if (m_callback)
        m_callback(level, text);
    if (m_echo && level <= kEchoLevel) {
        // One write, so that lines of two threads do not run into each other.
        char line[kStampSize + 32 + kTextSize] = {};
        if (subsystem)
            snprintf(line, sizeof(line), "%s %s  %-9s %s", stamp, tag, subsystem, text);
        else
            snprintf(line, sizeof(line), "%s %s  %s", stamp, tag, text);
        fputs(line, stderr);
    }
    OS_MutexLock guard(m_lock);
    if (m_file) {
        Put(stamp, tag, subsystem, text);
        if (m_limit > 0 && m_size > m_rotateAbove)
            Rotate(stamp);
    }
    return 0;
}

#define OS_LOG_LEVEL_FUNCTION(name, level)           \
    int name(OS_Log* log, const char* format, ...)   \
    {                                                \
        if (!log)                                    \
            return 0;                                \
        va_list args;                                \
        va_start(args, format);                      \
        log->Write(level, format, args);             \
        va_end(args);                                \
        return 0;                                    \
    }

#define OS_LOG_LEVEL_FUNCTION_IN(name, level)                                 \
    int name(OS_Log* log, const char* subsystem, const char* format, ...)     \
    {                                                                         \
        if (!log)                                                             \
            return 0;                                                         \
        va_list args;                                                         \
        va_start(args, format);                                               \
        log->Write(level, subsystem, format, args);                           \
        va_end(args);                                                         \
        return 0;                                                             \
    }

OS_LOG_LEVEL_FUNCTION_IN(LogFatalIn, LOG_FATAL)
OS_LOG_LEVEL_FUNCTION_IN(LogErrorIn, LOG_ERROR)
OS_LOG_LEVEL_FUNCTION_IN(LogWarningIn, LOG_WARNING)
OS_LOG_LEVEL_FUNCTION_IN(LogInfoIn, LOG_INFO)
OS_LOG_LEVEL_FUNCTION_IN(LogDebugIn, LOG_DEBUG)

OS_LOG_LEVEL_FUNCTION(LogFatal, LOG_FATAL)
OS_LOG_LEVEL_FUNCTION(LogError, LOG_ERROR)
OS_LOG_LEVEL_FUNCTION(LogWarning, LOG_WARNING)
OS_LOG_LEVEL_FUNCTION(LogInfo, LOG_INFO)
OS_LOG_LEVEL_FUNCTION(LogDebug, LOG_DEBUG)
