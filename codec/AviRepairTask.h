#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "OS_Thread.h"

// Mends unfinished recordings on a thread of its own, so that a long file
// does not hold up the program's start. The files are chosen when it starts:
// a recording begun later is never touched.
class AviRepairTask : public OS_Thread {
public:
    AviRepairTask() = default;
    // Stops the thread if the owner has not.
    ~AviRepairTask() override;

    // Looks for unfinished recordings in `folder` now and, when there are
    // any, starts mending them. 0, or -1 when no thread could be made.
    int Start(const std::string& folder);
    // Ends a copy under way (its original stays as it was, to be mended at
    // the next start) and joins the thread.
    void Stop();
    // Waits for every file to be done. For tests and the program's end.
    void Wait();

    void Run() override;

    // Files mended so far.
    int Repaired() const { return m_repaired; }

private:
    std::vector<std::string> m_files;
    std::atomic<bool> m_cancel{ false };
    std::atomic<int> m_repaired{ 0 };
    bool m_running = false;
};
