#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PictureFormat.h"
#include "ScreenBackend.h"
#include "ScreenCapListener.h"
#include "ScreenSource.h"

class RecordingSession;
class ScreenCapTask;

// The part of the screen a recording takes: the whole primary screen, or a
// rectangle of it in the screen source's pixels.
struct ScreenArea {
    bool wholeScreen = true;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The screen as a source of a recording: the screen source of the run's kind
// (an X server's mirror, or the monitor a Wayland desktop shares), kept open
// from Prepare to Close, and during a recording the capture task that takes a
// picture from it on every tick and pushes it into the session, stamped with
// the moment its tick stands for. A source that sends pictures only when the
// screen changes has its newest picture taken on every tick, so the recording
// gets a picture every period all the same.
class ScreenInput : public ScreenCapListener {
public:
    explicit ScreenInput(ScreenBackend backend = g_screenBackend);
    // Stops capturing and lets go of the screen.
    ~ScreenInput();
    ScreenInput(const ScreenInput&) = delete;
    ScreenInput& operator=(const ScreenInput&) = delete;

    ScreenBackend Backend() const { return m_backend; }
    // Opens the screen source, again when the screen's size or place changed
    // since or its sharing ended; on Wayland this may show the desktop's
    // screen sharing dialog and wait for the user (on the window thread,
    // whose events go on being handled). 0, or -1 (with error lines, the
    // cause in LastFailure()) when the screen cannot be read.
    int Prepare();
    // Lets go of the screen.
    void Close();
    bool IsOpen() const;
    // The screen's pictures as the source gives them: the size capture
    // areas are measured in.
    int32_t Width() const;
    int32_t Height() const;
    // Why the last Prepare failed, or that the open source's sharing ended.
    ScreenSource::Failure LastFailure() const;
    // What the failure is about: the screen's colour depth, the shared
    // segment's size (see ScreenSource::Failure); 0 for the others.
    uint64_t LastFailureFigure() const;
    // The permission to share the screen again without asking (Wayland's
    // restore token): set before Prepare; what to keep after it.
    void SetRestoreToken(const std::string& token) { m_token = token; }
    std::string RestoreToken() const;
    // Copies the newest whole picture (Width() x Height() x 4 bytes) while no
    // recording runs. 0, or -1 when the screen cannot be read.
    int CopyScreen(uint8_t* destination);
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
    ScreenBackend m_backend;
    std::string m_token;
    // Made at the first Prepare and kept: an Open under way (waiting for the
    // user) may be further down the window thread's stack.
    std::unique_ptr<ScreenSource> m_source;
    std::unique_ptr<ScreenCapTask> m_task;
    RecordingSession* m_session = nullptr;
};
