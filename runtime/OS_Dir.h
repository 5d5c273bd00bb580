#pragma once

#include <string>

// The directory of the program file, ending with a separator. Computed on the
// first call and cached; later calls return the cached string whatever their
// argument. `backslashes` asks for "\" separators where the platform uses them;
// on POSIX the separator is always "/".
const std::string& OS_GetModuleDir(bool backslashes);
// Makes `dir` the current directory. 0, or -1 on failure.
int OS_SetCurrentDir(const std::string& dir);

// The directory part of `path` up to and including its last separator ("" when
// there is none). With `backslashes`, every "/" becomes "\" and "\" separates;
// otherwise every "\" becomes "/" and "/" separates.
std::string OS_DirOfPath(const std::string& path, bool backslashes);
