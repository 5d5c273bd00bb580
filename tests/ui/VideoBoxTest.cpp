// The floating camera box on an X server of its own with a window manager
// (openbox), driven with the mouse as a user drives it.

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "MMPacket.h"
#include "PreviewTask.h"
#include "TestProcess.h"
#include "VideoBox.h"
#include "VideoRenderer.h"
#include "camera/PreviewTestSupport.h"
#include "capture/OwnXvfb.h"

namespace {

// Xvfb, openbox and the application object, for every test of this program.
class Desktop : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.Start("1366x768x24"));
        setenv("DISPLAY", m_xvfb.Display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("HOME", m_home.Path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", m_home.Path().c_str(), 1);
        setenv("XDG_CACHE_HOME", m_home.Path().c_str(), 1);
        ASSERT_TRUE(m_wm.Start({"openbox", "--sm-disable"}, std::string(), m_home.Path() + "/openbox.log"));
        ASSERT_TRUE(WaitFor(20000, [] {
            return RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        })) << ReadFile(m_home.Path() + "/openbox.log");
        static int argc = 1;
        static char name[] = "ui_videobox_test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override
    {
        m_app.reset();
        m_wm.Kill();
        m_xvfb.Stop();
    }

private:
    OwnXvfb m_xvfb;
    TempDir m_home;
    TestProcess m_wm;
    std::unique_ptr<QApplication> m_app;
};

const auto* const g_desktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// The box's native window; a change of window flags makes a new one.
WId Win(const std::unique_ptr<VideoBox>& box)
{
    return box->windowHandle()->winId();
}

WId Win(QWidget* box)
{
    return box->windowHandle()->winId();
}

std::string Id(WId id)
{
    return std::to_string(id);
}

// The toolkit's coordinates are scaled on a high-density screen (a test run
// sets QT_SCALE_FACTOR); the X server's are the screen's pixels.
qreal Ratio()
{
    return QGuiApplication::primaryScreen()->devicePixelRatio();
}

QPoint Physical(QPoint p)
{
    return QPoint(qRound(p.x() * Ratio()), qRound(p.y() * Ratio()));
}

QSize Physical(QSize s)
{
    return QSize(qRound(s.width() * Ratio()), qRound(s.height() * Ratio()));
}

QRect Physical(QRect r)
{
    return QRect(Physical(r.topLeft()), Physical(r.size()));
}

// Where a window's client area lies on the screen, as the X server says.
QRect OnScreen(WId id)
{
    const std::string info = RunCommand({"xwininfo", "-id", Id(id)});
    auto number = [&](const char* key) {
        const size_t at = info.find(key);
        return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(key));
    };
    return QRect(number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
                 number("Height:"));
}

bool Viewable(WId id)
{
    return RunCommand({"xwininfo", "-id", Id(id)}).find("IsViewable") != std::string::npos;
}

// The window manager's frame around a window: left, right, top, bottom.
std::vector<int> FrameExtents(WId id)
{
    const std::string text = RunCommand({"xprop", "-id", Id(id), "_NET_FRAME_EXTENTS"});
    std::vector<int> out;
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return out;
    std::istringstream in(text.substr(eq + 1));
    std::string part;
    while (std::getline(in, part, ','))
        out.push_back(atoi(part.c_str()));
    return out;
}

// The top-left corner of a window with the window manager's frame.
QPoint OuterCorner(WId id)
{
    const std::vector<int> frame = FrameExtents(id);
    const QPoint client = OnScreen(id).topLeft();
    return frame.size() == 4 ? client - QPoint(frame[0], frame[2]) : client;
}

