// The screen of the test Wayland desktop through the screen cast portal and a
// PipeWire stream: what the portal hands out, the pictures of a window with
// known pixels, the restore token, and every way the sharing can fail or end.
// Runs inside tests/wayland/wayland.sh, which gives QUORVIX_WAYLAND_RIG (the
// desktop's folder, with the portal's dialog in dialog/).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

#include "PipeWireStream.h"
#include "ScreenCastPortal.h"
#include "StreamEnds.h"
#include "TestProcess.h"
#include "WaylandDesktop.h"

namespace {
constexpr int kScreenW = 1280; // the desktop's one output
constexpr int kScreenH = 720;
constexpr int kPortalTimeoutMs = 20000;

QGuiApplication& App()
{
    static int argc = 1;
    static char name[] = "wayland_screencast_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    return *app;
}

// Handles the window's events until `check` holds or `timeoutMs` passed.
template <class Check>
bool Pump(int timeoutMs, Check check)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream& operator<<(std::ostream& os, const Rgb& c)
{
    return os << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// Colours with every channel different, so that a swapped byte order shows.
constexpr Rgb kTopLeft{200, 30, 10};
constexpr Rgb kTopRight{20, 180, 60};
constexpr Rgb kBottomLeft{40, 70, 220};
constexpr Rgb kCornerA{250, 250, 120};
constexpr Rgb kCornerB{90, 10, 160};

// A full-screen window in four quadrants of known colours; the bottom right
// one can be changed.
class PatternWindow : public QRasterWindow {
public:
    void SetCorner(Rgb c)
    {
        m_corner = c;
        update();
    }
    bool Painted() const { return m_painted; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const int w = width() / 2, h = height() / 2;
        p.fillRect(0, 0, w, h, Color(kTopLeft));
        p.fillRect(w, 0, width() - w, h, Color(kTopRight));
        p.fillRect(0, h, w, height() - h, Color(kBottomLeft));
        p.fillRect(w, h, width() - w, height() - h, Color(m_corner));
        m_painted = true;
    }

private:
    static QColor Color(Rgb c) { return QColor(c.r, c.g, c.b); }
    Rgb m_corner = kCornerA;
    bool m_painted = false;
};

// The colour of pixel (x, y) of packed BGRX rows `width` pixels wide.
Rgb At(const std::vector<uint8_t>& rows, int width, int x, int y)
{
    const uint8_t* p = rows.data() + (size_t(y) * width + x) * 4;
    return {p[2], p[1], p[0]};
}

// The whole picture when it shows the pattern with `corner`.
bool ShowsPattern(const PipeWireStream& stream, Rgb corner, std::vector<uint8_t>* picture)
{
    picture->assign(size_t(kScreenW) * kScreenH * 4, 0);
    if (stream.CopyPicture(picture->data(), kScreenW, kScreenH) != 0)
        return false;
    return At(*picture, kScreenW, 0, 0) == kTopLeft && At(*picture, kScreenW, kScreenW - 1, 0) == kTopRight &&
           At(*picture, kScreenW, 0, kScreenH - 1) == kBottomLeft &&
           At(*picture, kScreenW, kScreenW - 1, kScreenH - 1) == corner;
}

using desktop::PrivateBus;
using desktop::RefusingUser;
using desktop::Rig;
using desktop::TimesAsked;

// Stops the desktop's portal (as a portal that hangs) for as long as it
// lives.
class StoppedPortal {
public:
    StoppedPortal()
    {
        m_pid = atoi(ReadFile(Rig() + "/pids/portal").c_str());
        if (m_pid > 0 && kill(m_pid, SIGSTOP) != 0)
            m_pid = 0;
    }
    ~StoppedPortal()
    {
        if (m_pid > 0)
            kill(m_pid, SIGCONT);
    }
    bool Stopped() const { return m_pid > 0; }

private:
    pid_t m_pid = 0;
};

class ScreenCastTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        App();
        ASSERT_FALSE(Rig().empty()) << "run inside tests/wayland/wayland.sh";
    }

    void SetUp() override
    {
        m_window.reset(new PatternWindow);
        m_window->showFullScreen();
        ASSERT_TRUE(Pump(10000, [&] { return m_window->isExposed() && m_window->Painted(); }))
            << "the window was never shown";
    }

