#pragma once

#include <cstdint>
#include <memory>

#include "PictureFormat.h"
#include "ScreenCapListener.h"

class RecordingSession;
class ScreenCapTask;
class ScreenGrabber;

// The part of the screen a recording takes: the whole primary screen, or a
// rectangle of it in screen pixels.
struct ScreenArea {
    bool wholeScreen = true;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The screen as a source of a recording: a mirror of the primary screen,
// kept from Prepare to Close, and during a recording the capture task that
// takes a picture from it on every tick and pushes it into the session,
// stamped with the moment its tick stands for.
class ScreenInput : public ScreenCapListener {
public:
    ScreenInput();
    // Stops capturing and lets go of the screen.
    ~ScreenInput();
    ScreenInput(const ScreenInput&) = delete;
    ScreenInput& operator=(const ScreenInput&) = delete;

    // Attaches the mirror of the primary screen, again when the screen's size
    // or place changed since. 0, or -1 (with error lines) when the screen
    // cannot be read.
    int Prepare();
    // Lets go of the screen.
    void Close();
    bool IsOpen() const;
    // The primary screen as the mirror took it.
    int32_t Width() const;
    int32_t Height() const;
    // The pictures a recording of `area` pushes.
    PictureFormat PictureOf(const ScreenArea& area) const;
    // Whether `area` lies on the screen.
    bool Contains(const ScreenArea& area) const;

    // Starts taking `fps` pictures a second of `area` into `session`, which
    // must be recording (its pool sized for the pictures). 0, or -1 after an
    // error line when the capture cannot be set up.
    int Start(RecordingSession* session, const ScreenArea& area, int fps);
    // No picture is pushed once this returned.
    void Stop();

    int OnScreenFrame(MMPacket* frame) override;
    void OnCaptureFailed(const char* reason) override;

private:
    std::unique_ptr<ScreenGrabber> m_grabber;
    std::unique_ptr<ScreenCapTask> m_task;
    RecordingSession* m_session = nullptr;
    int32_t m_left = 0;
    int32_t m_top = 0;
};
