#pragma once

#include <deque>

#include "MMPacket.h"
#include "OS_Mutex.h"
#include "OS_Semaphore.h"

// Media records handed from producer threads to one consumer, oldest first.
// Each kind of record (picture, sound) has a cap: a record pushed while as
// many of its kind wait is released at once, so a slow consumer costs the
// newest records and never memory. A closed queue takes nothing.
class PacketQueue {
public:
    static constexpr int kUnbounded = -1;

    PacketQueue(int pictureCap, int soundCap);
    // Releases what is still queued.
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Creates the lock and opens the queue. 0, or -1 when the lock cannot be
    // made (the queue then stays closed).
    int Open();
    // Takes nothing more; what is queued stays for Pop. Wakes a consumer
    // waiting in WaitPop.
    void Close();

    enum PushResult { kQueued = 1, kOverCap = 0, kClosed = -1 };
    // Takes over the record's buffer: the record is left empty whatever
    // happens. Queued, or released at once because its kind's cap was
    // reached or the queue is closed.
    PushResult Push(MMPacket& record);
    // Moves the oldest record into `record` (which must own nothing). False
    // when the queue is empty.
    bool Pop(MMPacket& record);
    // Pop, but on an empty queue first waits up to `waitMs` for a push (or
    // for Close). False when none came: the caller may find something else
    // to do and wait again.
    bool WaitPop(MMPacket& record, unsigned waitMs);
    // Releases every queued record.
    void Clear();
    // Records of `kind` waiting.
    int Waiting(int kind);

private:
    int CapOf(int kind) const;

    const int m_pictureCap;
    const int m_soundCap;
    OS_Mutex m_lock;
    // One unit per record queued and per Close; units left over from records
    // that Pop took only cut a wait short.
    OS_Semaphore m_pushed;
    std::deque<MMPacket> m_queue;
    int m_pictures = 0;
    int m_sounds = 0;
    bool m_open = false;
};
