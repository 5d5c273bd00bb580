#pragma once

#include <cstdint>
#include <memory>

// Told when a stream stops for good: the sharing was ended (by the user from
// the desktop, or by the portal), the node went away, or the connection to
// PipeWire failed. Called at most once per Open, on the stream's own thread;
// it must not call back into the stream's Open or Close.
class PipeWireStreamListener {
public:
    virtual void OnStreamEnded(const char* reason) = 0;

protected:
    ~PipeWireStreamListener() = default;
};

// Receives the pictures of one PipeWire video node (a shared monitor) on a
// thread of its own and keeps the newest one, 4 bytes per pixel in the order
// blue, green, red and an unused byte, rows from the top down with no gap:
// the layout of the X11 screen grabber. Negotiates BGRx, BGRA, RGBx or RGBA in
// shared memory, four buffers where the node allows. A node sends a picture
// only when the screen changed, so the same picture may be copied many times.
//
// The copy and query operations may be called from any thread while the
// stream runs; Open and Close from one owning thread.
class PipeWireStream {
public:
    // Open waits at most this long for the node to agree on a format.
    static constexpr int kFormatTimeoutMs = 5000;

    PipeWireStream();
    ~PipeWireStream(); // closes
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects to PipeWire through `fd` (a connection the screen cast portal
    // opened; the stream uses a duplicate, the caller keeps its own) and
    // reads `node`. Returns 0 once a format is agreed (Width() and Height()
    // are then known), or -1, with the cause in the log, when it could not
    // connect or no format came within timeoutMs. An open stream is closed
    // first. The listener, which may be null, must outlive the stream's Close.
    int Open(int fd, uint32_t node, PipeWireStreamListener* listener, int timeoutMs = kFormatTimeoutMs);
    // Stops the thread and disconnects. Nothing is reported to the listener.
    void Close();
    bool IsOpen() const;

    // The size of the node's pictures in pixels: of the format agreed last,
    // 0 before Open succeeded. It changes when the node renegotiates (the
    // monitor's mode changed).
    int32_t Width() const;
    int32_t Height() const;
    // Pictures received since Open (every one, also those never copied).
    uint64_t PicturesReceived() const;
    // True once the stream stopped for good (what the listener was told).
    bool Ended() const;

    // Copies the newest picture when it is width x height pixels, width x 4 x
    // height bytes. 0, or -1 when no picture arrived yet or it has another size.
    int CopyPicture(uint8_t* destination, int32_t width, int32_t height) const;
    // Copies the rectangle (x, y, w, h) of the newest picture, rows following
    // each other with no gap. 0, or -1 when no picture arrived yet or the
    // rectangle does not lie inside it.
    int CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h) const;

private:
    struct Cell;
    std::unique_ptr<Cell> m_cell;
};
