#pragma once

// Starting and stopping real programs from tests: the recorder itself, and
// the X and sound tools that drive it as a user would.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

class TestProcess {
public:
    TestProcess() = default;
    ~TestProcess(); // kills and reaps a process that is still running
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // Starts `argv` in `workDir` (empty: the current one) with its standard
    // output sent to `logFile` and its standard error to `errFile` (empty:
    // the same file as the output; both empty: inherited). false on failure.
    bool Start(const std::vector<std::string>& argv, const std::string& workDir = std::string(),
               const std::string& logFile = std::string(), const std::string& errFile = std::string());
    // Waits up to `timeoutMs`; true when the process ended, its exit code (or
    // 128 + signal) in `exitCode`.
    bool Wait(int timeoutMs, int* exitCode);
    void Kill();
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Runs a command to its end and returns its standard output; `exitCode` gets
// its exit code (-1 when it could not be started or did not end in time).
std::string RunCommand(const std::vector<std::string>& argv, int* exitCode = nullptr, int timeoutMs = 20000);

// Polls `check` every 50 ms for up to `timeoutMs`; true as soon as it holds.
template <class Check>
bool WaitFor(int timeoutMs, Check check);

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);

// The id of the first visible window titled `title` (and, unless `pid` is 0,
// shown by that process: tests run side by side on one X server), waiting up
// to `timeoutMs` for one to appear; "" when none did.
std::string FindVisibleWindow(const std::string& title, pid_t pid = 0, int timeoutMs = 30000);

// Presses Escape in `window` of `program`, as a user dismissing it would, and
// returns the program's exit code once it ended (-1 when it did not). The key
// goes to the focused window, so focus is taken again and the key pressed
// again while the program runs: another test's window may have taken it.
int DismissWithEscape(TestProcess& program, const std::string& window, int timeoutMs = 30000);

// Programs that must not write where their user may not are run as an
// ordinary user: when the tests run as root (who may write anywhere), as the
// uid kTestUser; otherwise as the tests' own user.
constexpr uid_t kTestUser = 65534;
// The command-line prefix that runs a program as that user ("setpriv ..."
// under root, nothing otherwise).
std::vector<std::string> AsTestUser();
// The uid such a program runs as.
uid_t TestUserId();
// Hands `path` and everything below it to that user. false on failure.
bool GiveToTestUser(const std::string& path);

// Takes the write permission away from folders for as long as it lives, and
// gives it back (0755) so that they can be removed. Root ignores it: run the
// program AsTestUser.
class ReadOnlyFolders {
public:
    ReadOnlyFolders() = default;
    ~ReadOnlyFolders();
    ReadOnlyFolders(const ReadOnlyFolders&) = delete;
    ReadOnlyFolders& operator=(const ReadOnlyFolders&) = delete;
    // `dir`, and with `recursive` every folder below it. false on failure.
    bool Add(const std::string& dir, bool recursive = false);

private:
    std::vector<std::string> m_dirs;
};

// A FIFO made at a path, for checking that code never waits on one. Opening
// a FIFO without O_NONBLOCK waits until the other side is opened too: the
// FIFO opens its other side when a call has hung on it, so that the call
// returns and the test can report the hang instead of hanging itself.
class FifoPartner {
public:
    explicit FifoPartner(const std::string& path); // Made() says whether mkfifo worked
    ~FifoPartner();                                // closes the sides it opened
    FifoPartner(const FifoPartner&) = delete;
    FifoPartner& operator=(const FifoPartner&) = delete;
    bool Made() const { return m_made; }
    // Runs `call` on a thread of its own. true when it returned within
    // `timeoutMs` by itself; false when it hung and returned only once the
    // FIFO's other side was opened.
    bool ReturnsAlone(const std::function<void()>& call, int timeoutMs = 5000);
    // Opens the reading side and keeps it open, so that a writer's open succeeds.
    bool OpenReader();
    // Opens both sides once, so that a process waiting to open either side goes on.
    void Release();

private:
    std::string m_path;
    bool m_made = false;
    int m_reader = -1;
};

// Every entry below `dir` with its size (0 for folders), to compare a tree
// before and after a program ran.
std::map<std::string, uintmax_t> ListTree(const std::string& dir);

#include "TestProcess.inl"
