// The screen mirror on X11: the X server copies the screen into a SysV shared
// segment (MIT-SHM) on request, laid out like the mirror driver's surface.
#include "VIDEODRIVER.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "OS_Log.h"
#include "X11Screen_x11.h"

struct VIDEODRIVER::Cell {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_shm_seg_t seg = 0;     // 0 while the server has not attached the segment
    void* addr = nullptr;      // our attachment of the segment
    int32_t x = 0, y = 0;      // the mirrored area on the root window
    int32_t width = 0, height = 0;

    ~Cell()
    {
        if (seg) {
            // Synchronous, so the server has let go of the segment when we return.
            free(xcb_request_check(conn, xcb_shm_detach_checked(conn, seg)));
        }
        if (addr)
            shmdt(addr);
        if (conn)
            xcb_disconnect(conn);
    }
};

void VIDEODRIVER::CellFree::operator()(Cell* cell) const
{
    delete cell;
}

namespace {
const char* kTag = "Screen mirror";

// True when GetImage in ZPixmap format yields 32-bit pixels laid out as blue,
// green, red and an unused byte.
bool IsBgrx(const xcb_setup_t* setup, const xcb_screen_t* screen)
{
    if (screen->root_depth != 24 && screen->root_depth != 32)
        return false;
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    bool bpp32 = false;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == screen->root_depth)
            bpp32 = f.data->bits_per_pixel == 32;
    }
    if (!bpp32)
        return false;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != screen->root_depth)
            continue;
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual)
                continue;
            return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
                   v.data->green_mask == 0x00ff00 && v.data->blue_mask == 0x0000ff;
        }
    }
    return false;
}

// The system's limits on shared segments, for the log.
std::string SharedMemoryLimits()
{
    struct shminfo info;
    if (shmctl(0, IPC_INFO, reinterpret_cast<struct shmid_ds*>(&info)) < 0)
        return std::string("limits unknown: ") + strerror(errno);
    char text[160];
    snprintf(text, sizeof(text), "limits: shmmax %llu bytes, shmall %llu pages, shmmni %llu",
             (unsigned long long)info.shmmax, (unsigned long long)info.shmall, (unsigned long long)info.shmmni);
    return text;
}
} // namespace

VIDEODRIVER::~VIDEODRIVER()
{
    Detach();
}

int VIDEODRIVER::Attach(int32_t x, int32_t y, int32_t width, int32_t height, int32_t bitsPerPixel)
{
    Detach();
    m_error = Error::kOther;
    m_depth = 0;
    if (width <= 0 || height <= 0 || x < 0 || y < 0 || (bitsPerPixel != 0 && bitsPerPixel != 32)) {
        LogError(&g_log, "%s: unsupported area %dx%d+%d+%d at %d bits\n", kTag, width, height, x, y,
                 bitsPerPixel);
        return -1;
    }
    // The mirror always holds 4 bytes per pixel; 0 bits means the screen's own depth.
    uint64_t bytes = uint64_t(width) * uint64_t(height) * 4 + kHeaderSize;
    if (bytes > 0xffffffffu) {
        LogError(&g_log, "%s: area %dx%d too large\n", kTag, width, height);
        return -1;
    }

    xcb_screen_t* screen = nullptr;
    std::unique_ptr<Cell, CellFree> cell(new (std::nothrow) Cell);
    if (!cell)
        return -1;
    if (ConnectX11Screen(kTag, &cell->conn, &screen) != 0 || !screen) {
        if (cell->conn)
            LogError(&g_log, "%s: the X server lists no default screen\n", kTag);
        m_error = Error::kNoDisplay;
        return -1;
    }
    const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(cell->conn, &xcb_shm_id);
    if (!shmExt || !shmExt->present) {
        LogError(&g_log, "%s: the X server has no MIT-SHM extension\n", kTag);
        m_error = Error::kNoSharedMemory;
        return -1;
    }
    m_depth = screen->root_depth;
    if (!IsBgrx(xcb_get_setup(cell->conn), screen)) {
        LogError(&g_log, "%s: the screen (depth %d) is not a 24/32-bit TrueColor screen\n", kTag,
                 screen->root_depth);
        m_error = Error::kColourDepth;
        return -1;
    }
    if (int64_t(x) + width > screen->width_in_pixels || int64_t(y) + height > screen->height_in_pixels) {
        LogError(&g_log, "%s: area %dx%d+%d+%d outside the %dx%d screen\n", kTag, width, height, x, y,
                 screen->width_in_pixels, screen->height_in_pixels);
        return -1;
    }
    cell->root = screen->root;
    cell->x = x;
    cell->y = y;
    cell->width = width;
    cell->height = height;

    int shmid = shmget(IPC_PRIVATE, size_t(bytes), IPC_CREAT | 0600);
    if (shmid < 0) {
        const int error = errno;
        LogError(&g_log, "%s: cannot create a shared segment of %llu bytes: %s (%s)\n", kTag,
                 (unsigned long long)bytes, strerror(error), SharedMemoryLimits().c_str());
        m_error = Error::kSharedMemoryLimit;
        return -1;
    }
    void* addr = shmat(shmid, nullptr, SHM_RDONLY);
    if (addr != reinterpret_cast<void*>(-1)) {
        cell->addr = addr;
        xcb_shm_seg_t seg = xcb_generate_id(cell->conn);
        xcb_generic_error_t* err =
            xcb_request_check(cell->conn, xcb_shm_attach_checked(cell->conn, seg, uint32_t(shmid), 0));
        if (err) {
            // Access refused: the server runs on another machine, or cannot see our segments.
            LogError(&g_log, "%s: the X server cannot attach the shared segment (error %d)\n", kTag,
                     err->error_code);
            m_error = Error::kNoSharedMemory;
        } else {
            cell->seg = seg;
        }
        free(err);
    } else {
        const int error = errno;
        LogError(&g_log, "%s: cannot attach the shared segment of %llu bytes: %s (%s)\n", kTag,
                 (unsigned long long)bytes, strerror(error), SharedMemoryLimits().c_str());
        m_error = Error::kSharedMemoryLimit;
    }
    // Both sides hold it now (or never will): the segment goes away with the
    // last detach, even when the process dies.
    shmctl(shmid, IPC_RMID, nullptr);
    if (!cell->seg)
        return -1;

    m_view = static_cast<const uint8_t*>(cell->addr);
    m_cell = std::move(cell);
    m_expectedSize = ExpectedSize(width, height, bitsPerPixel ? bitsPerPixel : 32);
    m_header = m_view;
    m_pixels = m_view + kHeaderSize;
    m_error = Error::kNone;
    return 0;
}

void VIDEODRIVER::Detach()
{
    m_cell.reset();
    m_view = m_pixels = m_header = nullptr;
}

int VIDEODRIVER::Refresh(int32_t firstRow, int32_t rows)
{
    Cell* c = m_cell.get();
    if (!c || firstRow < 0 || rows <= 0 || int64_t(firstRow) + rows > c->height)
        return -1;
    uint32_t offset = kHeaderSize + uint32_t(firstRow) * uint32_t(c->width) * 4;
    xcb_shm_get_image_cookie_t cookie =
        xcb_shm_get_image(c->conn, c->root, int16_t(c->x), int16_t(c->y + firstRow), uint16_t(c->width),
                          uint16_t(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, c->seg, offset);
    xcb_generic_error_t* err = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c->conn, cookie, &err);
    bool ok = reply && !err && reply->size == uint32_t(rows) * uint32_t(c->width) * 4;
    free(reply);
    free(err);
    return ok ? 0 : -1;
}
