#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pollfd;

// Every system call the camera layer makes, behind one small interface. Each
// operation behaves like the POSIX call it is named after: -1 (MAP_FAILED for
// Mmap) with errno set on failure.
class V4l2Syscalls {
public:
    virtual ~V4l2Syscalls() = default;

    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    // Interrupted calls are repeated by the implementation.
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* Mmap(size_t length, int prot, int flags, int fd, int64_t offset) = 0;
    virtual int Munmap(void* addr, size_t length) = 0;
    virtual int Poll(struct pollfd* fds, unsigned count, int timeoutMs) = 0;
    // A descriptor that becomes readable once EventSignal has been called on it
    // (an eventfd); released with Close.
    virtual int EventOpen() = 0;
    virtual int EventSignal(int fd) = 0;
    // The names in a folder, without "." and "..", in no particular order.
    virtual int ListDir(const char* path, std::vector<std::string>* names) = 0;
    // The target of a symbolic link, as stored in the link.
    virtual int ReadLink(const char* path, std::string* target) = 0;
};

// The implementation in use: the kernel's, unless another has been put in its
// place. Tests put an in-process device there.
V4l2Syscalls* GetV4l2Syscalls();
// Null restores the kernel's. Only while no camera is open or being listed.
void SetV4l2Syscalls(V4l2Syscalls* syscalls);
