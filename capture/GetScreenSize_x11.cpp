/*
 * Finds the primary screen's rectangle over an X connection that lives for one call. RandR's
 * primary output is asked first; when it gives no usable CRTC, the whole X screen at corner 0, 0
 * is the answer. Only a failed connection or a missing screen makes the call fail.
 */
#include "GetScreenSize.h"

#include <cstdlib>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace {
// The primary output's CRTC through RandR; false when there is no RandR, no
// primary output or the output is off.
bool PrimaryCrtc(xcb_connection_t* conn, xcb_window_t root, int32_t* x, int32_t* y, int32_t* width,
                 int32_t* height)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
    if (!ext || !ext->present)
        return false;
    xcb_randr_query_version_reply_t* ver =
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 3), nullptr);
    // The primary output request came with RandR 1.3. A major version above 1 passes whatever its
    // minor is, so 2.0 counts too.
    bool v13 = ver && (ver->major_version > 1 || ver->minor_version >= 3);
    free(ver);
    if (!v13)
        return false;

    xcb_randr_get_output_primary_reply_t* primary =
        xcb_randr_get_output_primary_reply(conn, xcb_randr_get_output_primary(conn, root), nullptr);
    // The id is copied out because the reply is freed before it is used.
    xcb_randr_output_t output = primary ? primary->output : XCB_NONE;
    free(primary);
    if (output == XCB_NONE)
        return false;

    xcb_randr_get_output_info_reply_t* info = xcb_randr_get_output_info_reply(
        conn, xcb_randr_get_output_info(conn, output, XCB_CURRENT_TIME), nullptr);
    xcb_randr_crtc_t crtc = info ? info->crtc : XCB_NONE;
    free(info);
    if (crtc == XCB_NONE)
        return false;

    xcb_randr_get_crtc_info_reply_t* ci =
        xcb_randr_get_crtc_info_reply(conn, xcb_randr_get_crtc_info(conn, crtc, XCB_CURRENT_TIME), nullptr);
    bool ok = ci && ci->width > 0 && ci->height > 0;
    if (ok) {
        *x = ci->x;
        *y = ci->y;
        *width = ci->width;
        *height = ci->height;
    }
    free(ci);
    return ok;
}
} // namespace

int GetScreenRect(int32_t* x, int32_t* y, int32_t* width, int32_t* height)
{
    *x = *y = *width = *height = 0;
    int screenNum = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenNum);
    if (xcb_connection_has_error(conn)) {
        // xcb_connect returns an object even on failure, and that has to be released too.
        xcb_disconnect(conn);
        return -1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Walks to the screen the display name selected; if the list ends earlier, it.rem is 0 and the
    // result stays -1.
    for (int i = 0; i < screenNum && it.rem; i++)
        xcb_screen_next(&it);
    int rc = -1;
    if (it.rem) {
        xcb_screen_t* screen = it.data;
        if (!PrimaryCrtc(conn, screen->root, x, y, width, height)) {
            *x = *y = 0;
            *width = screen->width_in_pixels;
            *height = screen->height_in_pixels;
        }
        rc = 0;
    }
    xcb_disconnect(conn);
    return rc;
}
