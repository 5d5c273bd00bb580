#include "PacketQueue.h"

PacketQueue::PacketQueue(int pictureCap, int soundCap)
    : m_pictureCap(pictureCap)
    , m_soundCap(soundCap)
{
}

PacketQueue::~PacketQueue()
{
    Clear();
}

int PacketQueue::Open()
{
    if (m_lock.Create() != 0 || m_pushed.Create(0) != 0)
        return -1;
    OS_MutexLock guard(m_lock);
    m_open = true;
    return 0;
}

void PacketQueue::Close()
{
    {
        OS_MutexLock guard(m_lock);
        m_open = false;
    }
    m_pushed.Post();
}

int PacketQueue::CapOf(int kind) const
{
    return kind == MMPacket::kPicture ? m_pictureCap : kind == MMPacket::kSound ? m_soundCap : kUnbounded;
}

PacketQueue::PushResult PacketQueue::Push(MMPacket& record)
{
    MMPacket taken = record;
    record.data = nullptr;
    record.owned = false;
    record.size = 0;
    PushResult result = kClosed;
    {
        OS_MutexLock guard(m_lock);
        if (guard.Locked() && m_open) {
            int& waiting = taken.type == MMPacket::kPicture ? m_pictures : m_sounds;
            const int cap = CapOf(taken.type);
            if (cap != kUnbounded && waiting >= cap) {
                result = kOverCap;
            } else {
                m_queue.push_back(taken);
                if (taken.type == MMPacket::kPicture || taken.type == MMPacket::kSound)
                    ++waiting;
                result = kQueued;
            }
        }
    }
    if (result == kQueued)
        m_pushed.Post();
    else
        taken.Release();
    return result;
}

bool PacketQueue::Pop(MMPacket& record)
{
    OS_MutexLock guard(m_lock);
    if (!guard.Locked() || m_queue.empty())
        return false;
    record = m_queue.front();
    m_queue.pop_front();
    if (record.type == MMPacket::kPicture)
        --m_pictures;
    else if (record.type == MMPacket::kSound)
        --m_sounds;
    return true;
}

bool PacketQueue::WaitPop(MMPacket& record, unsigned waitMs)
{
    if (Pop(record))
        return true;
    m_pushed.TimedWait(waitMs);
    return Pop(record);
}

void PacketQueue::Clear()
{
    std::deque<MMPacket> left;
    {
        OS_MutexLock guard(m_lock);
        left.swap(m_queue);
        m_pictures = 0;
        m_sounds = 0;
    }
    for (MMPacket& record : left)
        record.Release();
}

int PacketQueue::Waiting(int kind)
{
    OS_MutexLock guard(m_lock);
    return kind == MMPacket::kPicture ? m_pictures : kind == MMPacket::kSound ? m_sounds : 0;
}
