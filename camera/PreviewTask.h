#pragma once

#include <atomic>

#include "MMPacket.h"
#include "OS_Thread.h"
#include "PacketQueue.h"

class VideoRenderer;

// The preview thread: takes camera pictures from a short queue and draws them,
// at most one every 10 ms. Pictures are pushed on the camera's thread, which
// never waits for the drawing.
class PreviewTask : public OS_Thread {
public:
    static constexpr int kMaxQueued = 5;

    explicit PreviewTask(VideoRenderer* renderer);
    // Stops the thread if it still runs and frees what is queued.
    ~PreviewTask() override;

    // Creates the lock and starts the thread; 0 even when the thread could not
    // be started (nothing is drawn then; an error line is logged).
    int Start();
    // Takes over the picture's buffer: it is queued, or freed at once when
    // kMaxQueued pictures already wait (the newest picture is the one lost).
    // `frame` is left empty either way. Always 0.
    int PushFrame(MMPacket& frame);
    // Asks the thread to end after its current turn, without waiting.
    void RequestStop();
    // Ends the thread and frees every queued picture without drawing it.
    void Stop();

    void Run() override;

private:
    VideoRenderer* m_renderer; // not owned
    PacketQueue m_queue{ kMaxQueued, kMaxQueued };
    std::atomic<bool> m_stopRequested{false};
};