// Client windows from bottom to top.
std::vector<unsigned long> Stacking()
{
    const std::string text = RunCommand({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    std::vector<unsigned long> out;
    const size_t hash = text.find('#');
    if (hash == std::string::npos)
        return out;
    std::istringstream in(text.substr(hash + 1));
    std::string part;
    while (std::getline(in, part, ','))
        out.push_back(strtoul(part.c_str(), nullptr, 16));
    return out;
}

// True when window `upper` lies above window `lower`.
bool Above(unsigned long upper, unsigned long lower)
{
    const std::vector<unsigned long> order = Stacking();
    int u = -1, l = -1;
    for (size_t i = 0; i < order.size(); i++) {
        if (order[i] == upper)
            u = int(i);
        if (order[i] == lower)
            l = int(i);
    }
    return u >= 0 && l >= 0 && u > l;
}

QString Utf8(const char* text)
{
    return QString::fromUtf8(text);
}

// Waits until the box is on the screen where the toolkit thinks it is.
bool Settled(QWidget* box)
{
    return PumpUntil(20000, [&] {
        if (!box->isVisible() || !Viewable(Win(box)))
            return false;
        // On a scaled screen a frame of odd width puts the client between two
        // of the toolkit's pixels.
        const QRect x = OnScreen(Win(box)), qt = Physical(box->geometry());
        const int slack = qRound(Ratio()) - 1;
        return x.size() == qt.size() && std::abs(x.x() - qt.x()) <= slack && std::abs(x.y() - qt.y()) <= slack;
    });
}

struct Entry {
    QString text;
    bool checked;
};

// Right-clicks the box at `at` (box coordinates), notes the menu's entries and
// clicks the one named `choice` (Escape when empty).
std::vector<Entry> ChooseFromMenu(QWidget* box, QPoint at, const QString& choice)
{
    std::vector<Entry> seen;
    bool chosen = false;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (chosen || !menu || !menu->windowHandle() || !menu->windowHandle()->isExposed())
            return;
        chosen = true;
        for (QAction* action : menu->actions())
            seen.push_back({action->text(), action->isChecked()});
        QAction* target = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == choice)
                target = action;
        if (!target) {
            RunCommand({"xdotool", "key", "Escape"});
            return;
        }
        const QPoint p = Physical(menu->mapToGlobal(menu->actionGeometry(target).center()));
        RunCommand({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "1"});
    });
    timer.start();
    const QPoint p = Physical(box->mapToGlobal(at));
    RunCommand({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "3"});
    PumpUntil(20000, [&] { return chosen && !QApplication::activePopupWidget(); });
    timer.stop();
    return seen;
}

// Drags with the left (1) or right (3) button from `from` (box coordinates)
// by `by` screen pixels, in steps.
void Drag(QWidget* box, QPoint from, QPoint by, int button = 1)
{
    const QPoint start = Physical(box->mapToGlobal(from));
    std::vector<std::string> argv = {"xdotool", "mousemove", std::to_string(start.x()), std::to_string(start.y()),
                                     "mousedown", std::to_string(button)};
    for (int step = 1; step <= 5; step++) {
        const QPoint p = start + by * step / 5;
        argv.insert(argv.end(), {"sleep", "0.05", "mousemove", std::to_string(p.x()), std::to_string(p.y())});
    }
    argv.insert(argv.end(), {"sleep", "0.05", "mouseup", std::to_string(button)});
    RunCommand(argv);
}

// Asks a window to close as a window manager does.
void SendDeleteWindow(WId window)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // A round trip: the server has handled the message before the connection goes.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// A box shown at a known place, its window mapped by the window manager.
std::unique_ptr<VideoBox> ShownBox(int x, int y)
{
    auto box = std::make_unique<VideoBox>();
    box->move(x, y);
    box->show();
    EXPECT_TRUE(Settled(box.get()));
    return box;
}

TEST(VideoBox, StartsFramedWithItsMenuInOrder)
{
    auto box = ShownBox(100, 100);
    EXPECT_EQ(Utf8("预览"), box->windowTitle());
    EXPECT_EQ(QSize(436, 281), box->size());
    const std::vector<int> frame = FrameExtents(Win(box));
    ASSERT_EQ(4u, frame.size());
    EXPECT_GT(frame[2], 0) << "no title bar";

    // On the picture area, too.
    const QPoint inPicture = box->VideoWindow()->mapTo(box.get(), QPoint(20, 20));
    const std::vector<Entry> seen = ChooseFromMenu(box.get(), inPicture, QString());
    ASSERT_EQ(4u, seen.size());
    const char* texts[] = {"显示边框", "总在最前", "原始大小", "隐藏本窗口"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Utf8(texts[i]), seen[size_t(i)].text) << i;
    EXPECT_TRUE(seen[0].checked);
    EXPECT_FALSE(seen[1].checked);
    EXPECT_TRUE(box->isVisible());
}

// The whole box, title bar and frame included, in the screen's pixels.
QRect Outer(WId id)
{
    const std::vector<int> frame = FrameExtents(id);
    const QRect client = OnScreen(id);
    if (frame.size() != 4)
        return client;
    return client.adjusted(-frame[0], -frame[2], frame[1], frame[3]);
}