    // Shares the screen; the portal chain must succeed.
    void OpenPortal(ScreenCastPortal& portal, const std::string& token, ScreenCastStream* cast)
    {
        std::string reason;
        ASSERT_EQ(portal.Open(token, kPortalTimeoutMs, cast, &reason), 0) << reason;
        ASSERT_GE(cast->pipeWireFd, 0);
        ASSERT_TRUE(portal.IsOpen());
    }

    // Waits until the stream shows the window with `corner`. The wlroots
    // portal copies the screen "with damage": a new sharing's first copy
    // waits for the compositor's next frame, and a still screen makes none.
    // So whether a sharing that starts on a still screen gets a picture at
    // once depends on whether the window's last frame came before or after
    // the copy was asked for. Repainting the window (with the same pixels)
    // while no picture has come gives the copy a frame.
    bool WaitForPattern(const PipeWireStream& stream, Rgb corner, std::vector<uint8_t>* picture)
    {
        auto nextRepaint = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        return Pump(10000, [&] {
            if (ShowsPattern(stream, corner, picture))
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextRepaint && stream.PicturesReceived() == 0) {
                m_window->update();
                nextRepaint = now + std::chrono::milliseconds(500);
            }
            return false;
        });
    }

    std::unique_ptr<PatternWindow> m_window;
};

TEST_F(ScreenCastTest, PortalSharesTheMonitorAndItsPicturesShowTheWindow)
{
    const int asked = TimesAsked();
    ScreenCastPortal portal;
    ScreenCastStream cast;
    OpenPortal(portal, "", &cast);
    EXPECT_EQ(TimesAsked(), asked + 1) << "the portal's dialog was shown once";
    EXPECT_EQ(cast.width, kScreenW);
    EXPECT_EQ(cast.height, kScreenH);
    EXPECT_EQ(cast.x, 0);
    EXPECT_EQ(cast.y, 0);
    EXPECT_TRUE(cast.pointerEmbedded) << "the wlroots portal offers the pointer in the picture";
    EXPECT_FALSE(cast.restoreToken.empty());

    PipeWireStream stream;
    StreamEnds ends;
    ASSERT_EQ(stream.Open(cast.pipeWireFd, cast.node, &ends), 0);
    EXPECT_EQ(stream.Width(), kScreenW);
    EXPECT_EQ(stream.Height(), kScreenH);

    std::vector<uint8_t> picture;
    ASSERT_TRUE(WaitForPattern(stream, kCornerA, &picture))
        << "no picture of the window; the last one shows " << At(picture, kScreenW, 0, 0);
    // The quadrants meet exactly at the screen's middle.
    const int mx = kScreenW / 2, my = kScreenH / 2;
    EXPECT_EQ(At(picture, kScreenW, mx - 1, my - 1), kTopLeft);
    EXPECT_EQ(At(picture, kScreenW, mx, my - 1), kTopRight);
    EXPECT_EQ(At(picture, kScreenW, mx - 1, my), kBottomLeft);
    EXPECT_EQ(At(picture, kScreenW, mx, my), kCornerA);

    // A region across the middle is cut out of the monitor's picture pixel
    // for pixel.
    const int rx = mx - 40, ry = my - 30, rw = 100, rh = 70;
    std::vector<uint8_t> rect(size_t(rw) * rh * 4);
    ASSERT_EQ(stream.CopyRect(rect.data(), rx, ry, rw, rh), 0);
    for (int y = 0; y < rh; ++y) {
        for (int x = 0; x < rw; ++x) {
            ASSERT_EQ(At(rect, rw, x, y), At(picture, kScreenW, rx + x, ry + y)) << "at " << x << "," << y;
        }
    }
    EXPECT_EQ(At(rect, rw, 39, 29), kTopLeft);
    EXPECT_EQ(At(rect, rw, 40, 30), kCornerA);

    // A change on the screen brings a new picture.
    const uint64_t before = stream.PicturesReceived();
    m_window->SetCorner(kCornerB);
    ASSERT_TRUE(Pump(10000, [&] { return ShowsPattern(stream, kCornerB, &picture); }))
        << stream.PicturesReceived() - before << " new pictures; the corner shows "
        << At(picture, kScreenW, kScreenW - 1, kScreenH - 1);
    EXPECT_GT(stream.PicturesReceived(), before);
    EXPECT_EQ(ends.Calls(), 0);
    EXPECT_FALSE(stream.Ended());
}

