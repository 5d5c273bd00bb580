#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ScreenSource.h"
#include "VIDEODRIVER.h"


// Copies pictures of the X server's primary screen out of its mirror.
class ScreenGrabber : public ScreenSource {
public:
    ScreenGrabber() = default;
    ~ScreenGrabber() override;
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // Attaches a mirror of the whole primary screen; an open grabber is closed
    // first. -1 when no mirror could be attached.
    int Open(int32_t bitsPerPixel) override;
    void Close() override;
    bool IsOpen() const override { return m_driver != nullptr; }
    // The primary screen still has the size and place it was attached with.
    bool IsCurrent() const override;

    int CopyScreen(uint8_t* destination) override;
    int CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h) override;

    // The primary screen's place on the whole display, and its size.
    int32_t Left() const override { return m_left; }
    int32_t Top() const override { return m_top; }
    int32_t Width() const override { return m_width; }
    int32_t Height() const override { return m_height; }
    int32_t PictureBytes() const override { return m_pictureBytes; }

    bool NeedsPointerOverlay() const override { return true; }
    // The screen's new size when it changed, else that it cannot be read.
    std::string LostReason() const override;
    Failure LastFailure() const override { return m_failure; }
    uint64_t LastFailureFigure() const override { return m_failureFigure; }

private:
    std::unique_ptr<VIDEODRIVER> m_driver;
    int32_t m_left = 0;
    int32_t m_top = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_pictureBytes = 0;
    Failure m_failure = Failure::kNone;
    uint64_t m_failureFigure = 0;
};
