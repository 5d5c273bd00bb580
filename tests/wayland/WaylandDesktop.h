#pragma once

// What tests inside the test Wayland desktop (wayland.sh) share: its folder,
// the portal's dialog, the windows the compositor shows, the keyboard and
// mouse on its seat, and a session bus without a portal.

#include <cstdlib>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QString>

#include "TestProcess.h"

namespace desktop {

// The desktop's folder (QUORVIX_WAYLAND_RIG); empty outside wayland.sh run.
inline std::string Rig()
{
    const char* dir = getenv("QUORVIX_WAYLAND_RIG");
    return dir ? dir : "";
}

// How often the portal's dialog was shown since the desktop started.
inline int TimesAsked()
{
    const std::string text = ReadFile(Rig() + "/dialog/asked");
    int lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    return lines;
}

// While it lives, the portal's dialog is cancelled as a user would.
class RefusingUser {
public:
    RefusingUser() { WriteFile(Rig() + "/dialog/refuse", "refuse\n"); }
    ~RefusingUser() { std::remove((Rig() + "/dialog/refuse").c_str()); }
    RefusingUser(const RefusingUser&) = delete;
    RefusingUser& operator=(const RefusingUser&) = delete;
};

// Presses keys and moves and clicks the mouse on the desktop's seat (steps
// as wayland_input.c takes them: "key", "F3", "click", "10", "20", …).
inline bool Input(const std::vector<std::string>& steps)
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::vector<std::string> argv = {Rig() + "/wayland_input", "send",
                                     std::string(runtime ? runtime : "") + "/input.sock"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    int code = -1;
    RunCommand(argv, &code);
    return code == 0;
}

// A window as the compositor shows it: its title, its place in the output
// layout (device-independent pixels), whether it has the focus, floats or
// covers its output.
struct Window {
    std::string title;
    QRect rect;
    bool focused = false;
    bool floating = false;
    bool fullscreen = false;
    int pid = 0;
};

inline void CollectWindows(const QJsonObject& node, bool floating, std::vector<Window>* out)
{
    const QString type = node.value(QStringLiteral("type")).toString();
    if ((type == QLatin1String("con") || type == QLatin1String("floating_con")) &&
        node.value(QStringLiteral("pid")).toInt() > 0) {
        const QJsonObject r = node.value(QStringLiteral("rect")).toObject();
        Window w;
        w.title = node.value(QStringLiteral("name")).toString().toStdString();
        w.rect = QRect(r.value(QStringLiteral("x")).toInt(), r.value(QStringLiteral("y")).toInt(),
                       r.value(QStringLiteral("width")).toInt(), r.value(QStringLiteral("height")).toInt());
        w.focused = node.value(QStringLiteral("focused")).toBool();
        w.floating = floating;
        w.fullscreen = node.value(QStringLiteral("fullscreen_mode")).toInt() != 0;
        w.pid = node.value(QStringLiteral("pid")).toInt();
        out->push_back(w);
    }
    for (const QJsonValue& child : node.value(QStringLiteral("nodes")).toArray())
        CollectWindows(child.toObject(), false, out);
    for (const QJsonValue& child : node.value(QStringLiteral("floating_nodes")).toArray())
        CollectWindows(child.toObject(), true, out);
}

// Every window the compositor shows.
inline std::vector<Window> Windows()
{
    const std::string tree = RunCommand({"swaymsg", "-r", "-t", "get_tree"});
    std::vector<Window> windows;
    CollectWindows(QJsonDocument::fromJson(QByteArray::fromStdString(tree)).object(), false, &windows);
    return windows;
}

// The window titled `title`, waiting up to `timeoutMs` for it; false when
// none came.
inline bool FindWindow(const std::string& title, Window* found, int timeoutMs = 30000)
{
    return WaitFor(timeoutMs, [&] {
        for (const Window& w : Windows()) {
            if (w.title == title) {
                if (found)
                    *found = w;
                return true;
            }
        }
        return false;
    });
}

// Gives the window titled `title` the focus, as a user clicking it would.
inline bool Focus(const std::string& title)
{
    int code = -1;
    RunCommand({"swaymsg", "[title=\"^" + title + "$\"] focus"}, &code);
    if (code != 0)
        return false;
    return WaitFor(10000, [&] {
        for (const Window& w : Windows())
            if (w.title == title)
                return w.focused;
        return false;
    });
}

// A session bus of its own, with nothing on it but what the test puts there
// (no service is ever started on demand).
class PrivateBus {
public:
    PrivateBus()
    {
        const std::string config = m_dir.Path() + "/bus.conf";
        WriteFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:path=" +
                              m_dir.Path() +
                              "/bus</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        m_daemon.Start({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}, "",
                       m_dir.Path() + "/bus.log");
        m_ready = WaitFor(10000, [&] {
            const std::string out = RunCommand({"dbus-send", "--bus=" + Address(), "--print-reply",
                                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.GetId"});
            return !out.empty();
        });
    }
    bool Ready() const { return m_ready; }
    std::string Address() const { return "unix:path=" + m_dir.Path() + "/bus"; }

private:
    TempDir m_dir;
    TestProcess m_daemon;
    bool m_ready = false;
};

} // namespace desktop
