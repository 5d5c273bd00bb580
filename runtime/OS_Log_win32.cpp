#include "OS_Log.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

// Windows has no FIFOs that a path names; a device name (NUL, CON) is refused
// as not being a regular file.
FILE* OS_Log::OpenFile(const char* path, const char* mode, uint64_t& size, std::string& reason)
{
    FILE* file = fopen(path, mode);
    if (!file) {
        reason = strerror(errno);
        return nullptr;
    }
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0) {
        reason = strerror(errno);
        fclose(file);
        return nullptr;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        reason = "not a regular file";
        fclose(file);
        return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
    return file;
}
