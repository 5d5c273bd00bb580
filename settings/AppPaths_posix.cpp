#include "AppPaths.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OS_Dir.h"
#include "OS_StopWatch.h"

extern char** environ;

namespace {

std::string Env(const char* name)
{
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a file can be created in `dir`: the permission bits alone do not
// tell (root passes them; a read-only mount or an immutable folder does not).
// An unnamed file leaves nothing behind; where the file system has none, a
// named one is created and removed at once.
bool CanCreateFileIn(const std::string& dir)
{
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return false;
    const std::string probe = dir + ".quorvix-write-test-" + std::to_string(getpid());
    fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

std::string HomeDir()
{
    std::string home = Env("HOME");
    if (!home.empty() && home[0] == '/')
        return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

// The first line "xdg-user-dir VIDEOS" writes, or "" when the tool is not on
// the search path, fails or does not answer within `timeoutMs`. Started
// directly with an argument vector, no shell.
std::string AskVideosDir(int timeoutMs)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char tool[] = "xdg-user-dir";
    char which[] = "VIDEOS";
    char* argv[] = {tool, which, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return std::string();
    }

    std::string out;
    bool ended = false;
    OS_StopWatch watch;
    watch.Start(0);
    while (out.size() < 4096) {
        const long left = timeoutMs - static_cast<long>(watch.Elapsed());
        if (left <= 0)
            break;
        struct pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[512];
        const ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string();
    const std::string::size_type eol = out.find('\n');
    return eol == std::string::npos ? std::string() : out.substr(0, eol);
}

// Creates `dir` and any missing folder above it for the user alone: mode
// 0700 whatever the umask (one that takes the user's own bits away would
// leave folders the program cannot write its log into). Folders that exist
// keep their mode.
int MakeFolders(const std::string& dir, std::string& reason)
{
    for (std::string::size_type slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0700) == 0) {
            if (chmod(part.c_str(), 0700) != 0) {
                reason = strerror(errno);
                return -1;
            }
        } else if (errno != EEXIST) {
            reason = strerror(errno);
            return -1;
        }
    }
    if (!IsDir(dir)) {
        reason = strerror(ENOTDIR);
        return -1;
    }
    return 0;
}

} // namespace

AppPathFacts AppPaths::Probe()
{
    AppPathFacts facts;
    facts.programDir = OS_GetModuleDir(false);
    if (!facts.programDir.empty()) {
        facts.programDirWritable = CanCreateFileIn(facts.programDir);
        facts.installedDataDir = IsDir(facts.programDir + "../share/quorvix");
    }
    facts.home = HomeDir();
    facts.configHome = Env("XDG_CONFIG_HOME");
    facts.stateHome = Env("XDG_STATE_HOME");
    if (!facts.programDirWritable || facts.installedDataDir)
        facts.videosDir = AskVideosDir(3000);
    return facts;
}

int AppPaths::CreateFolders(std::string& dir, std::string& reason) const
{
    if (m_portable)
        return 0;
    for (const std::string* folder : {&m_configDir, &m_stateDir}) {
        if (!folder->empty() && MakeFolders(*folder, reason) < 0) {
            dir = *folder;
            return -1;
        }
    }
    return 0;
}
