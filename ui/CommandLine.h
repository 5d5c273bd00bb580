#pragma once

#include <string>

// The program's arguments, and the command-line side of the commands the
// running instance takes (see CommandChannel):
//   Quorvix            starts the program; if it runs already, brings its
//                      window forward instead
//   Quorvix --start    starts a recording in the running program
//   Quorvix --stop     stops it
//   Quorvix --toggle   starts or stops
//   Quorvix --help
// The toolkit's own options (-platform NAME, -display NAME, -style NAME, …)
// are left to it. The messages are for the terminal, in English.
class CommandLine {
public:
    enum Action {
        kRun,      // start the program (or hand over to the running one)
        kCommand,  // hand Command() to the running instance
        kHelp,     // print Usage() and end
        kBadUsage, // Error() says what is wrong; print it and Usage(), end with kUsageExitCode
    };
    static constexpr int kUsageExitCode = 2;

    void Parse(int argc, char** argv);
    Action GetAction() const { return m_action; }
    // "start", "stop" or "toggle".
    const std::string& Command() const { return m_command; }
    const std::string& Error() const { return m_error; }

    static const char* Usage();

    // Hands Command() to the running instance and says on the terminal what
    // it did (standard output) or why nothing was done (standard error).
    // The exit code: 0 done, or nothing to do (a start while recording, a
    // stop while idle); 1 not done, or no instance runs.
    int SendCommand() const;
    // Another instance holds the channel: asks it to bring its window
    // forward. The exit code: 0 when it did, 1 when it did not answer.
    static int HandOver();

    // What the command line prints for the instance's answer `reply` to
    // `command`, on standard output when `*ok`, else on standard error.
    static std::string Describe(const std::string& command, const std::string& reply, bool* ok);

private:
    Action m_action = kRun;
    std::string m_command;
    std::string m_error;
};
