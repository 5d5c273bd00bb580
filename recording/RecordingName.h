#pragma once

#include <string>

// The file of a recording started now: the output folder, the local start
// time and the mode's tag, "<folder>/<YYYYMMDD-hhmmss>-<tag>.avi". The output
// folder is created, with every missing parent, when it does not exist yet.
std::string MakeRecordingFileName(const std::string& folder, const char* tag);
