/*
 * Runs other programs for tests and prepares the files, folders and FIFOs they meet. A child is
 * forked into its own process group, and its pid is kept until a wait has reaped it or Kill gives
 * up. Commands run to completion on top of that, with their output caught in a temporary folder,
 * and the window helpers are built from such commands. Temporary folders, changed permissions and
 * running children are undone by destructors, so a test that stops early still cleans up.
 */
#include "TestProcess.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

TestProcess::~TestProcess()
{
    Kill();
}

bool TestProcess::Start(const std::vector<std::string>& argv, const std::string& workDir, const std::string& logFile,
                        const std::string& errFile)
{
    if (argv.empty() || m_pid > 0)
        return false;
    // These pointers lead into argv's own strings, which the child has in its copy of memory until
    // execvp replaces it. The closing null is how execvp finds the end.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Nothing a test starts outlives the test program, even one that crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A group of its own lets Kill reach the child's own children through the negative pid,
        // without hitting the test program.
        setpgid(0, 0);
        // Every signal with its default action and none blocked, as from a
        // login session, whatever the test's own settings (a shell's
        // background job ignores SIGINT, for one).
        struct sigaction fresh = {};
        fresh.sa_handler = SIG_DFL;
        // SIGKILL and SIGSTOP cannot be changed; sigaction just fails for them, which is harmless.
        for (int number = 1; number < NSIG; ++number)
            sigaction(number, &fresh, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!workDir.empty() && chdir(workDir.c_str()) != 0)
            _exit(126);
        if (!logFile.empty()) {
            const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                if (errFile.empty())
                    dup2(fd, 2);
                close(fd);
            }
        }
        if (!errFile.empty()) {
            const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
                close(fd);
            }
        }
        // Returns only on failure. Start has already said true by then, so a program that cannot
        // be run shows up as exit code 127 from Wait, and a bad working folder as 126.
        execvp(args[0], args.data());
        _exit(127);
    }
    m_pid = pid;
    return true;
}

bool TestProcess::Wait(int timeoutMs, int* exitCode)
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    const bool ended = WaitFor(timeoutMs, [&] {
        // With WNOHANG the result is 0 while the child still runs, so the condition stays false
        // and polling goes on.
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        return r == m_pid || (r < 0 && errno != EINTR);
    });
    if (!ended)
        return false;
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    // This also allows a new Start.
    m_pid = -1;
    // Death by a signal is reported the way shells do: SIGKILL, number 9, gives 137.
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void TestProcess::Kill()
{
    if (m_pid <= 0)
        return;
    // The group does not exist until the child has reached setpgid, so the pid is signalled as
    // well.
    kill(-m_pid, SIGTERM);
    kill(m_pid, SIGTERM);
    if (!Wait(3000, nullptr)) {
        kill(-m_pid, SIGKILL);
        kill(m_pid, SIGKILL);
        Wait(3000, nullptr);
    }
    m_pid = -1;
}

