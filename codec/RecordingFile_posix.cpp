#include "RecordingFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "OS_Log.h"

namespace {

// How long a new file may be locked by someone else (a program that looked at
// it the moment it was made) before the lock is given up.
constexpr int kLockTries = 100;
constexpr long kLockWaitNs = 10 * 1000 * 1000;
// Copied per call when a file is put back.
constexpr size_t kCopyPiece = 8 * 1024 * 1024;
// Where space cannot be reserved and only the free room is checked, the file
// system's own blocks for the growing file (indirect blocks, the folder) are
// allowed for too: a 64th of the growth and this much.
constexpr int64_t kRoomSlack = 64 * 1024;

// A new file of the recording: created only when nothing has its name (not
// even a dangling symbolic link), never through a link. -1 with errno.
int CreateNew(const std::string& path)
{
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// The exclusive lock of a file just made. -1 with errno.
int Lock(int fd)
{
    for (int i = 0;; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (i == kLockTries)
            return -1;
        const timespec wait = { 0, kLockWaitNs };
        nanosleep(&wait, nullptr);
    }
}

// Allocates the file's blocks in [from, to) without changing its size. -1
// with errno.
int Allocate(int fd, int64_t from, int64_t to)
{
    if (to <= from)
        return 0;
    for (;;) {
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool Unsupported(int error)
{
    return error == EOPNOTSUPP || error == ENOSYS;
}

// Copies the first `size` bytes of `from` to `to`. -1 with errno.
int CopyContent(int from, int to, int64_t size)
{
    loff_t in = 0;
    loff_t out = 0;
    bool inKernel = true;
    std::vector<char> buffer;
    while (in < size) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(size - in, kCopyPiece));
        if (inKernel) {
            const ssize_t n = copy_file_range(from, &in, to, &out, piece, 0);
            if (n > 0)
                continue;
            if (n == 0) {
                errno = EIO; // the file is shorter than it was a moment ago
                return -1;
            }
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return -1;
            inKernel = false; // file systems that cannot copy between them: by hand
            buffer.resize(kCopyPiece);
        }
        const ssize_t n = pread(from, buffer.data(), piece, in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), out + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return -1;
            }
            done += w;
        }
        in += n;
        out += n;
    }
    return 0;
}

// Removes `path` when it is still the file open as `fd`.
void RemoveIfOurs(const std::string& path, int fd)
{
    struct stat open {};
    struct stat named {};
    if (fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev
        && open.st_ino == named.st_ino && unlink(path.c_str()) != 0)
        LogError(&g_log, "recording file: cannot remove %s: %s\n", path.c_str(), strerror(errno));
}

} // namespace

RecordingFile::~RecordingFile()
{
    Close();
}

int RecordingFile::Failed()
{
    m_error = errno;
    return -1;
}

int RecordingFile::Create(const std::string& path)
{
    Close();
    m_path = path;
    m_error = 0;
    m_position = 0;
    m_reserved = 0;
    m_roomOnly = false;
    const int fd = CreateNew(path);
    if (fd < 0)
        return Failed();
    if (Lock(fd) < 0) {
        m_error = errno;
        LogError(&g_log, "recording file: cannot lock %s: %s\n", path.c_str(), strerror(m_error));
        RemoveIfOurs(path, fd);
        close(fd);
        return -1;
    }
    m_fd = fd;
    return 0;
}

int RecordingFile::Write(const uint8_t* data, int size)
{
    if (m_fd < 0) {
        m_error = EBADF;
        return -1;
    }
    for (int done = 0; done < size;) {
        const ssize_t n = pwrite(m_fd, data + done, static_cast<size_t>(size - done), m_position);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Failed();
        if (n == 0) {
            m_error = EIO;
            return -1;
        }
        done += static_cast<int>(n);
        m_position += n;
    }
    return 0;
}

int64_t RecordingFile::Size()
{
    struct stat st {};
    if (m_fd < 0 || fstat(m_fd, &st) != 0) {
        m_error = m_fd < 0 ? EBADF : errno;
        return -1;
    }
    return st.st_size;
}

int64_t RecordingFile::Seek(int64_t offset, int whence)
{
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = m_position;
    } else if (whence == SEEK_END) {
        base = Size();
        if (base < 0)
            return -1;
    } else if (whence != SEEK_SET) {
        m_error = EINVAL;
        return -1;
    }
    int64_t position = 0;
    if (__builtin_add_overflow(base, offset, &position) || position < 0) {
        m_error = EINVAL;
        return -1;
    }
    m_position = position;
    return position;
}

