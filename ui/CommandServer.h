#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <QObject>

class CommandListener;
class QSocketNotifier;

// Answers the commands that reach the running instance's listening socket
// (CommandChannel), in the event loop of the thread that made it: each
// connection of the same user sends one line, which goes to the listener
// once the event loop is free, and gets the listener's answer. Nothing
// waits on a client: a connection is read as its data comes, one of another
// user is answered "denied", one that sends no whole line within a few
// seconds or a longer line than CommandChannel::kMaxLine is closed. Use it
// while the application object exists.
class CommandServer : public QObject {
    Q_OBJECT

public:
    // `listeningSocket` stays the channel's; `listener` must outlive this object.
    CommandServer(int listeningSocket, CommandListener* listener, QObject* parent = nullptr);
    // Closes the connections still open, unanswered.
    ~CommandServer() override;
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // A client that sends nothing whole within this time is let go.
    static constexpr int kReadTimeoutMs = 3000;
    // At most this many connections are open at once; more wait in the
    // socket's queue.
    static constexpr size_t kMaxConnections = 8;

private:
    struct Connection;

    void OnIncoming();
    void OnReadable(uint64_t id);
    void Dispatch(uint64_t id);
    void Answer(uint64_t id, const std::string& reply);
    void Drop(uint64_t id);

    int m_listening;
    CommandListener* m_listener;
    std::unique_ptr<QSocketNotifier> m_incoming;
    std::map<uint64_t, std::unique_ptr<Connection>> m_connections;
    uint64_t m_nextId = 1;
};
