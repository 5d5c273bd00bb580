// Which screen a run takes: the settings file forces a kind, else the
// session's type decides, else a Wayland compositor's socket counts before an
// X server; and whether the toolkit can show windows at all.

#include <gtest/gtest.h>

#include "ScreenBackend.h"

namespace {

struct Case {
    const char* what;
    ScreenSessionFacts facts;
    ScreenBackend backend;
    bool graphical;
    const char* reasonHolds; // a part of the reason for the log
    bool warned;
};

ScreenSessionFacts Facts(const char* type, const char* wayland, bool socket, const char* display,
                         const char* setting)
{
    ScreenSessionFacts f;
    f.sessionType = type;
    f.waylandDisplay = wayland;
    f.waylandSocket = socket;
    f.display = display;
    f.setting = setting;
    return f;
}

TEST(ScreenBackend, TheSettingForcesElseTheSessionDecides)
{
    using B = ScreenBackend;
    const Case cases[] = {
        {"wayland session", Facts("wayland", "wayland-0", true, ":0", ""), B::kWayland, true, "XDG_SESSION_TYPE=wayland", false},
        {"x11 session", Facts("x11", "", false, ":0", ""), B::kX11, true, "XDG_SESSION_TYPE=x11", false},
        {"x11 session beside a compositor", Facts("x11", "wayland-0", true, ":1", ""), B::kX11, true, "x11", false},
        {"forced x11 on wayland", Facts("wayland", "wayland-0", true, ":0", "x11"), B::kX11, true, "screen.backend=x11", false},
        {"forced wayland on x11", Facts("x11", "", false, ":0", "wayland"), B::kWayland, true, "screen.backend=wayland", false},
        {"unknown setting ignored", Facts("wayland", "wayland-0", true, "", "pipewire"), B::kWayland, true, "XDG_SESSION_TYPE", true},
        {"a setting is matched whole", Facts("x11", "", false, ":0", "Wayland"), B::kX11, true, "XDG_SESSION_TYPE=x11", true},
        {"tty with a compositor and XWayland", Facts("tty", "wayland-1", true, ":0", ""), B::kWayland, true, "WAYLAND_DISPLAY=wayland-1", false},
        {"no type, compositor only", Facts("", "wayland-0", true, "", ""), B::kWayland, true, "WAYLAND_DISPLAY", false},
        {"no type, compositor's default socket", Facts("", "", true, "", ""), B::kWayland, true, "wayland-0", false},
        {"no type, X only", Facts("", "", false, ":5", ""), B::kX11, true, "DISPLAY=:5", false},
        {"a named compositor that is not there", Facts("", "wayland-9", false, ":5", ""), B::kX11, true, "DISPLAY=:5", false},
        {"nothing at all", Facts("", "", false, "", ""), B::kX11, false, "no session type", false},
        {"wayland session without a socket or X", Facts("wayland", "wayland-3", false, "", ""), B::kWayland, false, "wayland", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScreenBackendChoice choice = ChooseScreenBackend(c.facts);
        EXPECT_EQ(c.backend, choice.backend);
        EXPECT_EQ(c.graphical, choice.graphical);
        EXPECT_NE(std::string::npos, choice.reason.find(c.reasonHolds)) << choice.reason;
        EXPECT_EQ(c.warned, !choice.warning.empty()) << choice.warning;
    }
    EXPECT_STREQ("x11", ScreenBackendName(ScreenBackend::kX11));
    EXPECT_STREQ("wayland", ScreenBackendName(ScreenBackend::kWayland));
}

} // namespace
