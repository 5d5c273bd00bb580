#pragma once

// What end-to-end tests look for when they drive the real program: its
// windows on the test X server, and the recordings it wrote.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TestProcess.h"

// The first visible window whose title holds `title`; empty when none came up
// within `timeoutMs`.
inline std::string FindWindow(const char* title, int timeoutMs = 30000)
{
    std::string id;
    WaitFor(timeoutMs, [&] {
        id = RunCommand({"xdotool", "search", "--onlyvisible", "--name", title});
        id = id.substr(0, id.find('\n'));
        return !id.empty();
    });
    return id;
}

// Clicks the mode window `mode` at (x, y) until the window titled `title`
// shows (a click that comes while the mode window is still being mapped is
// lost); that window, or empty when none came up within `timeoutMs`.
inline std::string ChooseMode(const std::string& mode, const char* x, const char* y, const char* title,
                              int timeoutMs = 30000)
{
    std::string id;
    WaitFor(timeoutMs, [&] {
        RunCommand({"xdotool", "mousemove", "--window", mode, x, y, "click", "1"});
        id = FindWindow(title, 3000);
        return !id.empty();
    });
    return id;
}

// A copy of the program (`bin`) and the data files built beside it in the
// new folder `appDir` (ending in '/'), to be started from there as a user
// starts it from its own folder.
inline void CopyProgramFolder(const std::string& bin, const std::string& appDir)
{
    std::filesystem::create_directories(appDir);
    const std::filesystem::path dir = std::filesystem::path(bin).parent_path();
    std::filesystem::copy_file(bin, appDir + "Quorvix");
    for (const char* name : {"default.skin", "shutter.wav"})
        if (std::filesystem::exists(dir / name))
            std::filesystem::copy_file(dir / name, appDir + name);
}

// The AVI files in `folder`.
inline std::vector<std::filesystem::path> Recordings(const std::string& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().extension() == ".avi")
            files.push_back(entry.path());
    return files;
}
