#include "OS_Log.h"

#include <cstring>
#include <ctime>

OS_Log g_log;

namespace {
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

int OS_Log::Open(const char* path, const char* mode)
{
    if (path) {
        FILE* f = fopen(path, mode);
        if (!f)
            return -1;
        m_file = f;
    }
    m_level = LOG_DEBUG;
    return m_lock.Create();
}

int OS_Log::Close()
{
    if (!m_file)
        return -1;
    m_lock.Lock();
    const int rc = fclose(m_file);
    m_file = nullptr;
    m_lock.Unlock();
    return rc;
}

int OS_Log::Flush()
{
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
    if (m_echo) {
        printf("%s %s  ", stamp, tag);
        fputs(text, stdout);
    }
    if (m_file) {
        m_lock.Lock();
        fprintf(m_file, "%s [%s]  ", stamp, tag);
        fputs(text, m_file);
        fflush(m_file);
        m_lock.Unlock();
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

OS_LOG_LEVEL_FUNCTION(LogFatal, LOG_FATAL)
OS_LOG_LEVEL_FUNCTION(LogError, LOG_ERROR)
OS_LOG_LEVEL_FUNCTION(LogWarning, LOG_WARNING)
OS_LOG_LEVEL_FUNCTION(LogInfo, LOG_INFO)
OS_LOG_LEVEL_FUNCTION(LogDebug, LOG_DEBUG)
