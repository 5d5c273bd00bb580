// The running instance's end of the command socket: accept4(2), recv(2) and
// send(2) on non-blocking local sockets watched by the event loop.
#include "CommandServer.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include "CommandChannel.h"
#include "CommandListener.h"
#include "OS_Log.h"

struct CommandServer::Connection {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::string line;
    bool dispatched = false;

    ~Connection()
    {
        notifier.reset();
        if (fd >= 0)
            close(fd);
    }
};

CommandServer::CommandServer(int listeningSocket, CommandListener* listener, QObject* parent)
    : QObject(parent)
    , m_listening(listeningSocket)
    , m_listener(listener)
{
    if (m_listening < 0)
        return;
    m_incoming = std::make_unique<QSocketNotifier>(m_listening, QSocketNotifier::Read);
    connect(m_incoming.get(), &QSocketNotifier::activated, this, &CommandServer::OnIncoming);
}

CommandServer::~CommandServer() = default;

void CommandServer::OnIncoming()
{
    while (m_connections.size() < kMaxConnections) {
        const int fd = accept4(m_listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LogError(&g_log, "command server: cannot accept a connection: %s\n", strerror(errno));
            return;
        }
        long uid = -1;
        if (!CommandChannel::PeerIsSameUser(fd, uid)) {
            LogError(&g_log, "command server: a program of another user (uid %ld) sent a command: denied\n", uid);
            const char denied[] = "denied\n";
            ssize_t sent = send(fd, denied, sizeof denied - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            close(fd);
            continue;
        }
        const uint64_t id = m_nextId++;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(connection->notifier.get(), &QSocketNotifier::activated, this, [this, id] { OnReadable(id); });
        m_connections[id] = std::move(connection);
        QTimer::singleShot(kReadTimeoutMs, this, [this, id] {
            auto it = m_connections.find(id);
            if (it != m_connections.end() && !it->second->dispatched) {
                LogError(&g_log, "command server: a client sent no whole command within %d ms\n", kReadTimeoutMs);
                Drop(id);
            }
        });
    }
    // Full: the rest wait in the socket's queue until a connection ends.
    m_incoming->setEnabled(false);
}

void CommandServer::OnReadable(uint64_t id)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    Connection& c = *it->second;
    char chunk[128];
    for (;;) {
        const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            if (n < 0)
                LogError(&g_log, "command server: cannot read a command: %s\n", strerror(errno));
            Drop(id); // the client left before its command was whole
            return;
        }
        c.line.append(chunk, static_cast<size_t>(n));
        const size_t eol = c.line.find('\n');
        if (eol != std::string::npos) {
            c.line.resize(eol);
            break;
        }
        if (c.line.size() > CommandChannel::kMaxLine) {
            LogError(&g_log, "command server: a command longer than %zu bytes: refused\n", CommandChannel::kMaxLine);
            Answer(id, "unknown");
            return;
        }
    }
    // The window acts on it from the event loop, not from inside this
    // notifier: a message box it shows runs an event loop of its own.
    c.dispatched = true;
    c.notifier->setEnabled(false);
    QTimer::singleShot(0, this, [this, id] { Dispatch(id); });
}

void CommandServer::Dispatch(uint64_t id)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    const std::string command = it->second->line;
    const std::string reply = m_listener->OnCommand(command);
    LogInfo(&g_log, "command from the command line: %s -> %s\n", command.c_str(), reply.c_str());
    Answer(id, reply);
}

void CommandServer::Answer(uint64_t id, const std::string& reply)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    // One short line into an empty socket buffer: it never waits.
    const std::string line = reply + "\n";
    const ssize_t sent = send(it->second->fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(line.size()))
        LogError(&g_log, "command server: cannot answer \"%s\": %s\n", reply.c_str(),
                 sent < 0 ? strerror(errno) : "the answer was cut short");
    Drop(id);
}

void CommandServer::Drop(uint64_t id)
{
    m_connections.erase(id);
    if (m_incoming && m_connections.size() < kMaxConnections)
        m_incoming->setEnabled(true);
}
