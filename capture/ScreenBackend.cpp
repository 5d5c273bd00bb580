#include "ScreenBackend.h"

ScreenBackend g_screenBackend = ScreenBackend::kX11;

const char* ScreenBackendName(ScreenBackend backend)
{
    return backend == ScreenBackend::kWayland ? "wayland" : "x11";
}

ScreenBackendChoice ChooseScreenBackend(const ScreenSessionFacts& facts)
{
    ScreenBackendChoice choice;
    choice.graphical = !facts.display.empty() || facts.waylandSocket;
    if (facts.setting == "x11") {
        choice.backend = ScreenBackend::kX11;
        choice.reason = "screen.backend=x11 in the settings file";
        return choice;
    }
    if (facts.setting == "wayland") {
        choice.backend = ScreenBackend::kWayland;
        choice.reason = "screen.backend=wayland in the settings file";
        return choice;
    }
    if (!facts.setting.empty())
        choice.warning = "screen.backend=" + facts.setting +
                         " in the settings file is neither x11 nor wayland and is ignored";

    if (facts.sessionType == "wayland") {
        choice.backend = ScreenBackend::kWayland;
        choice.reason = "the session is Wayland (XDG_SESSION_TYPE=wayland)";
    } else if (facts.sessionType == "x11") {
        choice.backend = ScreenBackend::kX11;
        choice.reason = "the session is X11 (XDG_SESSION_TYPE=x11)";
    } else if (facts.waylandSocket) {
        choice.backend = ScreenBackend::kWayland;
        choice.reason = "a Wayland compositor runs (WAYLAND_DISPLAY=" +
                        (facts.waylandDisplay.empty() ? std::string("unset, wayland-0") : facts.waylandDisplay) + ")";
        if (!facts.display.empty())
            choice.reason += "; DISPLAY=" + facts.display + " beside it is its X server for X clients";
    } else if (!facts.display.empty()) {
        choice.backend = ScreenBackend::kX11;
        choice.reason = "an X server is named (DISPLAY=" + facts.display + ")";
    } else {
        choice.backend = ScreenBackend::kX11;
        choice.reason = "no session type, Wayland compositor or X server is named";
    }
    return choice;
}
