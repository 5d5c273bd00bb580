#include "EventBridge.h"

#include <QElapsedTimer>

EventBridge::EventBridge()
    : QThread(nullptr)
{
    // Created here already, so that an event posted before Start waits in the
    // queue instead of touching a lock that does not exist.
    lock.Create();
    pending.Create(0);
}

EventBridge::~EventBridge()
{
    Stop();
}

int EventBridge::Start()
{
    if (lock.Create() != 0 || pending.Create(0) != 0)
        return -1;
    stop = false;
    start(QThread::InheritPriority);
    return 0;
}

int EventBridge::Post(int id, uint p1, uint p2)
{
    bool queued = false;
    {
        OS_MutexLock guard(lock);
        if (!guard.Locked())
            return -1;
        if (queue.size() < size_t(kMaxQueued)) {
            queue.push_back(Event{id, p1, p2});
            queued = true;
        }
    }
    if (queued)
        pending.Post();
    return 0;
}

void EventBridge::Stop()
{
    stop = true;
    pending.Post();
    wait();
    // The thread left through this lock (see run()): taking it orders its last
    // steps before whatever follows here, with our own lock rather than only
    // through QThread's internals.
    OS_MutexLock guard(lock);
}

void EventBridge::run()
{
    // One event per turn of 25 ms at most: a turn starts with an emission, and
    // the next event waits for the rest of it. Idle, the thread sleeps until
    // something is posted (or Stop) instead of waking each turn.
    QElapsedTimer sinceEmit;
    while (!stop) {
        pending.Wait();
        if (stop)
            break;
        if (sinceEmit.isValid()) {
            const qint64 rest = kTurnMs - sinceEmit.elapsed();
            if (rest > 0)
                QThread::msleep(static_cast<unsigned long>(rest));
        }
        Event event;
        {
            OS_MutexLock guard(lock);
            if (!queue.empty()) {
                event = queue.front();
                queue.pop_front();
            }
        }
        if (event.id != 0) {
            sinceEmit.start();
            emit eventTriggered(event.id, event.p1, event.p2);
        }
    }
    OS_MutexLock last(lock);
}
