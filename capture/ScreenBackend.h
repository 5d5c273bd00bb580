#pragma once

#include <string>

// Where the program takes the screen from, decided once at start-up.
enum class ScreenBackend {
    kX11,     // the X server's primary screen through MIT-SHM
    kWayland, // the desktop's screen cast portal and a PipeWire stream
};

// What the session says about itself.
struct ScreenSessionFacts {
    std::string sessionType;    // $XDG_SESSION_TYPE ("x11", "wayland", "tty", …; "" when unset)
    std::string waylandDisplay; // $WAYLAND_DISPLAY ("" when unset)
    bool waylandSocket = false; // the compositor's socket it names ("wayland-0" when unset) exists
    std::string display;        // $DISPLAY ("" when unset)
    std::string setting;        // "screen.backend" of the settings file ("" when not there)
};

struct ScreenBackendChoice {
    ScreenBackend backend = ScreenBackend::kX11;
    std::string reason;  // why, in English, for the log
    std::string warning; // a setting that was not understood, or ""
    // Whether the toolkit can show windows at all: an X server or a Wayland
    // compositor is named.
    bool graphical = false;
};

// The settings file's "screen.backend" forces a kind ("x11" or "wayland";
// anything else is warned about and ignored). Otherwise the session type
// decides; without one a Wayland compositor's socket counts before $DISPLAY
// (an X server beside a compositor is its XWayland, which sees only X
// clients); with nothing named, X11.
ScreenBackendChoice ChooseScreenBackend(const ScreenSessionFacts& facts);
// The facts of this process, with `setting` as read from the settings file.
ScreenSessionFacts ProbeScreenSession(const std::string& setting);
const char* ScreenBackendName(ScreenBackend backend);

// The screen source of this run: set by start-up, read by the windows and
// the screen input. X11 until start-up sets it.
extern ScreenBackend g_screenBackend;
