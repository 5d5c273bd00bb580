/*
 * Calls the callback at each deadline while running, and answers a stop request with its
 * acknowledgement.
 */
#include "MMTimer.h"

MMTimer::~MMTimer()
{
    Stop();
}

bool MMTimer::Tick()
{
    int32_t state = m_state.load();
    if (state == kRunning) {
        if (m_callback)
            m_callback->OnTimer(0);
        return true;
    }
    if (state == kStopRequested)
        m_state.store(kStopAcknowledged);
    return false;
}
