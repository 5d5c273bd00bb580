// The settings file on random contents: a file is read, one key is looked up
// and set, and the result is saved, read back and compared; a second key's
// lookup must not change, and the save must leave no other file behind.
//
// Input: u8 key length, key, u16 value length, value, u8 other key length,
// other key, then the file's contents.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigFile.h"
#include "FuzzInput.h"

namespace {
std::string g_dir;
std::string g_path;

std::string Take(FuzzInput& in, size_t n)
{
    n = std::min(n, in.RestSize());
    std::string s(reinterpret_cast<const char*>(in.Rest()), n);
    for (size_t i = 0; i < n; ++i)
        in.U8();
    return s;
}

long FileSize()
{
    struct stat st;
    return stat(g_path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// How many entries the fuzzer's folder holds besides "." and "..".
int Entries()
{
    DIR* dir = opendir(g_dir.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent* entry = readdir(dir))
        n += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    closedir(dir);
    return n;
}

void Fail(const char* what)
{
    fprintf(stderr, "config_file_fuzz: %s\n", what);
    abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A file system in memory where there is one: on a disk, writing the file
    // for every input makes the fuzzer a hundred times slower.
    const char* tmp = getenv("TMPDIR");
    if (access("/dev/shm", W_OK) == 0)
        tmp = "/dev/shm";
    g_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvix-config-fuzz-" + std::to_string(getpid());
    mkdir(g_dir.c_str(), 0700);
    g_path = g_dir + "/default.cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const std::string key = Take(in, in.U8());
    const std::string value = Take(in, in.U16());
    const std::string other = Take(in, in.U8());
    // The file goes with the input: libFuzzer ends without running atexit handlers.
    struct Remover {
        ~Remover()
        {
            remove(g_path.c_str());
            rmdir(g_dir.c_str()); // only empty at the very end; kept otherwise
        }
    } remover;
    if (!WriteFuzzFile(g_path.c_str(), in.Rest(), in.RestSize()))
        return 0;
    const bool fits = in.RestSize() <= ConfigFile::kMaxFileSize;

    std::string otherBefore;
    bool otherHad = false;
    bool set = false;
    {
        ConfigFile cfg;
        if (cfg.Open(g_path) != fits)
            Fail("a file within the size limit was not read, or one over it was");
        if (!fits) {
            if (cfg.SetString(key, value))
                Fail("an edit of a file that was not read was taken");
            return 0;
        }
        std::string v;
        const bool had = cfg.GetString(key, v);
        int n = 0;
        if (cfg.GetInt(key, n) != had)
            Fail("GetInt and GetString disagree on whether the key is there");
        if (cfg.GetString(key, std::string("\x01")) != (had ? v : std::string("\x01")))
            Fail("GetString with a default disagrees");
        cfg.GetInt(key, 7);
        otherHad = cfg.GetString(other, otherBefore);
        set = cfg.SetString(key, value);
        std::string after;
        if (set && (!cfg.GetString(key, after) || after != value))
            Fail("a value that was set reads back differently");
        if (!set && (cfg.GetString(key, after) != had || (had && after != v)))
            Fail("a refused edit changed the text");
        if (set && value.size() > ConfigFile::kMaxValue)
            Fail("a value over the limit was taken");
        if (!cfg.Save())
            Fail("saving into a folder of our own failed");
    }
    if (Entries() != 1)
        Fail("a save left another file behind");
    if (FileSize() > static_cast<long>(ConfigFile::kMaxFileSize))
        Fail("a saved file is larger than what is read");

    // What was written reads back the same, and other keys as they were
    // unless they are the key that was set.
    ConfigFile again;
    if (!again.Open(g_path))
        Fail("a saved file is not read again");
    std::string after;
    if (set && (!again.GetString(key, after) || after != value))
        Fail("a saved value reads back differently");
    // A line holds one key only: setting one never changes another.
    std::string otherAfter;
    if (other != key && (again.GetString(other, otherAfter) != otherHad || otherAfter != otherBefore))
        Fail("an edit changed another key");
    return 0;
}
