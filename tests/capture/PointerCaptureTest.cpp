// The mouse pointer in captured pictures, on an X server of the test's own:
// the pointer is given a known shape, moved with xdotool, and looked for
// pixel by pixel in what the capture task delivers.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "MMPacket.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "ScreenGrabTest.h"
#include "ScreenCapListener.h"
#include "ScreenCapTask.h"
#include "ScreenContent.h"
#include "ScreenGrabber.h"
#include "TestProcess.h"

namespace {
constexpr int W = OwnScreenTest::kWidth;
constexpr int H = OwnScreenTest::kHeight;

// A 12 x 10 arrow-like shape: foreground on the left half, background on the
// right, transparent on every fifth diagonal.
ScreenContent::Pointer Arrow()
{
    ScreenContent::Pointer p{{}, 3, 4, 0xffff00, 0x0000ff};
    for (int y = 0; y < 10; y++) {
        std::string row;
        for (int x = 0; x < 12; x++)
            row += (x + y) % 5 == 0 ? '.' : x < 6 ? 'F' : 'B';
        p.rows.push_back(row);
    }
    return p;
}

ScreenContent::Pointer Square()
{
    return {{"FFFFFF", "FFFFFF", "FF..FF", "FF..FF", "FFFFFF", "FFFFFF"}, 0, 0, 0x00ffff, 0};
}

// Keeps a copy of the latest picture.
class LastFrame : public ScreenCapListener {
public:
    int OnScreenFrame(MMPacket* frame) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data.assign(frame->data, frame->data + frame->size);
        m_count++;
        frame->Release();
        return 0;
    }
    std::vector<uint8_t> Data()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_data;
    int m_count = 0;
};

class PointerCaptureTest : public ScreenGrabTest {
protected:
    void SetUp() override
    {
        ScreenGrabTest::SetUp();
        m_shape = Arrow();
        s_content->SetPointer(m_shape);
    }

    // Moves the pointer with xdotool and waits until the server has it there.
    void MovePointer(int x, int y)
    {
        int rc = -1;
        RunCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, &rc);
        ASSERT_EQ(rc, 0);
        xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        bool there = WaitFor(5000, [&] {
            xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
            bool ok = p && p->root_x == x && p->root_y == y;
            free(p);
            return ok;
        });
        xcb_disconnect(conn);
        ASSERT_TRUE(there) << "the pointer did not reach " << x << "," << y;
        m_px = x;
        m_py = y;
    }

    // What the screen pixel (x, y) must look like with the pointer drawn, or
    // without it when `pointer` is false; `under` tells whether a pointer
    // pixel covers it.
    uint32_t Expected(int x, int y, bool pointer, bool* under) const
    {
        const int sx = x - (m_px - m_shape.xhot);
        const int sy = y - (m_py - m_shape.yhot);
        *under = pointer && sx >= 0 && sy >= 0 && sy < int(m_shape.rows.size()) &&
                 sx < int(m_shape.rows[0].size()) && m_shape.rows[sy][sx] != '.';
        if (*under)
            return m_shape.rows[sy][sx] == 'F' ? m_shape.fore : m_shape.back;
        return s_content->Expected(x, y);
    }

    // Compares the w x h picture of the screen at (left, top) with the screen
    // and the pointer; "" when equal, else where it differs. `covered` gets
    // the number of pointer pixels inside the picture.
    std::string Compare(const std::vector<uint8_t>& picture, int left, int top, int w, int h, bool pointer,
                        int* covered = nullptr) const
    {
        if (picture.size() != size_t(w) * h * 4)
            return "picture of " + std::to_string(picture.size()) + " bytes";
        int n = 0;
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                const uint8_t* p = picture.data() + (size_t(r) * w + c) * 4;
                const uint32_t got = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                bool under = false;
                const uint32_t want = Expected(left + c, top + r, pointer, &under);
                n += under;
                if (got != want) {
                    char text[96];
                    snprintf(text, sizeof text, "at %d,%d: %06x instead of %06x%s", left + c, top + r, got, want,
                             under ? " (pointer)" : "");
                    return text;
                }
            }
        if (covered)
            *covered = n;
        return "";
    }

    // One picture taken by the task's capture step, outside its timer.
    std::vector<uint8_t> Take(ScreenCapTask& task, LastFrame& sink, bool whole, int x, int y, int w, int h)
    {
        EXPECT_EQ(task.Setup(whole, x, y, w, h, 32, 25), 0);
        task.Stop();
        const int before = sink.Count();
        EXPECT_EQ(task.OnTimer(0), 0);
        EXPECT_EQ(sink.Count(), before + 1);
        return sink.Data();
    }

    ScreenContent::Pointer m_shape;
    int m_px = 0;
    int m_py = 0;
};
} // namespace

