#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include <QThread>

#include "OS_Mutex.h"
#include "OS_Semaphore.h"

// Carries small notifications from worker threads to the GUI thread. Workers
// post events into a bounded queue; the bridge's thread takes out at most one
// every 25 ms and emits it, so receivers on the GUI thread get it through
// their event loop. With nothing queued the thread sleeps until a post.
class EventBridge : public QThread {
    Q_OBJECT

public:
    struct Event {
        int id = 0; // 0: no event, never emitted
        uint32_t p1 = 0;
        uint32_t p2 = 0;
    };

    static constexpr int kMaxQueued = 100;
    static constexpr int kTurnMs = 25;

    EventBridge();
    // Stops the thread when its owner has not.
    ~EventBridge() override;

    // Starts the thread. 0, or -1 when the lock cannot be created.
    int Start();
    // Any thread. Queues the event unless 100 are already waiting (it is then
    // dropped). 0, or -1 when the lock does not exist.
    int Post(int id, uint p1, uint p2);
    // Ends the thread within one turn; events still queued stay unemitted.
    void Stop();

signals:
    void eventTriggered(int id, uint p1, uint p2);

protected:
    void run() override;

private:
    std::list<Event> queue;
    OS_Mutex lock;
    OS_Semaphore pending; // one unit per queued event, and one from Stop
    std::atomic<bool> stop{false};
};
