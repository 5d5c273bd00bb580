#pragma once

#include <cstdarg>
#include <cstdio>

#include "OS_Mutex.h"

enum {
    LOG_FATAL = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
};

// Receives every message that passes the threshold: its level and its text
// (without time stamp or tag), valid only during the call.
typedef int (*LogCallback)(int level, const char* text);

// The diagnostic log: each message goes to the callback, the console and the file.
class OS_Log {
public:
    static constexpr int kStampSize = 64;
    static constexpr int kTextSize = 512; // longer messages are cut to 511 characters

    OS_Log() = default;
    OS_Log(const OS_Log&) = delete;
    OS_Log& operator=(const OS_Log&) = delete;

    // Opens `path` with fopen(path, mode) unless it is null, then lets every
    // level through and creates the file lock. -1 when the file cannot be opened
    // (nothing changes) or the lock cannot be created.
    int Open(const char* path, const char* mode);
    int Close();
    int Flush();
    void SetLevel(int level);
    void SetCallback(LogCallback fn);
    void SetEcho(bool on);
    // -1 when the level is above the threshold, else 0.
    int Write(int level, const char* format, va_list args);

private:
    FILE* m_file = nullptr;
    OS_Mutex m_lock;
    int m_level = LOG_FATAL;
    LogCallback m_callback = nullptr;
    bool m_echo = true;
};

// The program log, one per process.
extern OS_Log g_log;

int LogFatal(OS_Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogError(OS_Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogWarning(OS_Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogInfo(OS_Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogDebug(OS_Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
