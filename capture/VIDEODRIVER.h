#pragma once

#include <cstdint>
#include <memory>

// A mirror of the primary screen in shared memory, laid out as
//   [0, kHeaderSize)                header area, never read
//   [kHeaderSize, + width*height*4) the screen's rows from the top down,
//                                   4 bytes per pixel: blue, green, red, unused
// The platform layer attaches the mirror and keeps the rows that a copy is
// about to read up to date (Refresh).
class VIDEODRIVER {
public:
    static constexpr uint32_t kHeaderSize = 56004;

    // Bytes of a mirror of that size: bits_per_pixel / 8 x width x height plus the header.
    static uint32_t ExpectedSize(int32_t width, int32_t height, int32_t bitsPerPixel)
    {
        return uint32_t(bitsPerPixel / 8) * uint32_t(width) * uint32_t(height) + kHeaderSize;
    }

    // Why the last Attach failed.
    enum class Error {
        kNone,
        kNoDisplay,         // the display cannot be reached
        kNoSharedMemory,    // the display server shares no memory with the program (X11: no MIT-SHM
                            // extension, or the server cannot attach the segment, as on a remote display)
        kColourDepth,       // the screen's pixels are not 24/32-bit true colour; ScreenDepth() says its depth
        kSharedMemoryLimit, // the system refused a segment of the mirror's size: its shared memory limits
        kOther,             // anything else (the area or the depth asked for, memory): the log says what
    };

    VIDEODRIVER() = default;
    virtual ~VIDEODRIVER();
    VIDEODRIVER(const VIDEODRIVER&) = delete;
    VIDEODRIVER& operator=(const VIDEODRIVER&) = delete;

    // Mirrors the screen area (x, y, width, height). Success shows as a non-null
    // View(); failures are written to the log, with the cause in LastError(),
    // and -1 is returned. An attached mirror is detached first.
    int Attach(int32_t x, int32_t y, int32_t width, int32_t height, int32_t bitsPerPixel);
    // Undoes everything Attach did; View(), Pixels() and Header() are null afterwards.
    void Detach();
    // Brings `rows` full-width rows starting at `firstRow` up to date in the
    // mirror, at their own offsets. -1 when not attached, the rows lie outside
    // the mirror or the screen could not be read.
    int Refresh(int32_t firstRow, int32_t rows);

    Error LastError() const { return m_error; }
    // The screen's colour depth in bits as the last Attach found it; 0 when
    // it did not get that far.
    int32_t ScreenDepth() const { return m_depth; }

    const uint8_t* View() const { return m_view; }
    const uint8_t* Pixels() const { return m_pixels; }
    const uint8_t* Header() const { return m_header; }
    uint32_t ExpectedSize() const { return m_expectedSize; }

private:
    struct Cell;
    struct CellFree {
        void operator()(Cell* cell) const;
    };

    const uint8_t* m_view = nullptr;
    const uint8_t* m_pixels = nullptr;
    const uint8_t* m_header = nullptr;
    uint32_t m_expectedSize = 0;
    Error m_error = Error::kNone;
    int32_t m_depth = 0;
    std::unique_ptr<Cell, CellFree> m_cell; // the platform's connection and segment
};
