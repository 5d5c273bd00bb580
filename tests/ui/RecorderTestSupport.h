#pragma once

// The recorder windows under test run on an X server of their own (see
// UiTestSupport.h; the test run may choose its size), with the shared sound
// server; they write into a folder of their own.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTimer>

#include "UiTestSupport.h"

namespace recordertest {

using uitest::App;
using uitest::Until;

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
