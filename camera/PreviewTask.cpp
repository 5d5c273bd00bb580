/*
 * Pictures travel from PushFrame through m_queue to Run, which draws and releases one per turn.
 * Stop raises the flag that Run polls, joins the thread and then empties the queue. Draw's result
 * is ignored.
 */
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
    m_queue.Open();
    // Cleared before the thread starts, since a flag left by an earlier Stop would end Run at
    // once.
    m_stopRequested = false;
    if (OS_Thread::Start() < 0)
        LogError(&g_log, "PreviewTask: cannot start the preview thread\n");
    return 0;
}

int PreviewTask::PushFrame(MMPacket& frame)
{
    // Before Start the queue is closed and the picture released.
    frame.type = MMPacket::kPicture;
    m_queue.Push(frame);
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
    // Comes after the join, when Run no longer pops.
    m_queue.Clear();
}

void PreviewTask::Run()
{
    while (!m_stopRequested) {
        OS_Sleep(10);
        if (m_stopRequested)
            break;
        MMPacket record;
        if (!m_queue.Pop(record))
            continue;
        if (record.IsEmpty())
            continue;
        if (m_renderer)
            m_renderer->Draw(record.data, record.size);
        record.Release();
    }
}
