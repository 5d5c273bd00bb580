#pragma once

#include <cstdint>
#include <vector>

// The mouse pointer's picture and place, drawn into captured pictures.
class CursorOverlay {
public:
    static constexpr int32_t kMaxSide = 1024;

    // Takes a pointer picture of width x height pixels, premultiplied ARGB
    // with alpha in the top byte, whose hot spot (the pixel at the pointer's
    // place) is (xhot, yhot). -1 for an empty picture or one wider or taller
    // than kMaxSide; the previous picture stays then.
    int SetImage(const uint32_t* argb, int32_t width, int32_t height, int32_t xhot, int32_t yhot);
    // Forgets the picture: nothing is drawn until the next one.
    void Clear() { m_pixels.clear(); }
    // Where the hot spot is on the screen; a hidden pointer draws nothing.
    void SetPosition(int32_t x, int32_t y);
    void Hide() { m_visible = false; }
    bool Visible() const { return m_visible; }

    // Draws the pointer over the picture of the screen rectangle (left, top,
    // width, height): `width` pixels of blue, green, red and an unused byte a
    // row, the rows one after the other. Only the part of the pointer inside
    // the rectangle is drawn; no byte outside the picture is touched.
    void Draw(uint8_t* picture, int32_t left, int32_t top, int32_t width, int32_t height) const;

    // One pixel: the premultiplied ARGB `argb` over the BGRX pixel at `bgrx`
    // (its unused byte stays as it is).
    static void Blend(uint8_t* bgrx, uint32_t argb)
    {
        const uint32_t a = argb >> 24;
        if (a == 0xff) {
            bgrx[0] = uint8_t(argb);
            bgrx[1] = uint8_t(argb >> 8);
            bgrx[2] = uint8_t(argb >> 16);
            return;
        }
        const uint32_t keep = 255 - a;
        for (int i = 0; i < 3; i++) {
            // dst * keep / 255, rounded, plus the source's share
            uint32_t t = uint32_t(bgrx[i]) * keep + 128;
            uint32_t v = ((t + (t >> 8)) >> 8) + ((argb >> (8 * i)) & 0xff);
            bgrx[i] = uint8_t(v > 255 ? 255 : v);
        }
    }

private:
    std::vector<uint32_t> m_pixels;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_xhot = 0;
    int32_t m_yhot = 0;
    int32_t m_x = 0;
    int32_t m_y = 0;
    bool m_visible = false;
};
