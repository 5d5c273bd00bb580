// The kernel's side of the camera layer's system calls.
#include "V4l2Syscalls.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {
class KernelSyscalls : public V4l2Syscalls {
public:
    int Open(const char* path, int flags) override
    {
        int fd;
        // A signal can interrupt a slow open, so EINTR repeats it.
        do
            fd = ::open(path, flags | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        return fd;
    }

    // Not repeated on EINTR: Linux has already freed the descriptor, and its number may belong to
    // another thread by then.
    int Close(int fd) override { return ::close(fd); }

    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        int rc;
        do
            rc = ::ioctl(fd, request, arg);
        while (rc < 0 && errno == EINTR);
        return rc;
    }

    void* Mmap(size_t length, int prot, int flags, int fd, int64_t offset) override
    {
        return ::mmap(nullptr, length, prot, flags, fd, static_cast<off_t>(offset));
    }

    int Munmap(void* addr, size_t length) override { return ::munmap(addr, length); }

    // EINTR reaches the caller as -1; repeating here would restart the full timeout.
    int Poll(struct pollfd* fds, unsigned count, int timeoutMs) override
    {
        return ::poll(fds, count, timeoutMs);
    }

    int EventOpen() override { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

    // Adds 1 to the counter, so two signals before a read merge into one wake-up with value 2.
    int EventSignal(int fd) override { return ::eventfd_write(fd, 1); }

    int ListDir(const char* path, std::vector<std::string>* names) override
    {
        DIR* dir = ::opendir(path);
        if (!dir)
            return -1;
        // Names are appended; what the vector already holds stays.
        while (struct dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names->push_back(name);
        }
        ::closedir(dir);
        return 0;
    }

    int ReadLink(const char* path, std::string* target) override
    {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(path, buffer, sizeof(buffer));
        if (n < 0)
            return -1;
        // readlink cuts long targets silently and adds no terminator. A completely filled buffer
        // may therefore be a cut one: with 4096 bytes, 4095 is accepted and 4096 refused.
        if (static_cast<size_t>(n) >= sizeof(buffer)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        target->assign(buffer, static_cast<size_t>(n));
        return 0;
    }
};

KernelSyscalls g_kernel;
// Null stands for g_kernel.
std::atomic<V4l2Syscalls*> g_current{nullptr};
} // namespace

V4l2Syscalls* GetV4l2Syscalls()
{
    // Loaded once, so the test and the result use the same pointer even if it is replaced
    // meanwhile.
    V4l2Syscalls* s = g_current.load();
    return s ? s : &g_kernel;
}

void SetV4l2Syscalls(V4l2Syscalls* syscalls)
{
    // Only the pointer is kept; the object must outlive its use.
    g_current.store(syscalls);
}
