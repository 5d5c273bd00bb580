#include "SyncFlash.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <xcb/xcb.h>

#include "OS_Time.h"
#include "SyncLog.h"

namespace {
int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}
} // namespace

struct SyncFlash::Cell {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t white = 0;
    xcb_gcontext_t black = 0;

    ~Cell()
    {
        if (connection)
            xcb_disconnect(connection);
    }
    // Waits until the server has handled everything sent so far.
    bool RoundTrip()
    {
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        free(reply);
        return reply != nullptr;
    }
};

SyncFlash::SyncFlash() = default;
SyncFlash::~SyncFlash() = default;

int SyncFlash::Open(int x, int y, SyncLog* log)
{
    m_log = log;
    auto cell = std::make_unique<Cell>();
    int screenNumber = 0;
    cell->connection = xcb_connect(nullptr, &screenNumber);
    if (int error = xcb_connection_has_error(cell->connection)) {
        m_log->Line("error cannot connect to the X server $DISPLAY (xcb error %d)", error);
        return -1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(cell->connection));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        m_log->Line("error the X server has no screen %d", screenNumber);
        return -1;
    }
    const xcb_screen_t* screen = it.data;

    cell->window = xcb_generate_id(cell->connection);
    // Placed where it is asked to be, above everything, with no window
    // manager in between.
    const uint32_t values[] = { screen->black_pixel, 1 };
    xcb_void_cookie_t created = xcb_create_window_checked(
        cell->connection, XCB_COPY_FROM_PARENT, cell->window, screen->root, int16_t(x), int16_t(y), kWidth, kHeight, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (xcb_generic_error_t* error = xcb_request_check(cell->connection, created)) {
        m_log->Line("error cannot create the window (X error %d)", int(error->error_code));
        free(error);
        return -1;
    }
    static const char kTitle[] = "sync source";
    xcb_change_property(cell->connection, XCB_PROP_MODE_REPLACE, cell->window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof kTitle - 1, kTitle);
    cell->white = xcb_generate_id(cell->connection);
    cell->black = xcb_generate_id(cell->connection);
    const uint32_t white[] = { screen->white_pixel };
    const uint32_t black[] = { screen->black_pixel };
    xcb_create_gc(cell->connection, cell->white, cell->window, XCB_GC_FOREGROUND, white);
    xcb_create_gc(cell->connection, cell->black, cell->window, XCB_GC_FOREGROUND, black);
    xcb_map_window(cell->connection, cell->window);
    if (!cell->RoundTrip()) {
        m_log->Line("error the X server went away while the window was made");
        return -1;
    }
    m_log->Line("layout box %d %d %d %d code %d %d %d %d bits %d", x, y, kBoxSize, kBoxSize, x, y + kCodeTop, kWidth,
                kBitHeight, kBits);
    m_cell = std::move(cell);
    return 0;
}

int SyncFlash::Run(int64_t epochUs, int64_t codeOriginUs, int flashMs, const std::atomic<bool>& stop)
{
    if (!m_cell)
        return -1;
    Cell& c = *m_cell;
    bool wasWhite = false;
    int64_t lastMs = 0;
    bool drawn = false;
    int64_t raisedAt = 0;
    while (!stop.load()) {
        const int64_t now = OS_MonotonicUs();
        const int64_t ms = FloorDiv(now - codeOriginUs, 1000);
        if (!drawn || ms != lastMs) {
            const int64_t sinceEpochMs = FloorDiv(now - epochUs, 1000);
            const bool white = sinceEpochMs >= 0 && sinceEpochMs % 1000 < flashMs;
            xcb_rectangle_t ones[kBits];
            xcb_rectangle_t zeros[kBits];
            uint32_t nOnes = 0;
            uint32_t nZeros = 0;
            for (int i = 0; i < kBits; ++i) {
                const xcb_rectangle_t r = { int16_t(i * kBitWidth), int16_t(kCodeTop), uint16_t(kBitWidth),
                                            uint16_t(kBitHeight) };
                if ((uint64_t(ms) >> (kBits - 1 - i)) & 1)
                    ones[nOnes++] = r;
                else
                    zeros[nZeros++] = r;
            }
            const xcb_rectangle_t box = { 0, 0, uint16_t(kBoxSize), uint16_t(kBoxSize) };
            xcb_poly_fill_rectangle(c.connection, c.window, c.white, nOnes, ones);
            xcb_poly_fill_rectangle(c.connection, c.window, c.black, nZeros, zeros);
            xcb_poly_fill_rectangle(c.connection, c.window, white ? c.white : c.black, 1, &box);
            // Another client's window mapped later would lie above this one.
            if (now - raisedAt >= 1000000) {
                const uint32_t above[] = { XCB_STACK_MODE_ABOVE };
                xcb_configure_window(c.connection, c.window, XCB_CONFIG_WINDOW_STACK_MODE, above);
                raisedAt = now;
            }
            xcb_flush(c.connection);
            if (white && !wasWhite) {
                if (!c.RoundTrip())
                    break;
                m_log->Line("flash %lld %lld %lld", (long long)(sinceEpochMs / 1000), (long long)now,
                            (long long)OS_MonotonicUs());
            }
            if (xcb_connection_has_error(c.connection))
                break;
            wasWhite = white;
            lastMs = ms;
            drawn = true;
        }
        const int64_t next = codeOriginUs + (ms + 1) * 1000;
        const int64_t wait = next - OS_MonotonicUs();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
    }
    if (xcb_connection_has_error(c.connection)) {
        m_log->Line("error the X server went away");
        return -1;
    }
    return 0;
}
