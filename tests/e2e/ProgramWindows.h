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
