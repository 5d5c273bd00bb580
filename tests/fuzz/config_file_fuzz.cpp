// The settings file on random contents: a file is read into a buffer of a
// fuzzed size, one key is looked up and set, and the result is saved, read
// back and compared.
//
// Input: u16 capacity, u8 key length, key, u8 value length, value, then the
// file's contents.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ConfigFile.h"
#include "FuzzInput.h"

namespace {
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
    FILE* f = fopen(g_path.c_str(), "rb");
    if (!f)
        return 0;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    return size;
}

std::string Trim(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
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
    const char* dir = getenv("TMPDIR");
    if (access("/dev/shm", W_OK) == 0)
        dir = "/dev/shm";
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/quorvix-config-fuzz-" + std::to_string(getpid()) + ".cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint32_t capacity = in.U16();
    const std::string key = Take(in, in.U8());
    const std::string value = Take(in, in.U8());
    // The file goes with the input: libFuzzer ends without running atexit handlers.
    struct Remover {
        ~Remover() { remove(g_path.c_str()); }
    } remover;
    if (!WriteFuzzFile(g_path.c_str(), in.Rest(), in.RestSize()))
        return 0;

    std::string before;
    {
        ConfigFile cfg;
        if (!cfg.Open(g_path, capacity))
            return 0;
        std::string v;
        const bool had = cfg.GetString(key, v);
        int n = 0;
        if (cfg.GetInt(key, n) != had)
            Fail("GetInt and GetString disagree on whether the key is there");
        if (cfg.GetString(key, std::string("\x01")) != (had ? v : std::string("\x01")))
            Fail("GetString with a default disagrees");
        cfg.GetInt(key, 7);
        cfg.SetString(key, value);
        cfg.GetString(key, before);
    } // Close saves

    // A key that reads back as itself: no "=" or line break in it, not empty,
    // and a value without a line break.
    const bool plain = !key.empty() && key.find_first_of("=\n") == std::string::npos
        && value.find('\n') == std::string::npos;
    // What was written must read back the same, and must be editable again
    // with the same buffer.
    ConfigFile again;
    if (!again.Open(g_path, capacity))
        return 0;
    std::string after;
    const bool found = again.GetString(key, after);
    if (plain && found && after != before)
        Fail("a saved value reads back differently");
    // A file that was read whole is, once saved, still read whole by the same
    // buffer, so that it can be edited again.
    again.Close();
    if (in.RestSize() + 2 <= capacity && FileSize() + 2 > capacity)
        Fail("a file the settings wrote is too large for the buffer that read it");
    return 0;
}
