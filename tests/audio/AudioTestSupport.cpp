#include "AudioTestSupport.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <unistd.h>

#include "TestProcess.h"

EnvOverride::EnvOverride(const char* name, const char* value)
    : m_name(name)
{
    const char* old = getenv(name);
    m_had = old != nullptr;
    if (old)
        m_old = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvOverride::~EnvOverride()
{
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

std::vector<std::string> SourcesRecordedByThisProcess()
{
    std::map<std::string, std::string> names; // source index → name
    std::istringstream sources(RunCommand({"pactl", "list", "sources", "short"}));
    std::string line;
    while (std::getline(sources, line)) {
        std::istringstream f(line);
        std::string index, name;
        if (f >> index >> name)
            names[index] = name;
    }
    // Blocks of "Source Output #N": its "Source: I" and its client's process id.
    const std::string pid = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    std::vector<std::string> out;
    std::istringstream outputs(RunCommand({"pactl", "list", "source-outputs"}));
    std::string source;
    bool ours = false;
    auto flush = [&] {
        if (ours && !source.empty())
            out.push_back(names.count(source) ? names[source] : "#" + source);
        source.clear();
        ours = false;
    };
    while (std::getline(outputs, line)) {
        if (line.rfind("Source Output #", 0) == 0)
            flush();
        const size_t at = line.find("Source: ");
        if (at != std::string::npos && line.find("Monitor") == std::string::npos)
            source = line.substr(at + 8);
        if (line.find(pid) != std::string::npos)
            ours = true;
    }
    flush();
    return out;
}
