#include "AviRepairTask.h"

#include <vector>

#include "AviRepair.h"
#include "OS_Log.h"

AviRepairTask::~AviRepairTask()
{
    Stop();
}

int AviRepairTask::Start(const std::string& folder)
{
    Stop();
    m_cancel = false;
    m_repaired = 0;
    m_folder = folder;
    if (OS_Thread::Start() < 0)
        return -1;
    m_running = true;
    return 0;
}

void AviRepairTask::Run()
{
    const std::vector<std::string> files = AviRepair::FindUnfinished(m_folder, &m_cancel);
    for (const std::string& file : files) {
        if (m_cancel)
            break;
        if (AviRepair::Repair(file, &m_cancel) == 0)
            ++m_repaired;
    }
    if (m_cancel)
        LogInfo(&g_log, "stopped mending the unfinished recordings in %s: the rest is mended at the next start\n",
                m_folder.c_str());
}

void AviRepairTask::Stop()
{
    m_cancel = true;
    Wait();
}

void AviRepairTask::Wait()
{
    if (m_running) {
        OS_Thread::Join(this);
        m_running = false;
    }
}
