#include "X11Screen_x11.h"

#include "OS_Log.h"

int ConnectX11Screen(const char* tag, X11Screen* out)
{
    *out = X11Screen();
    int screenNum = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenNum);
    if (xcb_connection_has_error(conn)) {
        LogError(&g_log, "%s: cannot connect to the X display\n", tag);
        xcb_disconnect(conn);
        return -1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNum && it.rem; i++)
        xcb_screen_next(&it);
    out->conn = conn;
    out->screen = it.rem ? it.data : nullptr;
    return 0;
}
