// Activation on X11. The toolkit stamps its focus request with the time of
// the last event it received, which the X server ignores when the focus
// moved later (RFC: SetInputFocus), and a window manager may treat an
// application's own activation request as focus stealing. So: with a
// window manager, _NET_ACTIVE_WINDOW with the source of a pager (2), which
// EWMH managers carry out as the user's request; without one, the window is
// raised and takes the focus at the current time.
#include "WindowRaiser.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "OS_Log.h"

namespace {

xcb_connection_t* Connection()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t Atom(xcb_connection_t* conn, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The window property `property` of `window` as 32-bit items (windows or atoms).
std::vector<uint32_t> Property32(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    std::vector<uint32_t> items;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, property, type, 0, 4096), nullptr);
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        items.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return items;
}

// Whether a window manager runs that takes _NET_ACTIVE_WINDOW: its check
// window names itself (a manager that ended leaves the root's property).
bool ManagerActivates(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t activeWindow)
{
    const xcb_atom_t check = Atom(conn, "_NET_SUPPORTING_WM_CHECK");
    const std::vector<uint32_t> onRoot = Property32(conn, root, check, XCB_ATOM_WINDOW);
    if (onRoot.size() != 1 || Property32(conn, onRoot[0], check, XCB_ATOM_WINDOW) != onRoot)
        return false;
    const std::vector<uint32_t> supported = Property32(conn, root, Atom(conn, "_NET_SUPPORTED"), XCB_ATOM_ATOM);
    for (uint32_t atom : supported)
        if (atom == activeWindow)
            return true;
    return false;
}

} // namespace

int WindowRaiser::Activate(QWidget* window)
{
    xcb_connection_t* conn = Connection();
    if (!conn)
        return -1;
    const xcb_window_t id = static_cast<xcb_window_t>(window->winId());
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    if (!screen)
        return -1;
    const xcb_atom_t activeWindow = Atom(conn, "_NET_ACTIVE_WINDOW");
    if (activeWindow != XCB_ATOM_NONE && ManagerActivates(conn, screen->root, activeWindow)) {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = activeWindow;
        event.data.data32[0] = 2; // the source: a pager, acting for the user
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(conn, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_generic_error_t* error = xcb_request_check(
            conn, xcb_set_input_focus_checked(conn, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME));
        if (error) {
            LogError(&g_log, "cannot give the window the input focus: X error %d\n", error->error_code);
            free(error);
        }
    }
    xcb_flush(conn);
    return 0;
}
