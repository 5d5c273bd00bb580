#pragma once

#include <string>

// The place where the user's running instance of the program takes commands
// from the command line ("Quorvix --start"): a local stream socket in the
// user's runtime folder, $XDG_RUNTIME_DIR, named "quorvix-<uid>.sock". Where
// XDG_RUNTIME_DIR is not set (or not absolute), the folder is
// "/tmp/quorvix-<uid>/", made for the user alone (mode 0700); one that exists
// but belongs to someone else, is open to others or is a link is refused.
//
// Which process is the running instance is decided by a lock beside the
// socket ("quorvix-<uid>.lock", flock(2)): the instance holds it as long as it
// runs, and the kernel lets it go when the process ends, however it ends. A
// socket found without a holder of the lock was left by an instance that was
// killed; the next instance replaces it.
//
// Only the same user is answered: the socket is made mode 0600 in a folder of
// the user's, and both sides check the other's uid (SO_PEERCRED).
//
// The protocol: the client sends one line, the command ("start", "stop",
// "toggle", "show"), and the instance answers with one line, its status
// word and what follows it (see Quorvix::OnCommand), then closes.
class CommandChannel {
public:
    // How long a command waits for its answer. A start that brings up a
    // message in the window (the screen-size reminder, or why it cannot
    // start) answers once the message is dismissed.
    static constexpr int kAnswerTimeoutMs = 30000;
    // The longest command line the instance reads.
    static constexpr size_t kMaxLine = 64;

    CommandChannel() = default;
    // The socket this process made is removed and the lock let go.
    ~CommandChannel();
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    // Makes this process the user's running instance: takes the lock,
    // replaces a socket left by an instance that ended, and listens.
    // 1 when this process is the running instance now (ListeningSocket()),
    // 0 when another process is, -1 when there is no channel (`reason`).
    int Claim(std::string& reason);
    // The listening socket once claimed (non-blocking), else -1.
    int ListeningSocket() const { return m_listener; }
    const std::string& SocketPath() const { return m_socketPath; }
    // Whether Claim found a socket left by an instance that ended.
    bool ReplacedStaleSocket() const { return m_replacedStale; }

    // Sends `command` to the running instance and waits up to `timeoutMs`
    // for its answer, trying again for up to `retryMs` while no instance
    // listens (one may be starting). 0 with the answer in `reply` (without
    // its line break); -1 when no instance runs, -2 when the instance did
    // not answer or is another user's; the cause in `reason`.
    static int Send(const std::string& command, std::string& reply, std::string& reason,
                    int timeoutMs = kAnswerTimeoutMs, int retryMs = 0);

    // Whether the process at the other end of the connected local socket
    // `socket` runs as this process's user; false with `peerUid` set to its
    // user, or to -1 when the system does not say.
    static bool PeerIsSameUser(int socket, long& peerUid);

    // The user's private folder below `base` ("<base>/quorvix-<uid>/"), made
    // with mode 0700 when `create` and missing. 0 with its name (ending
    // with "/") in `folder`; -1 with the cause in `reason` when it is
    // missing, cannot be made, or is not a folder of the user's alone.
    static int PrivateFolder(const std::string& base, bool create, std::string& folder, std::string& reason);

private:
    int m_lock = -1;
    int m_listener = -1;
    std::string m_socketPath;
    bool m_replacedStale = false;
};
