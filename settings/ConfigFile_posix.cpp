#include "ConfigFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OS_Log.h"

namespace {

// What a file that is not a regular one is, for log lines.
const char* KindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
    }
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    // Closes it now: 0, or -1 with errno (a delayed write error shows here).
    int Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return close(fd);
    }

private:
    int m_fd;
};

// Writes all of `size` bytes; 0, or -1 with errno.
int WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// A name in `dir` that no other save uses at the same time: the process, a
// counter and the clock. The file is created exclusively, so a name that is
// taken is only tried again with the next one.
std::string TemporaryName(const std::string& dir, const std::string& base)
{
    static std::atomic<unsigned> s_counter{0};
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".%ld-%u-%lx", static_cast<long>(getpid()), s_counter++,
             static_cast<unsigned long>(now.tv_nsec));
    return dir + "." + base + suffix;
}

} // namespace

void ConfigFile::ReadFile()
{
    m_text.clear();
    m_state = State::kUnusable;
    const char* path = m_path.c_str();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    Descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd.Get() < 0) {
        const int error = errno;
        if (error == ENOENT && lstat(path, &st) != 0) {
            m_state = State::kMissing; // nothing there: a new file may be begun
            return;
        }
        if (error == ENOENT) {
            LogError(&g_log, "settings file %s is a symbolic link to a file that is not there: not used\n", path);
            m_readError = Error::kSymlink;
        } else if (error == ENXIO && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            // A socket answers "no such device or address": say what is there instead.
            LogError(&g_log, "settings file %s is %s, not a regular file: not used\n", path, KindOf(st.st_mode));
            m_readError = Error::kNotRegularFile;
        } else {
            LogError(&g_log, "cannot open the settings file %s: %s\n", path, strerror(error));
            m_readError = Error::kSystem;
            m_readErrno = error;
        }
        Fail(m_readError, m_readErrno);
        return;
    }
    if (fstat(fd.Get(), &st) != 0) {
        m_readErrno = errno;
        m_readError = Error::kSystem;
        LogError(&g_log, "cannot examine the settings file %s: %s\n", path, strerror(m_readErrno));
        Fail(m_readError, m_readErrno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        LogError(&g_log, "settings file %s is %s, not a regular file: not used\n", path, KindOf(st.st_mode));
        m_readError = Error::kNotRegularFile;
        Fail(m_readError);
        return;
    }

    // Read to the end (a size of 0 does not prove a file empty), at most one
    // byte over the limit.
    char chunk[16384];
    for (;;) {
        const ssize_t n = read(fd.Get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_readErrno = errno;
            m_readError = Error::kSystem;
            LogError(&g_log, "cannot read the settings file %s: %s\n", path, strerror(m_readErrno));
            m_text.clear();
            Fail(m_readError, m_readErrno);
            return;
        }
        if (n == 0)
            break;
        if (m_text.size() + static_cast<size_t>(n) > kMaxFileSize) {
            LogError(&g_log, "settings file %s is larger than %zu bytes: not used\n", path, kMaxFileSize);
            m_text.clear();
            m_readError = Error::kFileTooLarge;
            Fail(m_readError);
            return;
        }
        m_text.append(chunk, static_cast<size_t>(n));
    }
    m_state = State::kRead;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        m_link = true;
        LogInfo(&g_log, "settings file %s is a symbolic link: read through it, never written\n", path);
    }
}

int ConfigFile::WriteFile()
{
    const char* path = m_path.c_str();
    // What stands there now: a regular file keeps its permission bits; a link
    // or anything else is not replaced.
    struct stat st;
    bool exists = false;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            LogError(&g_log, "settings file %s is a symbolic link, never written through: not saved\n", path);
            Fail(Error::kSymlink);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            LogError(&g_log, "settings file %s is %s, not a regular file: not saved\n", path, KindOf(st.st_mode));
            Fail(Error::kNotRegularFile);
            return -1;
        }
        exists = true;
    } else if (errno != ENOENT) {
        const int error = errno;
        LogError(&g_log, "cannot examine the settings file %s: %s\n", path, strerror(error));
        Fail(Error::kSystem, error);
        return -1;
    }

    // The new text goes into a file of its own in the same folder (a rename
    // does not cross file systems), created exclusively: never through a link
    // or into a file that another save is writing.
    const size_t slash = m_path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    std::string temporary;
    int created = -1;
    for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
        temporary = TemporaryName(dir, base);
        // A new file gets 0666 less the umask, as any file the user makes.
        created = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exists ? 0600 : 0666);
        if (created < 0 && errno != EEXIST)
            break;
    }
    if (created < 0) {
        const int error = errno;
        LogError(&g_log, "cannot save the settings file %s: cannot create a file beside it: %s\n", path,
                 strerror(error));
        Fail(Error::kSystem, error);
        return -1;
    }
    Descriptor fd(created);

    // The old file's permission bits, and its owner when root saves a user's
    // file. Where the file system cannot take them the new file stays 0600,
    // never more open than the old one.
    if (exists && fchmod(fd.Get(), st.st_mode & 07777) != 0)
        LogWarning(&g_log, "settings file %s: cannot keep its permissions %04o: %s\n", path,
                   static_cast<unsigned>(st.st_mode & 07777), strerror(errno));
    if (exists && geteuid() == 0 && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd.Get(), st.st_uid, st.st_gid) != 0)
        LogWarning(&g_log, "settings file %s: cannot keep its owner: %s\n", path, strerror(errno));

    const char* step = nullptr;
    if (WriteAll(fd.Get(), m_text.data(), m_text.size()) != 0)
        step = "writing";
    else if (fsync(fd.Get()) != 0)
        step = "flushing it to the disk";
    else if (fd.Close() != 0)
        step = "closing it";
    else if (rename(temporary.c_str(), path) != 0)
        step = "renaming it over the old one";
    if (step) {
        const int error = errno;
        LogError(&g_log, "cannot save the settings file %s: %s failed: %s\n", path, step, strerror(error));
        if (unlink(temporary.c_str()) != 0)
            LogError(&g_log, "cannot remove %s: %s\n", temporary.c_str(), strerror(errno));
        Fail(Error::kSystem, error);
        return -1;
    }

    // The rename itself reaches the disk with the folder.
    const std::string folder = dir.empty() ? std::string(".") : dir;
    Descriptor dirFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() < 0 || fsync(dirFd.Get()) != 0)
        LogWarning(&g_log, "settings file %s saved, but its folder was not flushed to the disk: %s\n", path,
                   strerror(errno));
    return 0;
}