int RecordingFile::Reserve(int64_t end)
{
    if (m_fd < 0) {
        m_error = EBADF;
        return -1;
    }
    if (end <= m_reserved)
        return 0;
    // The file may not grow past the process's limit: what is reserved must
    // fit below it.
    int64_t limit = INT64_MAX;
    struct rlimit fsize {};
    if (getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY)
        limit = static_cast<int64_t>(std::min<rlim_t>(fsize.rlim_cur, INT64_MAX));
    if (end > limit) {
        m_error = EFBIG;
        return -1;
    }
    int64_t target = end <= limit - kReserveStep ? end + kReserveStep : limit;
    for (;;) {
        if (!m_roomOnly) {
            if (Allocate(m_fd, m_reserved, target) == 0) {
                m_reserved = target;
                return 0;
            }
            if (Unsupported(errno)) {
                m_roomOnly = true;
                LogInfo(&g_log, "recording file: the file system of %s cannot reserve space (%s): its free room is "
                                "checked instead\n",
                        m_path.c_str(), strerror(errno));
                continue;
            }
            m_error = errno;
        } else {
            struct statvfs room {};
            const int64_t size = Size();
            if (size < 0)
                return -1;
            if (fstatvfs(m_fd, &room) != 0)
                return Failed();
            const long double free = static_cast<long double>(room.f_bavail) * room.f_frsize;
            const int64_t growth = target > size ? target - size : 0;
            // A file system that counts no blocks (ramfs) has no room to check.
            if (room.f_blocks == 0 || free >= static_cast<long double>(growth + growth / 64 + kRoomSlack)) {
                m_reserved = target;
                return 0;
            }
            m_error = ENOSPC;
        }
        // No room for the step: perhaps for what is needed.
        if (m_error != ENOSPC || target == end)
            return -1;
        target = end;
    }
}

int RecordingFile::Linked()
{
    struct stat st {};
    if (m_fd < 0 || fstat(m_fd, &st) != 0) {
        m_error = m_fd < 0 ? EBADF : errno;
        return -1;
    }
    return st.st_nlink > 0 ? 1 : 0;
}

int RecordingFile::Restore()
{
    if (m_fd < 0) {
        m_error = EBADF;
        return -1;
    }
    // Linux gives a file that lost its last name no new one (linkat through
    // /proc/self/fd refuses it with ENOENT), so its content moves to a new
    // file of its name.
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            m_error = ec.value();
            LogError(&g_log, "recording file: cannot make the folder %s again: %s\n", folder.c_str(),
                     ec.message().c_str());
            return -1;
        }
    }
    const int64_t size = Size();
    if (size < 0)
        return -1;
    const int fd = CreateNew(m_path);
    if (fd < 0) {
        m_error = errno;
        LogError(&g_log, "recording file: cannot create %s again: %s\n", m_path.c_str(), strerror(m_error));
        return -1;
    }
    const char* step = "lock";
    int ok = Lock(fd);
    if (ok == 0 && !m_roomOnly) {
        step = "reserve space for";
        ok = Allocate(fd, 0, std::max(m_reserved, size));
        if (ok < 0 && Unsupported(errno))
            ok = 0;
    }
    if (ok == 0) {
        step = "copy the recording into";
        ok = CopyContent(m_fd, fd, size);
    }
    if (ok < 0) {
        m_error = errno;
        LogError(&g_log, "recording file: cannot %s %s: %s\n", step, m_path.c_str(), strerror(m_error));
        RemoveIfOurs(m_path, fd);
        close(fd);
        return -1;
    }
    // The old file, without a name, goes with its space.
    close(m_fd);
    m_fd = fd;
    if (m_reserved < size)
        m_reserved = size;
    return 0;
}

int RecordingFile::Close()
{
    if (m_fd < 0)
        return 0;
    int result = 0;
    const int64_t size = Size();
    if (size < 0)
        LogError(&g_log, "recording file: cannot read the size of %s: %s\n", m_path.c_str(), strerror(m_error));
    // Cutting the file at its own size frees the blocks reserved beyond it.
    if (size >= 0 && m_reserved > size && ftruncate(m_fd, size) != 0) {
        result = Failed();
        LogError(&g_log, "recording file: cannot give back the space reserved for %s: %s\n", m_path.c_str(),
                 strerror(m_error));
    }
    if (close(m_fd) != 0 && result == 0)
        result = Failed();
    m_fd = -1;
    m_position = 0;
    m_reserved = 0;
    return result;
}

void RecordingFile::Discard()
{
    if (m_fd < 0)
        return;
    RemoveIfOurs(m_path, m_fd);
    close(m_fd);
    m_fd = -1;
    m_position = 0;
    m_reserved = 0;
}
