#pragma once

#include <string>

// What the installer asks of the system. The portable part is in
// InstallerSystem.cpp, the rest in one file per platform.

// The marketing name of the running system, "" when it is not known.
std::string GetOsDescription();
// The system name of the description ("WIN7", "WIN8", "WINXP" or "NA");
// prints "os: <description>.\n" on the way.
std::string GetOsName();
// True only when this is a 32-bit process on 64-bit Windows.
bool IsWow64();
// "64" on a 64-bit system, else "32".
std::string GetBits();
// Runs workDir + tool with the arguments, with workDir as its current
// directory, and waits for it. Its exit code, or -1 when it could not be run.
int RunTool(const std::string& workDir, const std::string& tool, const std::string& arguments);
// A UTF-8 text in the console's encoding.
std::string ConsoleText(const char* utf8);