std::string RunCommand(const std::vector<std::string>& argv, int* exitCode, int timeoutMs)
{
    TempDir dir;
    const std::string out = dir.Path() + "/out";
    // Declared after the folder and so destroyed first: a command that ran out of time is killed
    // before its output folder is removed.
    TestProcess p;
    int code = -1;
    if (p.Start(argv, std::string(), out, out + ".err") && !p.Wait(timeoutMs, &code))
        code = -1;
    if (exitCode)
        *exitCode = code;
    return ReadFile(out);
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/quorvix-test-XXXXXX";
    // mkdtemp writes the final name into the array. On failure the path stays empty and the
    // destructor removes nothing.
    if (mkdtemp(tmpl))
        m_path = tmpl;
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string FindVisibleWindow(const std::string& title, pid_t pid, int timeoutMs)
{
    std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible"};
    if (pid > 0) {
        // Both the title and the process: without --all, xdotool takes a
        // window that meets either.
        argv.push_back("--all");
        argv.push_back("--pid");
        argv.push_back(std::to_string(pid));
    }
    argv.push_back("--name");
    argv.push_back(title);
    std::string id;
    WaitFor(timeoutMs, [&] {
        id = RunCommand(argv);
        // One window id comes per line and the first is taken: "12\n34\n" gives "12". Empty output
        // stays empty and means another try.
        id = id.substr(0, id.find('\n'));
        return !id.empty();
    });
    return id;
}

int DismissWithEscape(TestProcess& program, const std::string& window, int timeoutMs)
{
    int code = -1;
    // Only the waits for the program count towards the limit, in rounds of 3000: a limit of 10000
    // gives four rounds, at 0, 3000, 6000 and 9000.
    for (int waited = 0; waited < timeoutMs; waited += 3000) {
        int focused = -1; // not when the window is already gone: the key would go elsewhere
        RunCommand({"xdotool", "windowfocus", "--sync", window}, &focused, 5000);
        if (focused == 0)
            RunCommand({"xdotool", "key", "Escape"});
        if (program.Wait(3000, &code))
            return code;
    }
    return -1;
}

std::vector<std::string> AsTestUser()
{
    if (geteuid() != 0)
        return {};
    return {"setpriv", "--reuid=" + std::to_string(kTestUser), "--regid=" + std::to_string(kTestUser),
            "--clear-groups"};
}

uid_t TestUserId()
{
    return geteuid() == 0 ? kTestUser : geteuid();
}

bool GiveToTestUser(const std::string& path)
{
    if (geteuid() != 0)
        return true;
    // lchown changes a link itself and not its target, and the walk below does not enter linked
    // folders, so nothing outside the path changes owner.
    if (lchown(path.c_str(), kTestUser, kTestUser) != 0)
        return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
        return true;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (lchown(it->path().c_str(), kTestUser, kTestUser) != 0)
            return false;
    }
    // The loop also stops when the walk fails, and only the error code tells that from reaching
    // the end.
    return !ec;
}

ReadOnlyFolders::~ReadOnlyFolders()
{
    // Every folder gets 0755, whatever its mode was before Add.
    for (const std::string& dir : m_dirs)
        chmod(dir.c_str(), 0755);
}

bool ReadOnlyFolders::Add(const std::string& dir, bool recursive)
{
    std::vector<std::string> dirs = {dir};
    std::error_code ec;
    if (recursive) {
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // chmod follows links, so a linked folder is left out to keep folders outside the tree
            // unchanged.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                dirs.push_back(it->path().string());
        }
    }
    for (const std::string& d : dirs) {
        if (chmod(d.c_str(), 0555) != 0)
            return false;
        // Noted one by one, so that after a failure halfway the destructor still restores those
        // already changed.
        m_dirs.push_back(d);
    }
    return !ec;
}

std::map<std::string, uintmax_t> ListTree(const std::string& dir)
{
    std::map<std::string, uintmax_t> entries;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from the walk's error code, so a file that vanishes before its size is read
        // does not end the listing. Folders and other non-regular entries are listed with 0.
        std::error_code sizeError;
        entries[it->path().string()] = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
    }
    return entries;
}

FifoPartner::FifoPartner(const std::string& path)
    : m_path(path)
    , m_made(mkfifo(path.c_str(), 0644) == 0)
{
}

FifoPartner::~FifoPartner()
{
    if (m_reader >= 0)
        close(m_reader);
}

bool FifoPartner::OpenReader()
{
    // Opening for reading with O_NONBLOCK succeeds at once even without a writer. The descriptor
    // is kept, so further calls reuse it.
    if (m_reader < 0)
        m_reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return m_reader >= 0;
}

void FifoPartner::Release()
{
    // A writer waiting in open needs a reader; a reader waiting in open needs
    // a writer, which can be opened without waiting once a reader is there.
    OpenReader();
    const int writer = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        close(writer); // a waiting reader then reads the end of the file
}

bool FifoPartner::ReturnsAlone(const std::function<void()>& call, int timeoutMs)
{
    std::atomic<bool> done{false};
    std::thread runner([&] {
        call();
        done = true;
    });
    // Decided before the first Release, so true means that the call came back without help.
    const bool alone = WaitFor(timeoutMs, [&] { return done.load(); });
    // The call may open the FIFO more than once, so it is released again every 20 ms until it
    // returns. Otherwise join would wait forever, and the thread uses this function's locals, so
    // it has to end first.
    while (!done) {
        Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    runner.join();
    return alone;
}