TEST_F(PointerCaptureTest, PointerIsDrawnWhereItIsAndClippedToThePicture)
{
    struct Case {
        const char* what;
        int px, py;
        bool whole;
        int x, y, w, h;
        int covered; // pointer pixels expected in the picture
    };
    // The arrow covers 12 x 10 pixels from 3 left and 4 above the pointer's
    // place, 24 of them transparent.
    const Case cases[] = {
        {"whole screen", 500, 300, true, 0, 0, W, H, 96},
        {"whole screen, over a box", 650, 450, true, 0, 0, W, H, 96},
        {"rectangle around it", 500, 300, false, 100, 50, 640, 480, 96},
        {"rectangle beside it", 500, 300, false, 800, 500, 200, 100, 0},
        {"rectangle just left of it", 500, 300, false, 400, 250, 97, 100, 0},
        {"cut at the rectangle's left and top", 500, 300, false, 502, 299, 60, 40, 39},
        {"cut at the rectangle's right and bottom", 500, 300, false, 450, 250, 52, 52, 24},
        {"half outside the screen's top left", 1, 2, true, 0, 0, W, H, 64},
        {"half outside the screen's bottom right", W - 1, H - 1, true, 0, 0, W, H, 16},
        {"rectangle in the bottom right corner", W - 1, H - 1, false, W - 40, H - 30, 40, 30, 16},
    };
    LastFrame sink;
    ScreenCapTask task(&m_grabber);
    task.SetListener(&sink);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MovePointer(c.px, c.py);
        std::vector<uint8_t> pic = Take(task, sink, c.whole, c.x, c.y, c.w, c.h);
        int covered = -1;
        EXPECT_EQ(Compare(pic, c.x, c.y, c.w, c.h, true, &covered), "");
        EXPECT_EQ(covered, c.covered);
    }
    EXPECT_EQ(s_log->Text(LOG_WARNING), "");
}

TEST_F(PointerCaptureTest, PicturesFollowThePointersPlaceAndShape)
{
    MovePointer(300, 200);
    LastFrame sink;
    ScreenCapTask task(&m_grabber);
    task.SetListener(&sink);
    ASSERT_EQ(task.Setup(false, 100, 50, 640, 480, 32, 25), 0);
    auto frameMatches = [&](bool pointer) {
        return WaitFor(5000, [&] { return Compare(sink.Data(), 100, 50, 640, 480, pointer).empty(); });
    };
    EXPECT_TRUE(frameMatches(true)) << Compare(sink.Data(), 100, 50, 640, 480, true);

    // Moved while the task runs.
    MovePointer(420, 333);
    EXPECT_TRUE(frameMatches(true)) << Compare(sink.Data(), 100, 50, 640, 480, true);

    // A new shape shows in later pictures, at the same place and after moving.
    m_shape = Square();
    s_content->SetPointer(m_shape);
    EXPECT_TRUE(frameMatches(true)) << Compare(sink.Data(), 100, 50, 640, 480, true);
    MovePointer(700, 100);
    EXPECT_TRUE(frameMatches(true)) << Compare(sink.Data(), 100, 50, 640, 480, true);

    // Out of the rectangle: none of it in the picture.
    MovePointer(1000, 700);
    EXPECT_TRUE(frameMatches(false)) << Compare(sink.Data(), 100, 50, 640, 480, false);
    task.Stop();

    // Turned off, the pointer is not drawn even where it is.
    MovePointer(400, 300);
    task.SetDrawPointer(false);
    std::vector<uint8_t> pic = Take(task, sink, false, 100, 50, 640, 480);
    EXPECT_EQ(Compare(pic, 100, 50, 640, 480, false), "");
    pic = Take(task, sink, true, 0, 0, W, H);
    EXPECT_EQ(Compare(pic, 0, 0, W, H, false), "");
    task.SetDrawPointer(true);
    pic = Take(task, sink, true, 0, 0, W, H);
    EXPECT_EQ(Compare(pic, 0, 0, W, H, true), "");
    EXPECT_EQ(s_log->Text(LOG_WARNING), "");
}
