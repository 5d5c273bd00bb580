#include "AviRepairTask.h"

#include "AviRepair.h"

AviRepairTask::~AviRepairTask()
{
    Stop();
}

int AviRepairTask::Start(const std::string& folder)
{
    Stop();
    m_cancel = false;
    m_repaired = 0;
    m_files = AviRepair::FindUnfinished(folder);
    if (m_files.empty())
        return 0;
    if (OS_Thread::Start() < 0)
        return -1;
    m_running = true;
    return 0;
}

void AviRepairTask::Run()
{
    for (const std::string& file : m_files) {
        if (m_cancel)
            break;
        if (AviRepair::Repair(file, &m_cancel) == 0)
            ++m_repaired;
    }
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
