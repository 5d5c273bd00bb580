#pragma once

// Known content on an X screen: a full-screen window whose background is a
// pattern unique to every pixel, with solid windows of known colours above it.
// The mouse pointer is invisible on it unless a test gives it a shape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <xcb/xcb.h>

class ScreenContent {
public:
    struct Box {
        int16_t x, y;
        uint16_t w, h;
        uint32_t rgb;
    };

    static uint32_t Pattern(int x, int y)
    {
        // blue: x low byte, green: y low byte, red: the high bits of both
        return uint32_t(((x >> 8) << 4 | (y >> 8)) << 16 | (y & 0xff) << 8 | (x & 0xff));
    }

    bool Show(const std::vector<Box>& boxes)
    {
        m_conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_conn))
            return false;
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_width = s->width_in_pixels;
        m_height = s->height_in_pixels;

        xcb_pixmap_t pix = xcb_generate_id(m_conn);
        xcb_create_pixmap(m_conn, s->root_depth, pix, s->root, m_width, m_height);
        xcb_gcontext_t gc = xcb_generate_id(m_conn);
        xcb_create_gc(m_conn, gc, pix, 0, nullptr);
        const int band = 32;
        std::vector<uint32_t> rows(size_t(m_width) * band);
        for (int y0 = 0; y0 < m_height; y0 += band) {
            int n = y0 + band <= m_height ? band : m_height - y0;
            for (int y = 0; y < n; y++)
                for (int x = 0; x < m_width; x++)
                    rows[size_t(y) * m_width + x] = Pattern(x, y0 + y);
            xcb_put_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, m_width, n, 0, y0, 0, s->root_depth,
                          uint32_t(m_width) * n * 4, reinterpret_cast<const uint8_t*>(rows.data()));
        }
        xcb_free_gc(m_conn, gc);

        uint32_t bg[] = {pix, 1};
        m_windows.push_back(CreateWindow(s, 0, 0, m_width, m_height, XCB_CW_BACK_PIXMAP, bg));
        xcb_free_pixmap(m_conn, pix);
        for (const Box& b : boxes) {
            uint32_t v[] = {b.rgb, 1};
            m_windows.push_back(CreateWindow(s, b.x, b.y, b.w, b.h, XCB_CW_BACK_PIXEL, v));
        }
        m_boxes = boxes;
        m_visible.assign(boxes.size(), true);
        SetPointer({{"."}, 0, 0, 0, 0});
        return true;
    }

    // A pointer shape: rows of 'F' (foreground), 'B' (background) and '.'
    // (transparent), the hot spot, and the two colours as 0xRRGGBB.
    struct Pointer {
        std::vector<std::string> rows;
        int xhot, yhot;
        uint32_t fore, back;
    };

    // Gives the pointer this shape over the whole screen.
    void SetPointer(const Pointer& p)
    {
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        xcb_pixmap_t source = Bitmap(s, p, 'F');
        xcb_pixmap_t mask = Bitmap(s, p, '.');
        auto c16 = [](uint32_t rgb, int shift) { return uint16_t(((rgb >> shift) & 0xff) * 0x101); };
        xcb_cursor_t cursor = xcb_generate_id(m_conn);
        xcb_create_cursor(m_conn, cursor, source, mask, c16(p.fore, 16), c16(p.fore, 8), c16(p.fore, 0),
                          c16(p.back, 16), c16(p.back, 8), c16(p.back, 0), uint16_t(p.xhot), uint16_t(p.yhot));
        xcb_change_window_attributes(m_conn, s->root, XCB_CW_CURSOR, &cursor);
        xcb_free_cursor(m_conn, cursor);
        xcb_free_pixmap(m_conn, source);
        xcb_free_pixmap(m_conn, mask);
        Sync();
    }

    // Hides or shows box i.
    void SetVisible(size_t i, bool visible)
    {
        if (visible)
            xcb_map_window(m_conn, m_windows[i + 1]);
        else
            xcb_unmap_window(m_conn, m_windows[i + 1]);
        m_visible[i] = visible;
        Sync();
    }

    uint32_t Expected(int x, int y) const
    {
        for (size_t i = m_boxes.size(); i-- > 0;) {
            const Box& b = m_boxes[i];
            if (m_visible[i] && x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h)
                return b.rgb;
        }
        return Pattern(x, y);
    }

    // Index of the first pixel of the w x h picture at (x, y) that differs
    // from the screen (the unused fourth byte aside), or -1.
    long FirstMismatch(const uint8_t* picture, int x, int y, int w, int h) const
    {
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                const uint8_t* p = picture + (size_t(r) * w + c) * 4;
                uint32_t got = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                if (got != Expected(x + c, y + r))
                    return long(r) * w + c;
            }
        return -1;
    }

    ~ScreenContent()
    {
        if (m_conn)
            xcb_disconnect(m_conn);
    }

    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    xcb_window_t CreateWindow(xcb_screen_t* s, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t bgMask,
                              const uint32_t* values)
    {
        xcb_window_t win = xcb_generate_id(m_conn);
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, win, s->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, bgMask | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_conn, win);
        return win;
    }

    // A 1-bit pixmap of the shape: set where the row has `set` (for '.', where
    // it has anything else).
    xcb_pixmap_t Bitmap(xcb_screen_t* s, const Pointer& p, char set)
    {
        const uint16_t w = uint16_t(p.rows[0].size());
        const uint16_t h = uint16_t(p.rows.size());
        xcb_pixmap_t pix = xcb_generate_id(m_conn);
        xcb_create_pixmap(m_conn, 1, pix, s->root, w, h);
        xcb_gcontext_t gc = xcb_generate_id(m_conn);
        uint32_t zero = 0;
        xcb_create_gc(m_conn, gc, pix, XCB_GC_FOREGROUND, &zero);
        xcb_rectangle_t all{0, 0, w, h};
        xcb_poly_fill_rectangle(m_conn, pix, gc, 1, &all);
        uint32_t one = 1;
        xcb_change_gc(m_conn, gc, XCB_GC_FOREGROUND, &one);
        std::vector<xcb_point_t> points;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if ((set == '.') != (p.rows[y][x] == set))
                    points.push_back({int16_t(x), int16_t(y)});
        if (!points.empty())
            xcb_poly_point(m_conn, XCB_COORD_MODE_ORIGIN, pix, gc, uint32_t(points.size()), points.data());
        xcb_free_gc(m_conn, gc);
        return pix;
    }

    void Sync() { free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

    xcb_connection_t* m_conn = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::vector<xcb_window_t> m_windows;
    std::vector<Box> m_boxes;
    std::vector<bool> m_visible;
};
