#pragma once

#include <memory>

class CursorOverlay;

// Follows the display's mouse pointer for a CursorOverlay: its place on every
// update, its picture only after the pointer's shape changed. Use it from one
// thread at a time.
class CursorSource {
public:
    CursorSource() = default;
    ~CursorSource();
    CursorSource(const CursorSource&) = delete;
    CursorSource& operator=(const CursorSource&) = delete;

    // Connects to the display. -1, with an error line in the log, when the
    // display cannot be reached or cannot tell the pointer's shape.
    int Open();
    void Close();
    bool IsOpen() const { return m_cell != nullptr; }

    // Brings `overlay` up to date. The pointer is hidden in it while it is on
    // another screen. -1 (the overlay hidden) when the source is not open or
    // the display did not answer.
    int Update(CursorOverlay* overlay);

private:
    struct Cell;
    struct CellFree {
        void operator()(Cell* cell) const;
    };
    std::unique_ptr<Cell, CellFree> m_cell; // the platform's connection and state
};
