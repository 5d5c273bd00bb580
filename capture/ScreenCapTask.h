#pragma once

#include <cstdint>

#include "CursorOverlay.h"
#include "CursorSource.h"
#include "MMTimer.h"
#include "OS_StopWatch.h"
#include "OS_Thread.h"

class MMUserMalloc;
class ScreenCapListener;
class ScreenSource;

// Takes a picture of the screen (or of one rectangle of it) into a block of the
// frame pool on every tick of its timer, and hands it to the listener. All the
// work runs on the timer's thread; the task never starts a thread of its own.
class ScreenCapTask : public OS_Thread, public MMTimerCallback {
public:
    explicit ScreenCapTask(ScreenSource* source);
    ~ScreenCapTask() override;

    void SetListener(ScreenCapListener* listener);
    // The pool the pictures are taken from (the process's frame pool unless
    // set); it must hand out blocks of at least one picture's size.
    void SetPool(MMUserMalloc* pool, uint32_t blockSize);
    // Grabs that fail one after the other before the listener is told the
    // screen is lost.
    static constexpr int kFailedGrabsLost = 3;
    // Whether the mouse pointer is drawn into the pictures (it is unless
    // turned off, or the source does not need it drawn); takes effect at the
    // next Setup.
    void SetDrawPointer(bool on) { m_drawPointerWanted = on; }
    // Each picture carries in `pts` the moment its tick stands for, on the
    // task's clock: milliseconds since Setup plus this base, always on the grid
    // of whole periods. A tick that runs late (the thread woke late, the screen
    // was slow to read) is still stamped with its own moment, so a late
    // picture never takes the next picture's place.
    static constexpr int64_t kClockBaseMs = 1000;

    // Starts capturing at `fps` pictures per second; the first picture comes one
    // period later. -1 (with an error line in the log) when the rate is below 1,
    // the rectangle is empty or does not lie inside the source's picture, a
    // whole screen picture does not match the source's picture, a picture would not
    // fit in a pool block, or the timer cannot be made.
    int Setup(bool wholeScreen, int32_t x, int32_t y, int32_t width, int32_t height, int32_t bitsPerPixel,
              int32_t fps);
    // After it returns no further picture is delivered.
    void Stop();
    // The monotonic instant (OS_MonotonicUs) the stamps count from: a
    // picture stamped `pts` stands for StartedAtUs() + (pts - kClockBaseMs) ms.
    int64_t StartedAtUs() const { return m_clock.StartedAtUs(); }

    // The capture step: 0, or -1 when no pool block was free or the screen
    // could not be read (the tick then produces nothing).
    int OnTimer(int32_t arg) override;
    void Run() override {}

private:
    // Counts a grab that failed; the listener hears once when they go on.
    void ReportFailedGrab();

    ScreenCapListener* m_listener = nullptr;
    int32_t m_x = 0;
    int32_t m_y = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_wholeScreen = false;
    ScreenSource* m_source;
    MMUserMalloc* m_pool = nullptr;
    uint32_t m_poolBlockSize = 0;
    int32_t m_pictureBytes = 0;
    int m_failedGrabs = 0; // in a row; the timer thread's
    bool m_lostReported = false;
    int64_t m_periodMs = 1; // the timer's period
    MMTimer m_timer;
    OS_StopWatch m_clock;
    bool m_drawPointerWanted = true;
    bool m_drawPointer = false; // the timer thread's copy
    CursorSource m_pointer;
    CursorOverlay m_overlay;
};
