#pragma once

#include <cstdint>
#include <string>

#include <QString>

class ConfigFile;

// The output folder for recordings; ends with "/" unless the settings file gave
// a value without one.
extern std::string g_videoFolder;

// Narrow strings are UTF-8 throughout (file names, settings, window titles
// handed to X11): when the environment's locale has another character set,
// the character type category switches to "C.UTF-8".
void UseUtf8Locale();
// Log callback: hands the message to the toolkit's debug output.
int LogToDebugOutput(int level, const char* text);
// The settings file, the style sheet and the log are named by AppPaths
// (ConfigFilePath, DataFilePath, LogFilePath): relative to the current
// directory until start-up has placed them.

// A log larger than this is set aside (as PreviousLogFilePath), at start-up
// and whenever an entry takes it past this size while the program runs.
constexpr uintmax_t kLogRotateSize = 10 * 1024 * 1024;

// Reads "default.cfg" into g_videoFolder.
// 0 when the file was read, -1 when it could not be opened.
int LoadConfig();
// Writes `folder` as "video.folder" into "default.cfg". Only that line changes
// (or one is added, ending like the lines before it); a missing file is
// created. 0 on success; -1 when the file cannot be read or written or cannot
// hold the folder, with the cause in `reason` (in Chinese, for the user; the
// log has it in English) and the file as it was.
int SaveVideoFolder(const std::string& folder, std::string& reason);
// Keys of the screen on a Wayland session: "screen.backend" forces where the
// screen is taken from ("x11" or "wayland"; the session's type decides when
// it is not there), "screen.restore_token" keeps the desktop's permission to
// share the screen again without asking.
constexpr const char* kScreenBackendKey = "screen.backend";
constexpr const char* kScreenRestoreTokenKey = "screen.restore_token";
// Key of the rate the microphone is captured at, in Hz: the recording's own
// (44100) when it is not there; "11025" keeps the narrow band of old.
constexpr const char* kMicRateKey = "audio.mic_rate";
// The value of `key` in "default.cfg"; "" when the file or the key is not
// there, or the file cannot be read.
std::string LoadConfigValue(const std::string& key);
// Writes `key`=`value` into "default.cfg", changing only that line (or adding
// one); a missing file is created. 0, or -1 with the cause in the log and the
// file as it was.
int SaveConfigValue(const std::string& key, const std::string& value);
// The sentence that sends the user to the log for the details, naming the
// log file where it is ("详情请看日志文件 …/quorvix.log.txt。").
std::string SeeTheLogText();
// Why the last operation on `config` failed, in Chinese, for messages to the user.
std::string ConfigErrorText(const ConfigFile& config);
// The contents of the data file "default.skin", or an empty string.
QString LoadStyleSheet();
