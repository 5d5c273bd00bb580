/*
 * Opens an X connection and steps through the server's screen list to the one the display name
 * selects.
 */
#include "X11Screen_x11.h"

#include "OS_Log.h"

int ConnectX11Screen(const char* tag, xcb_connection_t** conn, xcb_screen_t** screen)
{
    *conn = nullptr;
    *screen = nullptr;
    int screenNum = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNum);
    // xcb_connect never returns null: a failed connection is still an object that has to be
    // disconnected.
    if (xcb_connection_has_error(c)) {
        LogError(&g_log, "%s: cannot connect to the X display\n", tag);
        xcb_disconnect(c);
        return -1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNum && it.rem; i++)
        xcb_screen_next(&it);
    *conn = c;
    *screen = it.rem ? it.data : nullptr;
    return 0;
}
