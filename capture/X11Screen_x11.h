#pragma once

// A connection to the X display named by DISPLAY and its default screen.
#include <xcb/xcb.h>

struct X11Screen {
    xcb_connection_t* conn = nullptr; // the caller disconnects it
    xcb_screen_t* screen = nullptr;   // null when the server does not list the screen
};

// Connects to the X display and finds the default screen. -1 when it cannot
// connect: then it logs "<tag>: cannot connect to the X display" and leaves
// *out empty.
int ConnectX11Screen(const char* tag, X11Screen* out);
