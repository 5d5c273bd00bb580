#pragma once

#include <cstdint>
#include <memory>

// A video source on the test desktop's PipeWire, standing in for a shared
// monitor whose pictures are known to the byte: it drives its own node and
// sends a picture on request, in a chosen byte order and with rows a chosen
// number of bytes apart (padding after each row filled with 0xEE).
//
// Pixel (x, y) has red x * 3, green y * 5 and blue x + y (all modulo 256),
// alpha 255.
class TestVideoSource {
public:
    enum class Order { BGRx, BGRA, RGBx, RGBA };

    TestVideoSource();
    ~TestVideoSource(); // stops, and the node goes away
    TestVideoSource(const TestVideoSource&) = delete;
    TestVideoSource& operator=(const TestVideoSource&) = delete;

    // Connects to PipeWire (XDG_RUNTIME_DIR) and creates the node. false on failure.
    bool Start(Order order, int width, int height, int stride);
    void Stop();
    // The node's id once it exists (0 before).
    uint32_t Node();
    // Sends one picture when a consumer is linked; false when none is yet.
    bool Send();

    static void Expected(int x, int y, uint8_t* r, uint8_t* g, uint8_t* b)
    {
        *r = uint8_t(x * 3);
        *g = uint8_t(y * 5);
        *b = uint8_t(x + y);
    }

private:
    struct Cell;
    std::unique_ptr<Cell> m_cell;
};

// A new connection to the test desktop's PipeWire, as the portal's
// OpenPipeWireRemote hands one out; -1 on failure.
int ConnectToPipeWire();
