#pragma once

#include <string>

// The file of a recording started now: the output folder, the local start
// time and the mode's tag, "<folder>/<YYYYMMDD-hhmmss>-<tag>.avi". The output
// folder is created, with every missing parent, when it does not exist yet,
// as the user's other folders are: mode 0777 less the umask (0755 with the
// usual 022, 0750 with 027).
std::string MakeRecordingFileName(const std::string& folder, const char* tag);

// The name `number` of a recording that starts in the same second as others:
// `name` itself for 1, else with "-<number>" before its extension
// ("20240102-030405-screen-2.avi").
std::string NumberedRecordingName(const std::string& name, int number);
