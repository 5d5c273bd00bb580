#include "PreviewTask.h"

#include "OS_Log.h"
#include "OS_Time.h"
#include "VideoRenderer.h"

PreviewTask::PreviewTask(VideoRenderer* renderer) : m_renderer(renderer) {}

PreviewTask::~PreviewTask()
{
    Stop();
}

int PreviewTask::Start()
{
    m_lock.Create();
    m_stopRequested = false;
    if (OS_Thread::Start() < 0)
        LogError(&g_log, "PreviewTask: cannot start the preview thread\n");
    return 0;
}

int PreviewTask::PushFrame(MMPacket& frame)
{
    MMPacket record = frame;
    frame.data = nullptr;
    frame.owned = false;
    frame.size = 0;
    // Without a lock (not started) nothing can be queued safely.
    bool queued = false;
    if (m_lock.Lock() == 0) {
        if (int(m_queue.size()) < kMaxQueued) {
            m_queue.push_back(record);
            queued = true;
        }
        m_lock.Unlock();
    }
    if (!queued)
        record.Release();
    return 0;
}

void PreviewTask::RequestStop()
{
    m_stopRequested = true;
}

void PreviewTask::Stop()
{
    RequestStop();
    OS_Thread::Join(this);
    if (m_lock.Lock() == 0) {
        for (MMPacket& record : m_queue)
            record.Release();
        m_queue.clear();
        m_lock.Unlock();
    }
}

void PreviewTask::Run()
{
    while (!m_stopRequested) {
        OS_Sleep(10);
        if (m_stopRequested)
            break;
        MMPacket record;
        bool taken = false;
        m_lock.Lock();
        if (!m_queue.empty()) {
            record = m_queue.front();
            m_queue.pop_front();
            taken = true;
        }
        m_lock.Unlock();
        if (!taken || record.IsEmpty())
            continue;
        if (m_renderer)
            m_renderer->Draw(record.data, record.size);
        record.Release();
    }
}
