#pragma once

#include <string>

#include <QString>

// The output folder for recordings; ends with "/" unless the settings file gave
// a value without one.
extern std::string g_videoFolder;

// Narrow strings are UTF-8 throughout (file names, settings, window titles
// handed to X11): when the environment's locale has another character set,
// the character type category switches to "C.UTF-8".
void UseUtf8Locale();
// Log callback: hands the message to the toolkit's debug output.
int LogToDebugOutput(int level, const char* text);
// Reads "default.cfg" from the current directory into g_videoFolder.
// 0 when the file was read, -1 when it could not be opened.
int LoadConfig();
// Writes `folder` as "video.folder" into "default.cfg" in the current
// directory. Only that line changes (or one is added, ending like the lines
// before it); a missing file is created. 0 on success; -1 when the file cannot
// be read or written or the line does not fit it, with the cause in `reason`
// and the file as it was.
int SaveVideoFolder(const std::string& folder, std::string& reason);
// The contents of "default.skin" in the current directory, or an empty string.
QString LoadStyleSheet();
