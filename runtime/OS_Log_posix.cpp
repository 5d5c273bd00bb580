#include "OS_Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The open(2) flags of an fopen mode, or -1 for a mode fopen does not take.
int ModeFlags(const char* mode)
{
    if (!mode)
        return -1;
    const bool update = strchr(mode, '+') != nullptr;
    int flags = 0;
    switch (mode[0]) {
    case 'a': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    case 'w': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'r': flags = update ? O_RDWR : O_RDONLY; break;
    default: return -1;
    }
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    return flags;
}

std::string NotRegular(mode_t mode)
{
    const char* kind = "something else";
    switch (mode & S_IFMT) {
    case S_IFDIR: kind = "a folder"; break;
    case S_IFIFO: kind = "a FIFO"; break;
    case S_IFCHR: kind = "a character device"; break;
    case S_IFBLK: kind = "a block device"; break;
    case S_IFSOCK: kind = "a socket"; break;
    }
    return std::string("not a regular file but ") + kind;
}

} // namespace

FILE* OS_Log::OpenFile(const char* path, const char* mode, uint64_t& size, std::string& reason)
{
    const int flags = ModeFlags(mode);
    if (flags < 0) {
        reason = strerror(EINVAL);
        return nullptr;
    }
    // Without O_NONBLOCK, opening a FIFO would wait for a reader.
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    struct stat st;
    if (fd < 0) {
        const int error = errno;
        // A FIFO without a reader, or a socket, answers "no such device or
        // address": say what is there instead.
        if (error == ENXIO && stat(path, &st) == 0 && !S_ISREG(st.st_mode))
            reason = NotRegular(st.st_mode);
        else
            reason = strerror(error);
        return nullptr;
    }
    if (fstat(fd, &st) != 0) {
        reason = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = NotRegular(st.st_mode);
        close(fd);
        return nullptr;
    }
    // A regular file never blocks; the flag goes for tidiness.
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        reason = strerror(errno);
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (!file) {
        reason = strerror(errno);
        close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
    return file;
}
