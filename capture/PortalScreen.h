#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "PipeWireStream.h"
#include "ScreenCastPortal.h"
#include "ScreenSource.h"

// The screen of a Wayland desktop: one monitor shared through the desktop's
// screen cast portal, read from the PipeWire stream the portal hands out.
//
// The desktop sends a picture only when the screen changed; every copy gives
// the newest one, so a steady rate of copies repeats it. Pictures and capture
// rectangles are in the stream's pixels (physical pixels on most desktops,
// whatever the scale factor), with the monitor's top-left corner at (0, 0).
// The compositor draws the pointer into the pictures where the portal offers
// it; the program cannot draw one of its own here.
//
// Open runs on the window thread while an application object exists: the
// portal may show its dialog, and the thread's events are handled while the
// user answers. A sharing that the desktop or the user ends makes every copy
// fail from then on (LastFailure() kEnded); the next Open asks the portal again.
class PortalScreen : public ScreenSource, private PipeWireStreamListener {
public:
    // How long Open waits for the portal, the user's time in its dialog
    // included.
    static constexpr int kAskTimeoutMs = 180000;
    // How long Open waits for the first picture once the stream runs.
    static constexpr int kFirstPictureTimeoutMs = 5000;

    // An empty address means the session bus.
    explicit PortalScreen(const std::string& busAddress = std::string());
    ~PortalScreen() override;
    PortalScreen(const PortalScreen&) = delete;
    PortalScreen& operator=(const PortalScreen&) = delete;

    // Asks the portal for a monitor (with the restore token, if set, so that
    // the user is not asked again), opens its stream and waits for its first
    // picture. A sharing that still runs at the same size is kept. -1 during
    // another Open (Close during an Open ends the sharing it brings).
    int Open(int32_t bitsPerPixel) override;
    void Close() override;
    bool IsOpen() const override;
    bool IsCurrent() const override;

    int CopyScreen(uint8_t* destination) override;
    int CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h) override;

    int32_t Left() const override { return 0; }
    int32_t Top() const override { return 0; }
    int32_t Width() const override { return m_width; }
    int32_t Height() const override { return m_height; }
    int32_t PictureBytes() const override { return m_pictureBytes; }

    bool NeedsPointerOverlay() const override { return false; }
    // Whether the compositor draws the pointer into the pictures.
    bool PointerShown() const { return m_pointerShown; }
    std::string LostReason() const override;
    Failure LastFailure() const override;

    void SetRestoreToken(const std::string& token) override { m_token = token; }
    std::string RestoreToken() const override { return m_token; }

private:
    // On the stream's thread: keeps the reason for LostReason.
    void OnStreamEnded(const char* reason) override;
    void CloseSharing();

    ScreenCastPortal m_portal;
    PipeWireStream m_stream;
    std::string m_token;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_pictureBytes = 0;
    bool m_pointerShown = false;
    bool m_opening = false;
    bool m_closeWanted = false;
    Failure m_failure = Failure::kNone;
    mutable std::mutex m_endLock;
    std::string m_endReason; // under m_endLock
};
