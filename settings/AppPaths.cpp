#include "AppPaths.h"

AppPaths g_appPaths;

namespace {

bool IsAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

// `dir` without its trailing separators ("/" stays as "").
std::string Trimmed(const std::string& dir)
{
    std::string::size_type end = dir.size();
    while (end > 0 && dir[end - 1] == '/')
        --end;
    return dir.substr(0, end);
}

// `dir` + "/" + `sub` + "/", whatever separators `dir` ends with.
std::string Below(const std::string& dir, const char* sub)
{
    return Trimmed(dir) + "/" + sub + "/";
}

// The folder an environment value names when it is absolute, else `fallback`
// below the home folder; "" when neither is usable.
std::string UserFolder(const std::string& value, const std::string& home, const char* fallback)
{
    if (IsAbsolute(value))
        return value;
    if (IsAbsolute(home))
        return Trimmed(home) + "/" + fallback;
    return std::string();
}

} // namespace

int AppPaths::Resolve(const AppPathFacts& facts)
{
    // An unknown program folder leaves the names relative to the current directory.
    const std::string program = facts.programDir.empty() ? std::string() : Trimmed(facts.programDir) + "/";
    std::string data = program;
    if (facts.installedDataDir && !program.empty()) {
        const std::string bin = Trimmed(program);
        data = bin.substr(0, bin.rfind('/')) + "/share/quorvix/"; // "/usr/bin/" -> "/usr/share/quorvix/"
    }
    if (facts.programDirWritable && !facts.installedDataDir) {
        m_portable = true;
        m_programDir = program;
        m_configDir = program;
        m_stateDir = program;
        m_dataDir = program;
        m_videoFolder = program + "video/";
        return 0;
    }

    const std::string config = UserFolder(facts.configHome, facts.home, ".config");
    const std::string state = UserFolder(facts.stateHome, facts.home, ".local/state");
    // xdg-user-dir answers with the home folder itself when no videos folder is set.
    const bool videosSet = IsAbsolute(facts.videosDir) && Trimmed(facts.videosDir) != Trimmed(facts.home);
    const std::string videos = UserFolder(videosSet ? facts.videosDir : std::string(), facts.home, "Videos");
    if (config.empty() || state.empty() || videos.empty())
        return -1;
    m_portable = false;
    m_programDir = program;
    m_configDir = Below(config, "quorvix");
    m_stateDir = Below(state, "quorvix");
    m_dataDir = data;
    m_videoFolder = Below(videos, "Quorvix");
    return 0;
}

std::string DataFilePath(const std::string& name)
{
    return g_appPaths.DataDir() + name;
}

std::string ConfigFilePath()
{
    return g_appPaths.ConfigDir() + "default.cfg";
}

std::string LogFilePath()
{
    return g_appPaths.StateDir() + "quorvix.log.txt";
}

std::string PreviousLogFilePath()
{
    return g_appPaths.StateDir() + "quorvix.log.1.txt";
}
