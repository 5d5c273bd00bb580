#pragma once

// Widget tests on an X server of their own (1366x768x24 unless the test run
// names another size in QUORVIX_TEST_SCREEN, "WxHxD"; no window manager), so
// that the pointer and the screen's pixels belong to the test alone; the sound
// server comes from the shared test servers. A user is played with xdotool, the
// screen is read back with ImageMagick's import.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "TestProcess.h"
#include "capture/OwnXvfb.h"

namespace uitest {

constexpr int kScreenW = 1366;
constexpr int kScreenH = 768;

inline QApplication& App()
{
    static OwnXvfb* xvfb = nullptr;
    static QApplication* app = nullptr;
    if (!app) {
        const char* screen = std::getenv("QUORVIX_TEST_SCREEN");
        xvfb = new OwnXvfb;
        if (!xvfb->Start(screen ? screen : "1366x768x24"))
            abort();
        setenv("DISPLAY", xvfb->Display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "ui_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        // The program runs in its own folder, where "shutter.wav" lies.
        if (chdir(QCoreApplication::applicationDirPath().toLocal8Bit().constData()) != 0)
            abort();
    }
    return *app;
}

// Runs the window thread's event loop until `check` holds or `timeoutMs` passes.
inline bool Until(int timeoutMs, const std::function<bool()>& check)
{
    QElapsedTimer t;
    t.start();
    while (!check()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string Xdo(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

// Moves the pointer and waits until the server has it there ("--sync" would
// wait for a motion that never comes when the pointer is already in place).
inline void MouseMove(int x, int y)
{
    Xdo({"mousemove", std::to_string(x), std::to_string(y)});
    const std::string at = "x:" + std::to_string(x) + " y:" + std::to_string(y) + " ";
    WaitFor(10000, [&] { return Xdo({"getmouselocation"}).rfind(at, 0) == 0; });
}

// A drag as a user makes it: move, press, move, release.
inline void Drag(QPoint from, QPoint to)
{
    MouseMove(from.x(), from.y());
    Xdo({"mousedown", "1"});
    MouseMove((from.x() + to.x()) / 2, (from.y() + to.y()) / 2);
    MouseMove(to.x(), to.y());
    Xdo({"mouseup", "1"});
}

// The whole screen as the X server shows it, read by an outside program.
inline QImage ScreenShot()
{
    TempDir dir;
    const std::string file = dir.Path() + "/root.png";
    int code = -1;
    RunCommand({"import", "-window", "root", file}, &code);
    if (code != 0)
        return QImage();
    return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
}

inline QRgb Pixel(const QImage& image, int x, int y)
{
    return image.valid(x, y) ? (image.pixel(x, y) & 0xffffff) : 0xdeadbeef;
}

inline QRgb Rgb(int r, int g, int b)
{
    return qRgb(r, g, b) & 0xffffff;
}

// Runs the event loop until the screen satisfies `check` (a screenshot each round).
inline bool UntilScreen(int timeoutMs, const std::function<bool(const QImage&)>& check)
{
    return Until(timeoutMs, [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QImage shot = ScreenShot();
        return !shot.isNull() && check(shot);
    });
}

// A plain top-level window filled with one colour that records the presses it gets.
class ColourWindow : public QWidget {
public:
    ColourWindow(const QColor& colour, const QRect& geometry, const QString& title)
        : m_colour(colour)
    {
        setAttribute(Qt::WA_QuitOnClose, false);
        setWindowTitle(title);
        setGeometry(geometry);
    }
    std::vector<QPoint> presses;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), m_colour);
    }
    void mousePressEvent(QMouseEvent* event) override { presses.push_back(event->globalPosition().toPoint()); }

private:
    QColor m_colour;
};

inline bool Exposed(QWidget* w)
{
    return w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed();
}

// Plays the user on a thread of its own while the window thread is inside a
// modal loop (the picker's), then joins it.
class User {
public:
    explicit User(std::function<void()> steps)
        : m_thread([this, steps] {
            steps();
            m_done = true;
        })
    {
    }
    ~User() { Join(); }
    // Keeps the window thread's events flowing while the user finishes.
    void Join()
    {
        while (!m_done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Done() const { return m_done; }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Waits (on a user's thread) until `flag` is set by the window thread.
inline bool WaitFlag(const std::atomic<bool>& flag, int timeoutMs = 20000)
{
    return WaitFor(timeoutMs, [&] { return flag.load(); });
}

} // namespace uitest

#include "RegionLocater.h"

namespace uitest {

// Watches, from the window thread, for the region picker to be on the screen.
class PickerWatch {
public:
    explicit PickerWatch(QWidget* owner)
        : m_owner(owner)
    {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            RegionLocater* picker = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* p = qobject_cast<RegionLocater*>(w); p && p->isVisible())
                    picker = p;
            if (up && !picker)
                gone = true;
            if (!picker || !Exposed(picker))
                return;
            if (!up)
                msToPicker = m_clock.elapsed();
            up = true;
            if (m_owner && m_owner->isVisible())
                ownerSeenDuringPick = true;
        });
        m_timer.start(10);
    }

    std::atomic<bool> up{false};
    std::atomic<bool> gone{false}; // was up and has closed
    qint64 msToPicker = -1;
    bool ownerSeenDuringPick = false;

private:
    QWidget* m_owner;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

// Ends a user's steps: a picker the steps failed to close (the fault under
// test) is cancelled with Escape, so that the test fails instead of hanging.
inline void EnsurePickerClosed(const PickerWatch& watch)
{
    if (!watch.up || WaitFor(20000, [&] { return watch.gone.load(); }))
        return;
    for (int i = 0; i < 5 && !watch.gone; i++) {
        Xdo({"key", "Escape"});
        WaitFor(2000, [&] { return watch.gone.load(); });
    }
}

} // namespace uitest