// A box shown where it would reach past the screen's edge, or given a picture
// size that takes it past, is moved to lie wholly on the screen; one larger
// than the screen keeps its title bar on it.
TEST(VideoBox, ShownOrGivenAPictureSizeItStaysOnTheScreen)
{
    const QSize logical = QGuiApplication::primaryScreen()->geometry().size();
    const QRect screen(QPoint(0, 0), Physical(logical));
    struct Case {
        const char* what;
        double x, y;    // where it is shown, as parts of the screen's width and height
        double picture; // a picture size as a part of the screen's size (0: none)
        bool fits;
    } cases[] = {
        { "shown partly below the screen", 0.6, 0.85, 0, true },
        { "shown partly right of the screen", 0.9, 0.1, 0, true },
        { "shown partly above and left of the screen", -0.1, -0.05, 0, true },
        { "given a picture size that reaches past the screen", 0.4, 0.4, 0.8, true },
        { "given a picture larger than the screen", 0.2, 0.2, 1.5, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto box = std::make_unique<VideoBox>();
        box->move(int(logical.width() * c.x), int(logical.height() * c.y));
        box->show();
        ASSERT_TRUE(PumpUntil(20000, [&] { return box->isVisible() && Viewable(Win(box)); }));
        if (c.picture > 0)
            box->SetVideoSize(int(screen.width() * c.picture), int(screen.height() * c.picture));
        if (c.fits) {
            EXPECT_TRUE(PumpUntil(20000, [&] { return screen.contains(Outer(Win(box))); }))
                << Outer(Win(box)).x() << "," << Outer(Win(box)).y() << " " << Outer(Win(box)).width() << "x"
                << Outer(Win(box)).height();
        } else {
            // On a scaled screen a frame of odd width cannot be placed to the pixel.
            const int slack = qRound(Ratio()) - 1;
            EXPECT_TRUE(PumpUntil(20000, [&] {
                const QRect outer = Outer(Win(box));
                return std::abs(outer.x()) <= slack && std::abs(outer.y()) <= slack && outer.width() > screen.width();
            })) << Outer(Win(box)).x() << "," << Outer(Win(box)).y();
        }
    }
}

TEST(VideoBox, BorderGoesAndComesBackInPlaceAndTheFramelessBoxIsDragged)
{
    // Wholly on the screen, also on a scaled one (a box shown partly off it is moved).
    auto box = ShownBox(100, 60);
    const QPoint corner = OuterCorner(Win(box));
    EXPECT_EQ(Physical(QPoint(100, 60)), corner);

    ChooseFromMenu(box.get(), QPoint(50, 50), Utf8("显示边框"));
    ASSERT_TRUE(PumpUntil(20000, [&] {
        return box->isVisible() && Viewable(Win(box)) && FrameExtents(Win(box)) == std::vector<int>{0, 0, 0, 0};
    })) << "frame still there";
    EXPECT_TRUE(box->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(Qt::Window, box->windowFlags() & Qt::WindowType_Mask);
    EXPECT_FALSE(box->testAttribute(Qt::WA_TranslucentBackground));
    ASSERT_TRUE(Settled(box.get()));
    EXPECT_EQ(corner, OnScreen(Win(box)).topLeft()) << "the box moved";

    // Without a title bar the left button moves it.
    Drag(box.get(), QPoint(60, 60), QPoint(120, 90));
    const QPoint moved = corner + QPoint(120, 90);
    EXPECT_TRUE(PumpUntil(20000, [&] { return OnScreen(Win(box)).topLeft() == moved; }))
        << OnScreen(Win(box)).x() << "," << OnScreen(Win(box)).y();

    ChooseFromMenu(box.get(), QPoint(50, 50), Utf8("显示边框"));
    ASSERT_TRUE(PumpUntil(20000, [&] {
        const std::vector<int> frame = FrameExtents(Win(box));
        return box->isVisible() && Viewable(Win(box)) && frame.size() == 4 && frame[2] > 0;
    })) << "no frame again";
    EXPECT_FALSE(box->windowFlags() & Qt::FramelessWindowHint);
    ASSERT_TRUE(Settled(box.get()));
    EXPECT_EQ(moved, OuterCorner(Win(box)));

    // A framed box is dragged by its inside as well (on a scaled screen the
    // toolkit cannot place a frame of odd width to the pixel).
    Drag(box.get(), QPoint(60, 60), QPoint(-70, 40));
    const int slack = qRound(Ratio()) - 1;
    EXPECT_TRUE(PumpUntil(20000, [&] {
        const QPoint d = OuterCorner(Win(box)) - (moved + QPoint(-70, 40));
        return std::abs(d.x()) <= slack && std::abs(d.y()) <= slack;
    }));
}

// The right button does not drag; the left one does, from where the frame is.
TEST(MovableFrame, FollowsTheLeftButtonOnly)
{
    MovableFrame frame(nullptr, Qt::Window | Qt::FramelessWindowHint);
    frame.setAttribute(Qt::WA_QuitOnClose, false);
    frame.resize(200, 150);
    frame.move(500, 300);
    frame.show();
    ASSERT_TRUE(Settled(&frame));
    const QPoint start = OnScreen(Win(&frame)).topLeft();
    Drag(&frame, QPoint(50, 50), QPoint(-150, 120), 3);
    Drag(&frame, QPoint(50, 50), QPoint(80, -60), 1);
    EXPECT_TRUE(PumpUntil(20000, [&] { return OnScreen(Win(&frame)).topLeft() == start + QPoint(80, -60); }))
        << OnScreen(Win(&frame)).x() << "," << OnScreen(Win(&frame)).y();
}

TEST(VideoBox, StaysAboveNewWindowsWhenAskedTo)
{
    auto box = ShownBox(200, 200);
    // Covers over most of the box, leaving its top-left corner free for the clicks.
    const QPoint client = OnScreen(Win(box)).topLeft();
    auto place = [&](int offset) {
        return "400x300+" + std::to_string(client.x() + offset) + "+" + std::to_string(client.y() + offset);
    };
    TestProcess first;
    ASSERT_TRUE(first.Start({"xmessage", "-title", "cover-one", "-geometry", place(50), "one"}));
    std::string firstId;
    ASSERT_TRUE(PumpUntil(20000, [&] {
        firstId = RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^cover-one$"});
        return !firstId.empty();
    }));
    const unsigned long cover = strtoul(firstId.c_str(), nullptr, 10);
    // A plain box goes under a window mapped after it.
    ASSERT_TRUE(PumpUntil(20000, [&] { return Above(cover, Win(box)); }));

    ChooseFromMenu(box.get(), QPoint(10, 10), Utf8("总在最前"));
    ASSERT_TRUE(PumpUntil(20000, [&] {
        return box->isVisible() && Viewable(Win(box)) && Above(Win(box), cover);
    }));
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_NE(std::string::npos,
              RunCommand({"xprop", "-id", Id(Win(box)), "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"));

    // Both entries together: frameless and on top, still above a newly mapped window.
    ChooseFromMenu(box.get(), QPoint(10, 10), Utf8("显示边框"));
    ASSERT_TRUE(PumpUntil(20000, [&] {
        return box->isVisible() && Viewable(Win(box)) && FrameExtents(Win(box)) == std::vector<int>{0, 0, 0, 0};
    }));
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    TestProcess second;
    ASSERT_TRUE(second.Start({"xmessage", "-title", "cover-two", "-geometry", place(30), "two"}));
    std::string secondId;
    ASSERT_TRUE(PumpUntil(20000, [&] {
        secondId = RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^cover-two$"});
        return !secondId.empty();
    }));
    const unsigned long cover2 = strtoul(secondId.c_str(), nullptr, 10);
    EXPECT_TRUE(PumpUntil(20000, [&] { return Above(Win(box), cover2) && Above(Win(box), cover); }))
        << RunCommand({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}) << " box " << Win(box) << " covers " << cover
        << " " << cover2;
    first.Kill();
    second.Kill();
}

TEST(VideoBox, HideEntryAndTheTitleBarCloseOnlyHideIt)
{
    bool lastClosed = false;
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] { lastClosed = true; });
    auto box = ShownBox(150, 150);
    ChooseFromMenu(box.get(), QPoint(40, 40), Utf8("隐藏本窗口"));
    EXPECT_TRUE(PumpUntil(20000, [&] { return !box->isVisible() && !Viewable(Win(box)); }));

    // Closing it as the window manager does (WM_DELETE_WINDOW), while the
    // application's event loop runs, hides it and leaves the program running.
    box->show();
    ASSERT_TRUE(Settled(box.get()));
    const WId window = Win(box);
    QTimer::singleShot(0, [window] { SendDeleteWindow(window); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (box->isVisible())
            return;
        poll.stop();
        // Queued behind a quit the close may have asked for.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(7); }, Qt::QueuedConnection);
    });
    poll.start(20);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(8); });
    guard.start(20000);
    const int code = QApplication::exec();
    guard.stop();
    EXPECT_EQ(7, code) << "8: the box was not closed; 0: closing it ended the program";
    EXPECT_FALSE(box->isVisible());
    EXPECT_FALSE(lastClosed);
    QObject::disconnect(qApp, &QGuiApplication::lastWindowClosed, nullptr, nullptr);
}

