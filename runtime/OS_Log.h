#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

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

// The diagnostic log: every message to the callback and the file, warnings and errors to the console too.
class OS_Log {
public:
    static constexpr int kStampSize = 64;
    static constexpr int kTextSize = 512; // longer messages are cut to 511 characters

    OS_Log() = default;
    OS_Log(const OS_Log&) = delete;
    OS_Log& operator=(const OS_Log&) = delete;

    // Opens `path` as fopen(path, mode) would ("a" appends) unless it is null,
    // then lets every level through and creates the file lock. Only a regular
    // file is taken, and opening never waits: a FIFO, a folder or a device in
    // its place is refused at once. -1 when the file cannot be opened (nothing
    // changes; the cause in `reason` when one is given) or the lock cannot be
    // created.
    int Open(const char* path, const char* mode, std::string* reason = nullptr);
    // Keeps the file at about `limit` bytes: when Open finds it larger, and
    // whenever an entry takes it past `limit`, it is renamed to `previous`
    // (replacing an older one) and a new file is begun whose first line says
    // so. When the rename fails, the log goes on in the same file with a line
    // that says why, and it is tried again once the file has grown by another
    // `limit`. 0 (the default) never sets it aside. Call before Open.
    void SetRotation(const char* previous, uint64_t limit);
    int Close();
    int Flush();
    void SetLevel(int level);
    void SetCallback(LogCallback fn);
    void SetEcho(bool on);
    // -1 when the level is above the threshold, else 0. `subsystem` (may be
    // null) names where the entry comes from in the file and on the console;
    // the callback gets the text alone.
    int Write(int level, const char* format, va_list args);
    int Write(int level, const char* subsystem, const char* format, va_list args);

private:
    // The platform side (OS_Log_posix.cpp): opens the regular file `path`
    // without waiting on it, its size in `size`; null with the cause in
    // `reason` when it cannot be opened or is not a regular file.
    static FILE* OpenFile(const char* path, const char* mode, uint64_t& size, std::string& reason);
    // One entry into the file, counted. Under the lock.
    void Put(const char* stamp, const char* tag, const char* subsystem, const char* text);
    // Sets the file aside and begins a new one. Under the lock.
    void Rotate(const char* stamp);

    FILE* m_file = nullptr;
    std::string m_path;
    std::string m_mode;
    std::string m_previous;
    uint64_t m_limit = 0;
    uint64_t m_size = 0;         // of the file, as written through this object
    uint64_t m_rotateAbove = 0;  // the size past which the file is set aside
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

// The same, naming the subsystem the entry comes from.
int LogFatalIn(OS_Log* log, const char* subsystem, const char* format, ...) __attribute__((format(printf, 3, 4)));
int LogErrorIn(OS_Log* log, const char* subsystem, const char* format, ...) __attribute__((format(printf, 3, 4)));
int LogWarningIn(OS_Log* log, const char* subsystem, const char* format, ...) __attribute__((format(printf, 3, 4)));
int LogInfoIn(OS_Log* log, const char* subsystem, const char* format, ...) __attribute__((format(printf, 3, 4)));
int LogDebugIn(OS_Log* log, const char* subsystem, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Each library of the program names its subsystem once, in its build
// (QUORVIX_LOG_SUBSYSTEM="codec", …): every entry its files write then says
// where it comes from ("2026-12-14 09:30:00 [ERR]  camera    Camera: …").
#ifdef QUORVIX_LOG_SUBSYSTEM
#define LogFatal(log, ...) LogFatalIn(log, QUORVIX_LOG_SUBSYSTEM, __VA_ARGS__)
#define LogError(log, ...) LogErrorIn(log, QUORVIX_LOG_SUBSYSTEM, __VA_ARGS__)
#define LogWarning(log, ...) LogWarningIn(log, QUORVIX_LOG_SUBSYSTEM, __VA_ARGS__)
#define LogInfo(log, ...) LogInfoIn(log, QUORVIX_LOG_SUBSYSTEM, __VA_ARGS__)
#define LogDebug(log, ...) LogDebugIn(log, QUORVIX_LOG_SUBSYSTEM, __VA_ARGS__)
#endif
