#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class SyncLog;

// The picture half of the sync source: a window on the X server that shows,
// on the monotonic clock,
//  - a box, white for the first `flashMs` of every whole second from the
//    epoch on and black otherwise, and
//  - a time code under it: the milliseconds since the code's origin as
//    kBits boxes of kBitWidth x kBitHeight pixels, most significant first,
//    white for 1, redrawn every millisecond.
// A picture of the screen taken at any moment thus tells to the millisecond
// what moment it shows, whatever the phase of the taker's own ticks.
class SyncFlash {
public:
    static constexpr int kBoxSize = 128;
    static constexpr int kBits = 24; // 4.6 hours of milliseconds
    static constexpr int kBitWidth = 16; // one macroblock column: the boxes stay sharp in an MPEG-4 file
    static constexpr int kBitHeight = 32;
    static constexpr int kCodeTop = kBoxSize + 32;
    static constexpr int kWidth = kBits * kBitWidth;
    static constexpr int kHeight = kCodeTop + kBitHeight;

    SyncFlash();
    ~SyncFlash();
    SyncFlash(const SyncFlash&) = delete;
    SyncFlash& operator=(const SyncFlash&) = delete;

    // Connects to $DISPLAY and shows the window at (x, y) above every other.
    // 0, or -1 after a line in the log.
    int Open(int x, int y, SyncLog* log);
    // Draws until `stop`; logs each flash as "flash N SENT_US DONE_US" (the
    // moment it was asked for, the moment the server confirmed it drew it).
    // 0, or -1 when the server went away.
    int Run(int64_t epochUs, int64_t codeOriginUs, int flashMs, const std::atomic<bool>& stop);

private:
    struct Cell;
    std::unique_ptr<Cell> m_cell;
    SyncLog* m_log = nullptr;
};
