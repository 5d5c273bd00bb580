#pragma once

// What the sound tests share: the log lines a test caused, the environment a
// test changes for a while, and what the sound server says about its clients.

#include <string>
#include <vector>

#include "LogLines.h"

// Sets (or with a null value removes) an environment variable until destruction.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had;
};

// The names of the sources that this process records from, as the server
// lists its source outputs.
std::vector<std::string> SourcesRecordedByThisProcess();
