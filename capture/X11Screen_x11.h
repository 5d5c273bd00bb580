#pragma once

// Connecting to the X display named by DISPLAY.
#include <xcb/xcb.h>

// Connects to the X display and finds its default screen: *conn is the
// connection (the caller disconnects it), *screen the screen or null when the
// server does not list it. -1 when it cannot connect: then it logs
// "<tag>: cannot connect to the X display" and sets both to null.
int ConnectX11Screen(const char* tag, xcb_connection_t** conn, xcb_screen_t** screen);
