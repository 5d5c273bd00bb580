#pragma once

#include <cstdint>
#include <memory>
#include <string>

// What the desktop's screen cast portal hands out for one shared monitor.
// Owns the PipeWire connection's descriptor: it is closed on destruction.
struct ScreenCastStream {
    ScreenCastStream() = default;
    ~ScreenCastStream();
    ScreenCastStream(ScreenCastStream&& other) noexcept;
    ScreenCastStream& operator=(ScreenCastStream&& other) noexcept;
    ScreenCastStream(const ScreenCastStream&) = delete;
    ScreenCastStream& operator=(const ScreenCastStream&) = delete;

    // Closes the descriptor (if any) and clears every field.
    void Reset();

    int pipeWireFd = -1;       // a connection to PipeWire that sees the shared node
    uint32_t node = 0;         // the PipeWire node that sends the pictures
    // The monitor's place and size as the portal reports them (0 when it does
    // not). Compositors differ: some give physical pixels, some logical ones
    // (physical / scale); the picture's own size comes from the stream.
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool pointerEmbedded = false; // the compositor draws the pointer into the pictures
    // Hands the same choice to the next Open without asking the user again;
    // empty when the portal gave none.
    std::string restoreToken;
};

// Shares a monitor through the desktop's screen cast portal on the session
// bus: CreateSession, SelectSources (one monitor; the pointer embedded when the
// portal offers it, else hidden; kept until revoked, with the restore token of
// an earlier choice), Start, OpenPipeWireRemote.
//
// Runs on the thread that owns the application object (the window thread):
// while it waits for the portal (and for the user's answer to its dialog) it
// runs a local event loop, so that thread's events go on being handled. Every
// wait ends at the caller's deadline.
class ScreenCastPortal {
public:
    enum class Failure {
        None,
        Missing, // no portal on the bus, or it cannot share a monitor
        Refused, // the user cancelled or refused the portal's dialog
        Failed,  // any other failure: an error answer, a timeout, no PipeWire connection
    };

    // An empty address means the session bus.
    explicit ScreenCastPortal(const std::string& busAddress = std::string());
    ~ScreenCastPortal(); // closes the portal session
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    // Starts sharing one monitor; an open session is closed first. 0 and *out
    // filled, or -1 with the kind in LastFailure() and a sentence for the log in
    // *reason (which may be null). Returns within about timeoutMs, however the
    // portal behaves.
    int Open(const std::string& restoreToken, int timeoutMs, ScreenCastStream* out, std::string* reason);
    // Ends the portal session: the portal stops the PipeWire node. Does nothing
    // without one.
    void Close();
    bool IsOpen() const;
    Failure LastFailure() const { return m_failure; }

private:
    struct Cell;
    std::unique_ptr<Cell> m_cell;
    Failure m_failure = Failure::None;
};