TEST(VideoBox, TakesThePictureSizeButNeverAnEmptyOne)
{
    auto box = ShownBox(50, 50);
    // No picture yet: the entry keeps the box as it is, and an empty size is ignored.
    ChooseFromMenu(box.get(), QPoint(40, 40), Utf8("原始大小"));
    box->SetVideoSize(0, 0);
    box->SetVideoSize(-640, 480);
    QCoreApplication::processEvents();
    ASSERT_TRUE(Settled(box.get()));
    EXPECT_EQ(Physical(QSize(436, 281)), OnScreen(Win(box)).size());

    box->SetVideoSize(640, 480);
    EXPECT_TRUE(PumpUntil(20000, [&] { return OnScreen(Win(box)).size() == QSize(640, 480); }));
    box->SetVideoSize(0, 0);
    // The user makes it smaller; the entry gives back the picture's size.
    RunCommand({"xdotool", "windowsize", Id(Win(box)), "300", "200"});
    ASSERT_TRUE(PumpUntil(20000, [&] { return Physical(box->size()) == QSize(300, 200); }));
    ChooseFromMenu(box.get(), QPoint(40, 40), Utf8("原始大小"));
    EXPECT_TRUE(PumpUntil(20000, [&] { return OnScreen(Win(box)).size() == QSize(640, 480); }))
        << OnScreen(Win(box)).width() << "x" << OnScreen(Win(box)).height();
    EXPECT_EQ(QSize(640, 480), Physical(box->size()));
}

