#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

// The sync source's record of what it did and when: one event a line, times
// in microseconds of the monotonic clock, written at once (a source that is
// killed leaves every line it wrote). Thread-safe.
class SyncLog {
public:
    SyncLog() = default;
    ~SyncLog();
    SyncLog(const SyncLog&) = delete;
    SyncLog& operator=(const SyncLog&) = delete;

    // Null or "-": standard output. 0, or -1 after a line on standard error.
    int Open(const char* path);
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::mutex m_lock;
    FILE* m_file = nullptr;
    bool m_own = false;
};
