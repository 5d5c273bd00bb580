#include "InstallerSystem.h"

#include <cerrno>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

#include "InstallerLogic.h"

extern char** environ;

std::string GetOsDescription()
{
    // No Windows version facts here: the description stays empty.
    return DescribeOs(OsVersionFacts());
}

bool IsWow64()
{
    return false;
}

namespace {
int Failed(int error)
{
    printf("CreateProcess failed (%d)\n", error);
    return -1;
}
} // namespace

int RunTool(const std::string& workDir, const std::string& tool, const std::string& arguments)
{
    // Same limit as the Windows command line, so both builds refuse the same layouts.
    std::string line;
    if (FormatCommandLine(workDir, tool, arguments, &line) != 0)
        return Failed(ENAMETOOLONG);

    const std::string program = workDir + tool;
    std::vector<std::string> words = SplitArguments(arguments);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0)
        return Failed(rc);
    rc = posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = -1;
    if (rc == 0) {
        fflush(stdout); // the tool writes to the same output
        rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return Failed(rc);

    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string ConsoleText(const char* utf8)
{
    return utf8; // the terminal reads UTF-8
}