// Pixels of the whole screen as a screen recording would see them.
QImage Screen()
{
    TempDir dir;
    const std::string file = dir.Path() + "/screen.png";
    RunCommand({"import", "-window", "root", file});
    return QImage(QString::fromStdString(file));
}

std::string PictureErrors(VideoBox* box)
{
    QWidget* area = box->VideoWindow();
    const QRect at = Physical(QRect(area->mapToGlobal(QPoint(0, 0)), area->size()));
    return QuadrantErrors(Screen(), at.x(), at.y(), at.width(), at.height());
}

TEST(VideoBox, CameraPicturesShowOnTheScreenAlsoAfterTheBorderGoes)
{
    auto box = ShownBox(400, 150);
    box->SetVideoSize(320, 240);
    ASSERT_TRUE(PumpUntil(20000, [&] { return OnScreen(Win(box)).size() == QSize(320, 240); }));
    VideoRenderer renderer;
    ASSERT_EQ(0, renderer.Init(box->VideoWindow(), 320, 240, 12, VideoRenderer::kFourccYV12));
    PreviewTask task(&renderer);
    task.Start();
    const std::vector<uint8_t> picture = QuadrantPicture(VideoRenderer::kFourccYV12, 320, 240);
    auto push = [&] {
        MMPacket frame;
        frame.CopyFrom(picture.data(), int(picture.size()), 0);
        task.PushFrame(frame);
    };
    std::string errors;
    EXPECT_TRUE(PumpUntil(20000, [&] {
        push();
        errors = PictureErrors(box.get());
        return errors.empty();
    })) << errors;

    ChooseFromMenu(box.get(), QPoint(40, 40), Utf8("显示边框"));
    ASSERT_TRUE(PumpUntil(20000, [&] {
        return box->isVisible() && Viewable(Win(box)) && FrameExtents(Win(box)) == std::vector<int>{0, 0, 0, 0};
    }));
    Drag(box.get(), QPoint(40, 40), QPoint(-200, 100));
    EXPECT_TRUE(PumpUntil(20000, [&] {
        push();
        errors = PictureErrors(box.get());
        return errors.empty();
    })) << errors;
    task.Stop();
    renderer.Release();
}

} // namespace
