#include "ScreenBackend.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {
std::string Env(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

// The compositor's socket as a Wayland client finds it: $WAYLAND_DISPLAY
// ("wayland-0" when unset) as an absolute path, or in $XDG_RUNTIME_DIR.
bool SocketExists(const std::string& display)
{
    std::string path = display.empty() ? "wayland-0" : display;
    if (path[0] != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + display;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
} // namespace

ScreenSessionFacts ProbeScreenSession(const std::string& setting)
{
    ScreenSessionFacts facts;
    facts.sessionType = Env("XDG_SESSION_TYPE");
    facts.waylandDisplay = Env("WAYLAND_DISPLAY");
    facts.waylandSocket = SocketExists(facts.waylandDisplay);
    facts.display = Env("DISPLAY");
    facts.setting = setting;
    return facts;
}
