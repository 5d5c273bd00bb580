/*
 * Keeps a copy of the pointer's pixels with its hot spot and place, and blends the part that
 * overlaps a caller's picture into it. Drawing needs a stored image and a position set since the
 * last Hide, in whichever order they came.
 */
#include "CursorOverlay.h"

#include <algorithm>

int CursorOverlay::SetImage(const uint32_t* argb, int32_t width, int32_t height, int32_t xhot, int32_t yhot)
{
    if (!argb || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        return -1;
    m_pixels.assign(argb, argb + size_t(width) * size_t(height));
    m_width = width;
    m_height = height;
    m_xhot = xhot;
    m_yhot = yhot;
    return 0;
}

void CursorOverlay::SetPosition(int32_t x, int32_t y)
{
    m_x = x;
    m_y = y;
    m_visible = true;
}

void CursorOverlay::Draw(uint8_t* picture, int32_t left, int32_t top, int32_t width, int32_t height) const
{
    if (!m_visible || m_pixels.empty() || !picture || width <= 0 || height <= 0)
        return;
    // The pointer's rectangle and the picture's, in screen coordinates; 64 bits
    // so that no place near the ends of the range wraps.
    const int64_t px = int64_t(m_x) - m_xhot;
    const int64_t py = int64_t(m_y) - m_yhot;
    const int64_t x0 = std::max<int64_t>(px, left);
    const int64_t y0 = std::max<int64_t>(py, top);
    const int64_t x1 = std::min<int64_t>(px + m_width, int64_t(left) + width);
    const int64_t y1 = std::min<int64_t>(py + m_height, int64_t(top) + height);
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int64_t y = y0; y < y1; y++) {
        // Both rows start at the clipped corner. A pointer 32 wide at px = -10 over a picture with
        // left 0 and width 100 gives x0 = 0 and x1 = 22, so src skips 10 pixels and dst none.
        const uint32_t* src = m_pixels.data() + size_t(y - py) * size_t(m_width) + size_t(x0 - px);
        uint8_t* dst = picture + (size_t(y - top) * size_t(width) + size_t(x0 - left)) * 4;
        for (int64_t x = x0; x < x1; x++, src++, dst += 4)
            Blend(dst, *src);
    }
}