TEST_F(ScreenCastTest, CopiesOutsideThePictureAreRefused)
{
    ScreenCastPortal portal;
    ScreenCastStream cast;
    OpenPortal(portal, "", &cast);
    PipeWireStream stream;
    ASSERT_EQ(stream.Open(cast.pipeWireFd, cast.node, nullptr), 0);
    std::vector<uint8_t> picture;
    ASSERT_TRUE(WaitForPattern(stream, kCornerA, &picture))
        << stream.PicturesReceived() << " pictures; the last one shows " << At(picture, kScreenW, 0, 0);

    struct Case {
        int x, y, w, h;
        int result;
    };
    const Case cases[] = {
        {0, 0, kScreenW, kScreenH, 0},
        {kScreenW - 1, kScreenH - 1, 1, 1, 0},
        {-1, 0, 10, 10, -1},
        {0, -1, 10, 10, -1},
        {kScreenW - 9, 0, 10, 10, -1},
        {0, kScreenH - 9, 10, 10, -1},
        {0, 0, 0, 10, -1},
        {0, 0, 10, 0, -1},
        {0x7fffff00, 0, 0x200, 1, -1},
        {0, 0x7fffff00, 1, 0x200, -1},
    };
    std::vector<uint8_t> out(size_t(kScreenW) * kScreenH * 4 + 16, 0xAB);
    for (const Case& c : cases) {
        EXPECT_EQ(stream.CopyRect(out.data(), c.x, c.y, c.w, c.h), c.result)
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    // The whole picture only in its own size.
    EXPECT_EQ(stream.CopyPicture(out.data(), kScreenW, kScreenH - 1), -1);
    EXPECT_EQ(stream.CopyPicture(out.data(), kScreenW - 1, kScreenH), -1);
    EXPECT_EQ(stream.CopyPicture(out.data(), kScreenW, kScreenH), 0);
}

TEST_F(ScreenCastTest, StillScreenKeepsItsPicture)
{
    // Once the screen has been sent, nothing changes on it: the stream keeps
    // giving that picture.
    ScreenCastPortal portal;
    ScreenCastStream cast;
    OpenPortal(portal, "", &cast);
    PipeWireStream stream;
    ASSERT_EQ(stream.Open(cast.pipeWireFd, cast.node, nullptr), 0);
    std::vector<uint8_t> picture;
    ASSERT_TRUE(WaitForPattern(stream, kCornerA, &picture));
    Pump(1000, [] { return false; });
    EXPECT_TRUE(ShowsPattern(stream, kCornerA, &picture));
    EXPECT_FALSE(stream.Ended());
}

TEST_F(ScreenCastTest, RestoreTokenSharesAgainWithoutTheDialog)
{
    std::string token;
    {
        ScreenCastPortal portal;
        ScreenCastStream cast;
        OpenPortal(portal, "", &cast);
        token = cast.restoreToken;
    }
    ASSERT_FALSE(token.empty());
    const int asked = TimesAsked();
    ScreenCastPortal portal;
    ScreenCastStream cast;
    OpenPortal(portal, token, &cast);
    EXPECT_EQ(TimesAsked(), asked) << "the dialog was shown again";
    PipeWireStream stream;
    ASSERT_EQ(stream.Open(cast.pipeWireFd, cast.node, nullptr), 0);
    std::vector<uint8_t> picture;
    EXPECT_TRUE(WaitForPattern(stream, kCornerA, &picture));

    stream.Close();

    // A token the portal does not know, or rejects, asks the user again.
    const char* unknown[] = {"00000000-0000-4000-8000-000000000000", "not a token"};
    int expected = asked;
    for (const char* t : unknown) {
        SCOPED_TRACE(t);
        portal.Close();
        OpenPortal(portal, t, &cast);
        EXPECT_EQ(TimesAsked(), ++expected);
        EXPECT_FALSE(cast.restoreToken.empty());
    }
}

TEST_F(ScreenCastTest, CancelledDialogIsRefused)
{
    RefusingUser user;
    ScreenCastPortal portal;
    ScreenCastStream cast;
    std::string reason;
    EXPECT_EQ(portal.Open("", kPortalTimeoutMs, &cast, &reason), -1);
    EXPECT_EQ(portal.LastFailure(), ScreenCastPortal::Failure::Refused) << reason;
    EXPECT_NE(reason.find("cancelled"), std::string::npos) << reason;
    EXPECT_EQ(cast.pipeWireFd, -1);
    EXPECT_FALSE(portal.IsOpen());
}

TEST_F(ScreenCastTest, NoPortalOnTheBusIsMissingAtOnce)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Ready());
    ScreenCastPortal portal(bus.Address());
    ScreenCastStream cast;
    std::string reason;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(portal.Open("", kPortalTimeoutMs, &cast, &reason), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(portal.LastFailure(), ScreenCastPortal::Failure::Missing) << reason;
    EXPECT_LT(took, std::chrono::milliseconds(kPortalTimeoutMs)) << "the bus said at once that nobody is there";
    EXPECT_FALSE(portal.IsOpen());
}

