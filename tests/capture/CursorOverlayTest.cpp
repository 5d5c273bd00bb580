// Drawing the pointer's picture into captured rows: the blend of one pixel,
// and the clipping of the picture at the edges of the captured rectangle.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CursorOverlay.h"

namespace {
uint32_t Bgrx(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace

TEST(CursorOverlayTest, BlendsPremultipliedArgbOverBgrx)
{
    struct Case {
        const char* what;
        uint32_t dst;  // as bytes in memory: blue, green, red, unused
        uint32_t argb; // premultiplied
        uint32_t expected;
    };
    const Case cases[] = {
        {"opaque replaces", 0x7f123456, 0xffabcdef, 0x7fabcdef},
        {"opaque black", 0x00ffffff, 0xff000000, 0x00000000},
        {"transparent keeps", 0x7f123456, 0x00000000, 0x7f123456},
        {"transparent over white", 0xffffffff, 0x00000000, 0xffffffff},
        // 128/255 of the pointer: its premultiplied colour plus 127/255 of the screen
        {"half red over blue", 0x000000ff, 0x80800000, 0x0080007f},
        {"half white over black", 0x00000000, 0x80808080, 0x00808080},
        {"half black over white", 0x00ffffff, 0x80000000, 0x007f7f7f},
        {"quarter grey over mid grey", 0x00646464, 0x40202020, 0x006b6b6b},
        {"shadow, alpha only", 0x00c8c8c8, 0x33000000, 0x00a0a0a0},
        // a colour brighter than its alpha allows saturates instead of wrapping
        {"overbright", 0x00ffffff, 0x10ffffff, 0x00ffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t px[4] = {uint8_t(c.dst), uint8_t(c.dst >> 8), uint8_t(c.dst >> 16), uint8_t(c.dst >> 24)};
        CursorOverlay::Blend(px, c.argb);
        EXPECT_EQ(Bgrx(px), c.expected) << std::hex << Bgrx(px);
    }

    // Every alpha with every screen value stays within one step of the exact result.
    for (uint32_t a = 0; a < 256; a++)
        for (uint32_t d = 0; d < 256; d++) {
            const uint32_t c = a / 2; // a valid premultiplied colour
            uint8_t px[4] = {uint8_t(d), uint8_t(d), uint8_t(d), 0};
            CursorOverlay::Blend(px, a << 24 | c << 16 | c << 8 | c);
            const double exact = c + d * (255.0 - a) / 255.0;
            ASSERT_NEAR(px[0], exact, 0.5 + 1e-9) << "alpha " << a << " screen " << d;
            ASSERT_EQ(px[0], px[1]);
            ASSERT_EQ(px[0], px[2]);
        }
}

namespace {
// A 4 x 3 pointer with the hot spot at (1, 1): every pixel opaque and unique.
constexpr int PW = 4, PH = 3, HX = 1, HY = 1;
uint32_t PointerPixel(int x, int y)
{
    return 0xff000000u | uint32_t(0x10 * (y + 1)) << 16 | uint32_t(0x10 * (x + 1));
}

// The rows of a picture of the screen rectangle (left, top, w, h) before the
// pointer is drawn: every pixel unique, with its unused byte set.
uint32_t ScreenPixel(int x, int y)
{
    return 0x5a000000u | uint32_t(x & 0xff) << 8 | uint32_t(y & 0xff);
}
} // namespace

TEST(CursorOverlayTest, DrawsOnlyThePartInsideThePicture)
{
    std::vector<uint32_t> shape;
    for (int y = 0; y < PH; y++)
        for (int x = 0; x < PW; x++)
            shape.push_back(PointerPixel(x, y));
    CursorOverlay overlay;
    ASSERT_EQ(overlay.SetImage(shape.data(), PW, PH, HX, HY), 0);

    struct Case {
        const char* what;
        int32_t px, py;               // the pointer's place on the screen
        int32_t left, top, w, h;      // the captured rectangle
        int drawn;                    // pointer pixels expected in the picture
    };
    const Case cases[] = {
        {"inside", 12, 21, 10, 20, 8, 6, 12},
        {"at the top left corner", 11, 21, 10, 20, 8, 6, 12},
        {"cut at the left", 10, 22, 10, 20, 8, 6, 9},
        {"cut at the top", 13, 20, 10, 20, 8, 6, 8},
        {"cut at the right", 16, 22, 10, 20, 8, 6, 9},
        {"cut at the bottom", 13, 25, 10, 20, 8, 6, 8},
        {"one pixel at the bottom right", 18, 26, 10, 20, 8, 6, 1},
        {"cut on all sides", 1, 1, 0, 0, 2, 1, 2},
        {"just left", 7, 22, 10, 20, 8, 6, 0},
        {"just above", 13, 18, 10, 20, 8, 6, 0},
        {"just right", 19, 22, 10, 20, 8, 6, 0},
        {"just below", 13, 27, 10, 20, 8, 6, 0},
        {"far away", INT32_MAX, INT32_MIN, 10, 20, 8, 6, 0},
        {"screen far from the origin", INT32_MAX - 2, INT32_MAX - 1, INT32_MAX - 8, INT32_MAX - 6, 8, 6, 6},
        {"empty picture", 12, 21, 10, 20, 0, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = size_t(c.w) * size_t(c.h);
        const size_t guard = 16;
        std::vector<uint32_t> buf(n + 2 * guard, 0xdeadbeef);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                buf[guard + size_t(y) * c.w + x] = ScreenPixel(x, y);
        overlay.SetPosition(c.px, c.py);
        overlay.Draw(reinterpret_cast<uint8_t*>(buf.data() + guard), c.left, c.top, c.w, c.h);

        int drawn = 0;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                // The pointer pixel over this one, if any.
                const int64_t sx = int64_t(c.left) + x - (int64_t(c.px) - HX);
                const int64_t sy = int64_t(c.top) + y - (int64_t(c.py) - HY);
                const bool under = sx >= 0 && sx < PW && sy >= 0 && sy < PH;
                const uint32_t want =
                    under ? (PointerPixel(int(sx), int(sy)) & 0x00ffffff) | 0x5a000000u : ScreenPixel(x, y);
                drawn += under;
                ASSERT_EQ(buf[guard + size_t(y) * c.w + x], want) << "at " << x << "," << y;
            }
        EXPECT_EQ(drawn, c.drawn);
        for (size_t i = 0; i < guard; i++) {
            ASSERT_EQ(buf[i], 0xdeadbeef) << "written before the picture";
            ASSERT_EQ(buf[guard + n + i], 0xdeadbeef) << "written after the picture";
        }
    }

    // Hidden, nothing is drawn.
    std::vector<uint32_t> buf(64, 0);
    overlay.SetPosition(2, 2);
    overlay.Hide();
    overlay.Draw(reinterpret_cast<uint8_t*>(buf.data()), 0, 0, 8, 8);
    EXPECT_EQ(buf, std::vector<uint32_t>(64, 0));
}

TEST(CursorOverlayTest, RefusesPicturesItCannotHold)
{
    const std::vector<uint32_t> red(4, 0xffff0000u);
    CursorOverlay overlay;
    std::vector<uint32_t> buf(4, 0);
    // Nothing to draw before the first picture.
    overlay.SetPosition(0, 0);
    overlay.Draw(reinterpret_cast<uint8_t*>(buf.data()), 0, 0, 2, 2);
    EXPECT_EQ(buf, std::vector<uint32_t>(4, 0));

    ASSERT_EQ(overlay.SetImage(red.data(), 2, 2, 0, 0), 0);
    struct Case {
        const uint32_t* pixels;
        int32_t w, h;
    };
    const std::vector<uint32_t> big(size_t(CursorOverlay::kMaxSide + 1), 0xff00ff00u);
    for (Case c : {Case{nullptr, 2, 2}, Case{red.data(), 0, 2}, Case{red.data(), 2, -1},
                   Case{big.data(), CursorOverlay::kMaxSide + 1, 1}, Case{big.data(), 1, CursorOverlay::kMaxSide + 1}})
        EXPECT_EQ(overlay.SetImage(c.pixels, c.w, c.h, 0, 0), -1) << c.w << "x" << c.h;
    // The last good picture stays.
    overlay.Draw(reinterpret_cast<uint8_t*>(buf.data()), 0, 0, 2, 2);
    EXPECT_EQ(buf, std::vector<uint32_t>(4, 0x00ff0000u));

    overlay.Clear();
    buf.assign(4, 0);
    overlay.Draw(reinterpret_cast<uint8_t*>(buf.data()), 0, 0, 2, 2);
    EXPECT_EQ(buf, std::vector<uint32_t>(4, 0));
}
