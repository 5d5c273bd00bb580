#include "SoundServer.h"

#include "PulseContext_pulse.h"

bool SoundServerAnswers(int timeoutMs)
{
    PulseContext pulse;
    return pulse.Connect("Quorvix", timeoutMs) == 0;
}