TEST_F(ScreenCastTest, PortalThatNeverAnswersFailsAtTheDeadline)
{
    constexpr int kTimeoutMs = 1500;
    {
        StoppedPortal hung;
        ASSERT_TRUE(hung.Stopped());
        ScreenCastPortal portal;
        ScreenCastStream cast;
        std::string reason;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(portal.Open("", kTimeoutMs, &cast, &reason), -1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(portal.LastFailure(), ScreenCastPortal::Failure::Failed) << reason;
        EXPECT_NE(reason.find("in time"), std::string::npos) << reason;
        EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs - 100));
        EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 3000));
    }
    // Once it answers again, so does sharing.
    ScreenCastPortal portal;
    ScreenCastStream cast;
    OpenPortal(portal, "", &cast);
}

TEST_F(ScreenCastTest, EndOfTheSharingIsReportedOnce)
{
    ScreenCastPortal portal;
    ScreenCastStream cast;
    OpenPortal(portal, "", &cast);
    PipeWireStream stream;
    StreamEnds ends;
    ASSERT_EQ(stream.Open(cast.pipeWireFd, cast.node, &ends), 0);
    std::vector<uint8_t> picture;
    ASSERT_TRUE(WaitForPattern(stream, kCornerA, &picture));

    // The portal ends the cast (as when the user stops sharing from the
    // desktop): the node goes away. The wlroots portal notices at its next
    // picture, so the screen must change.
    portal.Close();
    m_window->SetCorner(kCornerB);
    ASSERT_TRUE(Pump(10000, [&] { return ends.Calls() > 0; })) << "the end was not reported";
    EXPECT_TRUE(stream.Ended());
    // The last picture stays available.
    EXPECT_TRUE(ShowsPattern(stream, kCornerA, &picture) || ShowsPattern(stream, kCornerB, &picture));
    // Nothing more is reported, also when the screen goes on changing.
    m_window->SetCorner(kCornerA);
    Pump(200, [] { return false; });
    stream.Close();
    EXPECT_EQ(ends.Calls(), 1);
}

TEST_F(ScreenCastTest, StreamWithoutPipeWireFailsAtItsDeadline)
{
    PipeWireStream stream;
    StreamEnds ends;
    EXPECT_EQ(stream.Open(-1, 40, &ends), -1);
    EXPECT_FALSE(stream.IsOpen());

    // A connection on which PipeWire never answers.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    constexpr int kTimeoutMs = 1500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream.Open(pair[0], 40, &ends, kTimeoutMs), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 3000));
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(stream.Width(), 0);
    close(pair[0]);
    close(pair[1]);

    // And one whose other end is gone.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(stream.Open(pair[0], 40, &ends, kTimeoutMs), -1);
    close(pair[0]);
    EXPECT_EQ(ends.Calls(), 0) << "a stream that never opened has nothing to end";
}
} // namespace

