// The mouse pointer on X11: its shape through XFixes (fetched again only
// after a cursor-change event), its place through QueryPointer.
#include "CursorSource.h"

#include <cstdlib>
#include <new>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "CursorOverlay.h"
#include "OS_Log.h"
#include "X11Screen_x11.h"

struct CursorSource::Cell {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = XCB_NONE;
    uint8_t cursorNotify = 0; // the event code of XFixes' CursorNotify
    bool stale = true;        // the shape must be fetched before the next draw

    // Runs also when Open gives up half way: dropping its local cell closes a connection already
    // stored there.
    ~Cell()
    {
        if (conn)
            xcb_disconnect(conn);
    }
};

void CursorSource::CellFree::operator()(Cell* cell) const
{
    delete cell;
}

namespace {
const char* kTag = "Pointer";
} // namespace

CursorSource::~CursorSource()
{
    Close();
}

int CursorSource::Open()
{
    // The old connection goes first and m_cell is set only at the end, so a failed Open leaves the
    // source closed.
    Close();
    std::unique_ptr<Cell, CellFree> cell(new (std::nothrow) Cell);
    xcb_screen_t* screen = nullptr;
    if (!cell || ConnectX11Screen(kTag, &cell->conn, &screen) != 0)
        return -1;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(cell->conn, &xcb_xfixes_id);
    // XFixes expects a client to announce its version before its other requests, so this call is
    // needed even where the answer is known.
    xcb_xfixes_query_version_reply_t* version =
        screen && ext && ext->present
            ? xcb_xfixes_query_version_reply(cell->conn, xcb_xfixes_query_version(cell->conn, 4, 0), nullptr)
            : nullptr;
    // Cursor images and cursor events came with XFixes 2.
    const bool usable = version && version->major_version >= 2;
    free(version);
    if (!usable) {
        LogError(&g_log, "%s: the X server has no XFixes 2 extension to show the pointer's shape\n", kTag);
        return -1;
    }
    cell->root = screen->root;
    // The server assigns extension event codes at run time, so the code is the extension's base
    // plus the event's number.
    cell->cursorNotify = uint8_t(ext->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    xcb_xfixes_select_cursor_input(cell->conn, cell->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // No reply is awaited here, so without the flush the request could sit in the output buffer.
    xcb_flush(cell->conn);
    m_cell = std::move(cell);
    return 0;
}

void CursorSource::Close()
{
    m_cell.reset();
}

int CursorSource::Update(CursorOverlay* overlay)
{
    Cell* c = m_cell.get();
    if (!c) {
        overlay->Hide();
        return -1;
    }
    // The whole queue is drained first, so several shape changes cost one fetch.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c->conn)) {
        // The top bit only marks events made by SendEvent; the mask leaves the code.
        if ((e->response_type & 0x7f) == c->cursorNotify)
            c->stale = true;
        free(e);
    }
    if (c->stale) {
        // The picture comes with the pointer's place.
        xcb_xfixes_get_cursor_image_reply_t* img =
            xcb_xfixes_get_cursor_image_reply(c->conn, xcb_xfixes_get_cursor_image(c->conn), nullptr);
        if (!img) {
            // `stale` stays true, so the next update asks for the shape again.
            overlay->Hide();
            return -1;
        }
        const int count = xcb_xfixes_get_cursor_image_cursor_image_length(img);
        // SetImage reads width x height pixels, so the reply must hold at least that many.
        if (int64_t(img->width) * img->height > count ||
            overlay->SetImage(xcb_xfixes_get_cursor_image_cursor_image(img), img->width, img->height, img->xhot,
                              img->yhot) != 0)
            overlay->Clear(); // empty or oversized: nothing is drawn until the shape changes
        overlay->SetPosition(img->x, img->y);
        // A change during the fetch is not lost: its event is still queued and sets the flag at
        // the next update.
        c->stale = false;
        free(img);
        return 0;
    }
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c->conn, xcb_query_pointer(c->conn, c->root), nullptr);
    if (!p) {
        overlay->Hide();
        return -1;
    }
    if (p->same_screen)
        overlay->SetPosition(p->root_x, p->root_y);
    else
        overlay->Hide();
    free(p);
    return 0;
}
