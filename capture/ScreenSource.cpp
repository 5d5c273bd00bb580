#include "ScreenSource.h"

#include "PortalScreen.h"
#include "ScreenGrabber.h"

std::unique_ptr<ScreenSource> MakeScreenSource(ScreenBackend backend)
{
    if (backend == ScreenBackend::kWayland)
        return std::make_unique<PortalScreen>();
    return std::make_unique<ScreenGrabber>();
}
