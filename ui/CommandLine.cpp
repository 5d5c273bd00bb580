#include "CommandLine.h"

#include <cstdio>
#include <cstring>

#include "CommandChannel.h"

namespace {

// The toolkit's own options (QGuiApplication, QApplication, the X11
// platform), each with or without a value; written "-name", "--name" or,
// for those with a value, also "-name=value".
struct ToolkitOption {
    const char* name;
    bool value;
};
constexpr ToolkitOption kToolkitOptions[] = {
    {"platform", true},   {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},   {"qwindowtitle", true},  {"session", true},
    {"display", true},    {"geometry", true},           {"style", true},         {"stylesheet", true},
    {"reverse", false},   {"widgetcount", false},       {"nograb", false},       {"dograb", false},
    {"sync", false},
};

// The toolkit option `arg` names, or nullptr; `inlineValue` when written "-name=value".
const ToolkitOption* FindToolkitOption(const std::string& arg, bool& inlineValue)
{
    if (arg.size() < 2 || arg[0] != '-')
        return nullptr;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    const std::string::size_type eq = name.find('=');
    inlineValue = eq != std::string::npos;
    if (inlineValue)
        name.resize(eq);
    for (const ToolkitOption& option : kToolkitOptions)
        if (name == option.name && (option.value || !inlineValue))
            return &option;
    return nullptr;
}

// The answer's status word and what follows it.
void Split(const std::string& reply, std::string& status, std::string& rest)
{
    const std::string::size_type space = reply.find(' ');
    status = reply.substr(0, space);
    rest = space == std::string::npos ? std::string() : reply.substr(space + 1);
}

} // namespace

void CommandLine::Parse(int argc, char** argv)
{
    m_action = kRun;
    m_command.clear();
    m_error.clear();
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--start" || arg == "--stop" || arg == "--toggle") {
            const std::string command = arg.substr(2);
            if (!m_command.empty() && m_command != command) {
                m_error = "only one of --start, --stop and --toggle at a time";
                m_action = kBadUsage;
                return;
            }
            m_command = command;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            help = true;
            continue;
        }
        bool inlineValue = false;
        if (const ToolkitOption* option = FindToolkitOption(arg, inlineValue)) {
            if (option->value && !inlineValue && ++i >= argc) {
                m_error = "the option " + arg + " needs a value";
                m_action = kBadUsage;
                return;
            }
            continue;
        }
        m_error = "unknown argument \"" + arg + "\"";
        m_action = kBadUsage;
        return;
    }
    if (help)
        m_action = kHelp;
    else if (!m_command.empty())
        m_action = kCommand;
}

const char* CommandLine::Usage()
{
    return "Usage: Quorvix [--start | --stop | --toggle]\n"
           "Records the screen or a camera, with sound, into AVI files.\n"
           "\n"
           "Without an option the program starts; if it runs already, its window is\n"
           "brought forward instead. The options are commands to the running program:\n"
           "  --start     start a recording (in the screen recorder if no mode is\n"
           "              chosen yet); harmless while recording\n"
           "  --stop      stop the recording; harmless while idle\n"
           "  --toggle    start or stop\n"
           "  -h, --help  show this text\n"
           "\n"
           "Exit code: 0 done or nothing to do, 1 not done or no running program,\n"
           "2 wrong arguments. Options of the Qt toolkit (-platform, -display, -style …)\n"
           "are passed on to it.\n";
}

std::string CommandLine::Describe(const std::string& command, const std::string& reply, bool* ok)
{
    std::string status;
    std::string file;
    Split(reply, status, file);
    *ok = true;
    if (status == "started")
        return "recording started: " + file;
    if (status == "recording")
        return "already recording: " + file;
    if (status == "stopped")
        return "recording stopped: " + file;
    if (status == "idle")
        return "not recording, nothing to stop";
    if (status == "shown")
        return "already running: its window is brought forward";
    *ok = false;
    if (status == "refused")
        return "the recording did not start (a message in the recorder window says why, or a region is being picked)";
    if (status == "busy")
        return "the recorder is busy with a start or a stop: try again";
    if (status == "closing")
        return "the running instance is closing";
    if (status == "denied")
        return "the running instance is another user's: it takes no commands from this one";
    if (status == "unknown")
        return "the running instance does not know the command \"" + command + "\"";
    return "unexpected answer from the running instance: \"" + reply + "\"";
}

int CommandLine::SendCommand() const
{
    std::string reply;
    std::string reason;
    const int sent = CommandChannel::Send(m_command, reply, reason);
    if (sent == -1) {
        fprintf(stderr, "Quorvix: no running instance to take the command (%s)\n", reason.c_str());
        return 1;
    }
    if (sent < 0) {
        fprintf(stderr, "Quorvix: the running instance did not answer (%s)\n", reason.c_str());
        return 1;
    }
    bool ok = false;
    const std::string text = Describe(m_command, reply, &ok);
    fprintf(ok ? stdout : stderr, "Quorvix: %s\n", text.c_str());
    return ok ? 0 : 1;
}

int CommandLine::HandOver()
{
    // The instance that holds the lock may be a moment away from listening.
    constexpr int kStartingMs = 5000;
    std::string reply;
    std::string reason;
    if (CommandChannel::Send("show", reply, reason, CommandChannel::kAnswerTimeoutMs, kStartingMs) < 0) {
        fprintf(stderr, "Quorvix: another instance runs but does not answer (%s)\n", reason.c_str());
        return 1;
    }
    bool ok = false;
    const std::string text = Describe("show", reply, &ok);
    fprintf(ok ? stdout : stderr, "Quorvix: %s\n", text.c_str());
    return ok ? 0 : 1;
}
