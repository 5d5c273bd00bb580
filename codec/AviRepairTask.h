#pragma once

#include <atomic>
#include <string>

#include "OS_Thread.h"

// Finds and mends unfinished recordings on a thread of its own, so that
// neither a long file nor a large folder holds up the program's start. A
// recording under way is locked by its writer and left alone.
class AviRepairTask : public OS_Thread {
public:
    AviRepairTask() = default;
    // Stops the thread if the owner has not.
    ~AviRepairTask() override;

    // Starts the thread that looks for unfinished recordings in `folder` and
    // mends them; returns at once. 0, or -1 when no thread could be made.
    int Start(const std::string& folder);
    // Ends the search or the mending under way within moments (the file in
    // hand stays as it was, to be mended at the next start) and joins the thread.
    void Stop();
    // Waits for every file to be done. For tests and the program's end.
    void Wait();

    void Run() override;

    // Files mended so far.
    int Repaired() const { return m_repaired; }

private:
    std::string m_folder;
    std::atomic<bool> m_cancel{ false };
    std::atomic<int> m_repaired{ 0 };
    bool m_running = false;
};
