#include "SyncLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

SyncLog::~SyncLog()
{
    if (m_own && m_file)
        fclose(m_file);
}

int SyncLog::Open(const char* path)
{
    if (!path || strcmp(path, "-") == 0) {
        m_file = stdout;
        return 0;
    }
    m_file = fopen(path, "w");
    if (!m_file) {
        fprintf(stderr, "sync_source: cannot write %s: %s\n", path, strerror(errno));
        return -1;
    }
    m_own = true;
    return 0;
}

void SyncLog::Line(const char* format, ...)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_file)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(m_file, format, args);
    va_end(args);
    fputc('\n', m_file);
    fflush(m_file);
}
