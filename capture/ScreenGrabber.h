#pragma once

#include <cstdint>

class VIDEODRIVER;

// Copies pictures of the primary screen out of its mirror.
class ScreenGrabber {
public:
    ScreenGrabber() = default;
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // Attaches a mirror of the whole primary screen; an open grabber is closed
    // first. -1 when no mirror could be attached.
    int Open(int32_t bitsPerPixel);
    void Close();
    bool IsOpen() const { return m_driver != nullptr; }

    // Copies the whole screen (PictureBytes() bytes). PictureBytes(), or -1 when
    // the grabber is closed or the screen could not be read.
    int CopyScreen(uint8_t* destination);
    // Copies the rectangle row by row, 4 bytes per pixel, the rows following
    // each other with no gap. 0, or -1 when the grabber is closed, the rectangle
    // does not lie inside the screen or the screen could not be read.
    int CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h);

    // The primary screen's place on the whole display, and its size.
    int32_t Left() const { return m_left; }
    int32_t Top() const { return m_top; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int32_t PictureBytes() const { return m_pictureBytes; }

private:
    VIDEODRIVER* m_driver = nullptr;
    int32_t m_left = 0;
    int32_t m_top = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_pictureBytes = 0;
};
