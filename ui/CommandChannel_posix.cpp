// The command socket over POSIX: AF_UNIX stream sockets, flock(2) for the
// instance lock, SO_PEERCRED for the user at the other end.
#include "CommandChannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string Trimmed(const std::string& dir)
{
    std::string::size_type end = dir.size();
    while (end > 0 && dir[end - 1] == '/')
        --end;
    return dir.substr(0, end);
}

std::string Uid()
{
    return std::to_string(static_cast<unsigned long>(getuid()));
}

// An answer names at most one file.
constexpr size_t kMaxAnswer = 16384;

long long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The socket's and the lock's names for this user; `create` makes the
// private folder that stands in for a missing runtime folder.
int Locate(bool create, std::string& socketPath, std::string& lockPath, std::string& reason)
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && runtime[0] == '/') {
        folder = Trimmed(runtime) + "/";
    } else if (CommandChannel::PrivateFolder("/tmp", create, folder, reason) < 0) {
        return -1;
    }
    socketPath = folder + "quorvix-" + Uid() + ".sock";
    lockPath = folder + "quorvix-" + Uid() + ".lock";
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        reason = "the socket's name \"" + socketPath + "\" is longer than the " +
                 std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes a local socket's name may have";
        return -1;
    }
    return 0;
}

sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size()); // Locate checked the length
    return address;
}

// Waits until `fd` is ready for `events` or `deadline` (NowMs) passes: 1
// ready, 0 timed out, -1 failed (errno).
int WaitReady(int fd, short events, long long deadline)
{
    for (;;) {
        const long long left = deadline - NowMs();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
    }
}

} // namespace

CommandChannel::~CommandChannel()
{
    if (m_listener >= 0) {
        // Removed while the lock is still held: the socket is this process's.
        unlink(m_socketPath.c_str());
        close(m_listener);
    }
    if (m_lock >= 0)
        close(m_lock);
}

int CommandChannel::PrivateFolder(const std::string& base, bool create, std::string& folder, std::string& reason)
{
    const std::string dir = Trimmed(base) + "/quorvix-" + Uid();
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = "cannot make the folder " + dir + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        reason = "no folder " + dir + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = dir + " is not a folder";
        return -1;
    }
    if (st.st_uid != getuid()) {
        reason = "the folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = "the folder " + dir + " is open to other users (mode " + mode + ")";
        return -1;
    }
    folder = dir + "/";
    return 0;
}

int CommandChannel::Claim(std::string& reason)
{
    if (m_listener >= 0)
        return 1;
    std::string socketPath;
    std::string lockPath;
    if (Locate(true, socketPath, lockPath, reason) < 0)
        return -1;
    m_lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0) {
        reason = "cannot open the lock file " + lockPath + ": " + strerror(errno);
        return -1;
    }
    if (flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(m_lock);
        m_lock = -1;
        if (error == EWOULDBLOCK)
            return 0;
        reason = "cannot lock " + lockPath + ": " + strerror(error);
        return -1;
    }

    // Whatever fails from here lets the lock go again: the program then runs
    // without taking commands, as it would without a runtime folder.
    auto fail = [&](const std::string& why) {
        reason = why;
        close(m_lock);
        m_lock = -1;
        return -1;
    };
    // The lock is this process's, so a socket still there has no instance
    // behind it.
    struct stat st;
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(socketPath + " is not a socket: something else stands where the command socket belongs");
        if (unlink(socketPath.c_str()) != 0)
            return fail("cannot remove the socket " + socketPath + " left by an instance that ended: " + strerror(errno));
        m_replacedStale = true;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(std::string("cannot make a local socket: ") + strerror(errno));
    const sockaddr_un address = AddressOf(socketPath);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        return fail("cannot make the socket " + socketPath + ": " + strerror(error));
    }
    if (chmod(socketPath.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        const int error = errno;
        unlink(socketPath.c_str());
        close(fd);
        return fail("cannot listen on " + socketPath + ": " + strerror(error));
    }
    m_listener = fd;
    m_socketPath = socketPath;
    return 1;
}

bool CommandChannel::PeerIsSameUser(int socket, long& peerUid)
{
    struct ucred credentials;
    socklen_t size = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        peerUid = -1;
        return false;
    }
    peerUid = static_cast<long>(credentials.uid);
    return credentials.uid == getuid();
}

int CommandChannel::Send(const std::string& command, std::string& reply, std::string& reason, int timeoutMs,
                         int retryMs)
{
    std::string socketPath;
    std::string lockPath;
    if (Locate(false, socketPath, lockPath, reason) < 0)
        return -1;
    const sockaddr_un address = AddressOf(socketPath);
    const long long start = NowMs();
    int fd = -1;
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            reason = std::string("cannot make a local socket: ") + strerror(errno);
            return -1;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        close(fd);
        // EAGAIN: the instance's queue of connections is full.
        const bool absent = error == ENOENT || error == ECONNREFUSED;
        if ((absent || error == EAGAIN) && NowMs() - start < retryMs) {
            struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (error == ENOENT)
            reason = "no socket at " + socketPath;
        else if (error == ECONNREFUSED)
            reason = "the socket " + socketPath + " was left by an instance that ended";
        else
            reason = "cannot connect to " + socketPath + ": " + strerror(error);
        return error == EAGAIN ? -2 : -1;
    }

    long uid = -1;
    if (!PeerIsSameUser(fd, uid)) {
        close(fd);
        reason = "the socket " + socketPath + " is another user's (uid " + std::to_string(uid) + ")";
        return -2;
    }
    const long long deadline = NowMs() + timeoutMs;
    const std::string line = command + "\n";
    std::string sendError;
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && WaitReady(fd, POLLOUT, deadline) > 0)
            continue;
        sendError = "cannot send the command to " + socketPath + ": " + (n < 0 ? strerror(errno) : "no progress");
        break;
    }

    // An instance that turns the command away may answer and close before
    // the command is through: its answer is still there to read.
    std::string answer;
    for (;;) {
        const size_t eol = answer.find('\n');
        if (eol != std::string::npos) {
            reply = answer.substr(0, eol);
            close(fd);
            return 0;
        }
        const int ready = WaitReady(fd, POLLIN, deadline);
        if (ready <= 0) {
            reason = ready == 0 ? "no answer within " + std::to_string(timeoutMs / 1000) + " s"
                                : std::string("cannot wait for the answer: ") + strerror(errno);
            close(fd);
            return -2;
        }
        char chunk[512];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (!sendError.empty())
                reason = sendError;
            else if (n < 0)
                reason = std::string("cannot read the answer: ") + strerror(errno);
            else
                reason = "the instance closed the connection without an answer";
            close(fd);
            return -2;
        }
        answer.append(chunk, static_cast<size_t>(n));
        if (answer.size() > kMaxAnswer && answer.find('\n') == std::string::npos) {
            reason = "the answer is longer than " + std::to_string(kMaxAnswer) + " bytes";
            close(fd);
            return -2;
        }
    }
}
