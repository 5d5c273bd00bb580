#pragma once

// The recorder windows under test run on an X server of their own, whose size
// the test run chooses (QUORVIX_TEST_SCREEN, "WxHxD"), with the shared sound
// server; they write into a folder of their own.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include "capture/OwnXvfb.h"

namespace recordertest {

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
        static char name[] = "recorder_test";
        static char* argv[] = { name, nullptr };
        app = new QApplication(argc, argv);
    }
    return *app;
}

// Runs the window thread's events until `check` holds or `timeoutMs` passed.
inline bool Until(int timeoutMs, const std::function<bool()>& check)
{
    QElapsedTimer t;
    t.start();
    while (!check()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

inline void Pause(int ms)
{
    Until(ms, [] { return false; });
}

inline std::vector<std::filesystem::path> FilesIn(const std::string& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        files.push_back(entry.path());
    return files;
}

// Runs `action` and, while the message box it opens is up, `whileOpen` with
// the box; then dismisses the box. false when no box came up.
inline bool WithMessageBox(const std::function<void()>& action, const std::function<void(QMessageBox*)>& whileOpen)
{
    bool seen = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || seen)
            return;
        seen = true;
        whileOpen(box);
        box->accept();
    });
    poll.start();
    action();
    poll.stop();
    return seen;
}

} // namespace recordertest
