#include "RepairFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OS_Log.h"

RepairFile::~RepairFile()
{
    Close();
}

int RepairFile::Fail(const char* what)
{
    m_error = errno;
    LogError(&g_log, "cannot %s %s: %s\n", what, m_path.c_str(), strerror(m_error));
    return -1;
}

int RepairFile::Open(const std::string& path, bool write)
{
    Close();
    m_path = path;
    // O_NONBLOCK: opening a pipe or a device does not wait for its other end.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    m_writable = write;
    m_fd = write ? open(path.c_str(), O_RDWR | flags) : -1;
    if (m_fd < 0 && (!write || errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
        m_writable = false;
        m_fd = open(path.c_str(), O_RDONLY | flags);
    }
    if (m_fd < 0) {
        m_error = errno;
        if (m_error == ELOOP)
            LogInfo(&g_log, "%s is a symbolic link: left as it is\n", path.c_str());
        else
            LogError(&g_log, "cannot open %s: %s\n", path.c_str(), strerror(m_error));
        return -1;
    }
    struct stat st {};
    if (fstat(m_fd, &st) < 0) {
        Fail("look at");
        Close();
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        m_error = EINVAL;
        LogInfo(&g_log, "%s is not a regular file: left as it is\n", path.c_str());
        Close();
        return -1;
    }
    // Reads and writes of a regular file never wait on anyone: back to the
    // ordinary mode.
    const int now = fcntl(m_fd, F_GETFL);
    if (now < 0 || fcntl(m_fd, F_SETFL, now & ~O_NONBLOCK) < 0) {
        Fail("set up");
        Close();
        return -1;
    }
    return 0;
}

int RepairFile::Create(const std::string& folder, const std::string& stem)
{
    Close();
    std::string name = folder;
    if (!name.empty() && name.back() != '/')
        name += '/';
    name += stem + "XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // mkostemp creates the name with O_EXCL and mode 0600.
    m_fd = mkostemp(buffer.data(), O_CLOEXEC);
    m_path = buffer.data();
    if (m_fd < 0) {
        m_path = name;
        return Fail("create");
    }
    m_writable = true;
    return 0;
}

int RepairFile::TryLock()
{
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    if (errno == EWOULDBLOCK) {
        m_error = errno;
        return 1;
    }
    return Fail("lock");
}

void RepairFile::Unlock()
{
    if (flock(m_fd, LOCK_UN) < 0)
        Fail("unlock");
}

void RepairFile::Close()
{
    if (m_fd >= 0)
        close(m_fd); // releases the lock with it
    m_fd = -1;
    m_writable = false;
}

int RepairFile::Stat(Facts* facts)
{
    struct stat st {};
    if (fstat(m_fd, &st) < 0)
        return Fail("look at");
    facts->device = static_cast<uint64_t>(st.st_dev);
    facts->inode = static_cast<uint64_t>(st.st_ino);
    facts->size = static_cast<int64_t>(st.st_size);
    facts->allocated = static_cast<int64_t>(st.st_blocks) * 512;
    facts->changed_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    facts->mode = st.st_mode & 07777;
    facts->owner = st.st_uid;
    facts->group = st.st_gid;
    return 0;
}

int64_t RepairFile::ReadAt(int64_t at, void* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(m_fd, static_cast<char*>(data) + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Fail("read");
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int RepairFile::WriteAt(int64_t at, const void* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t put =
            pwrite(m_fd, static_cast<const char*>(data) + done, n - done, static_cast<off_t>(at + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return Fail("write");
        done += static_cast<size_t>(put);
    }
    return 0;
}

int RepairFile::Truncate(int64_t size)
{
    while (ftruncate(m_fd, static_cast<off_t>(size)) < 0) {
        if (errno != EINTR)
            return Fail("set the size of");
    }
    return 0;
}

int RepairFile::Reserve(int64_t size)
{
    struct stat st {};
    if (fstat(m_fd, &st) < 0)
        return Fail("look at");
    if (st.st_size >= size)
        return 0;
    const int error = posix_fallocate(m_fd, st.st_size, static_cast<off_t>(size - st.st_size));
    if (error != 0) {
        errno = error;
        return Fail("make room in");
    }
    return 0;
}

int RepairFile::Sync()
{
    return fsync(m_fd) < 0 ? Fail("save") : 0;
}

int RepairFile::TakeModeOf(const Facts& facts)
{
    struct stat st {};
    if (fstat(m_fd, &st) < 0)
        return Fail("look at");
    // The owner first: a change of owner may clear the set-id bits.
    if ((st.st_uid != facts.owner || st.st_gid != facts.group) && fchown(m_fd, facts.owner, facts.group) < 0)
        return Fail("give the original's owner to");
    if (fchmod(m_fd, static_cast<mode_t>(facts.mode)) < 0)
        return Fail("give the original's permissions to");
    return 0;
}

bool RepairFile::OutOfRoom() const
{
    return m_error == ENOSPC || m_error == EFBIG || m_error == EDQUOT;
}
