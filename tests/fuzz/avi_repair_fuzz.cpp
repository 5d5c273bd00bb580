// The repair of unfinished recordings on random files: the input is written
// as a recording in a folder of its own and put through what the program does
// at start-up (find the unfinished files in the output folder, mend each),
// once mended by a copy and once in place. The repair must end with 0 or -1,
// never leave a copy or anything else behind, leave a file it could not mend
// as it was, and a file it mended must be a finished AVI file that
// libavformat reads to its end and that is not found unfinished again.
//
// Input: the file's contents.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "AviRepair.h"
#include "FuzzInput.h"

namespace fs = std::filesystem;

namespace {
std::string g_folder;
std::string g_path;

const char* g_method = "";

void Fail(const char* what)
{
    fprintf(stderr, "avi_repair_fuzz: %s%s\n", what, g_method);
    abort();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens the mended file as a player would and reads every packet: 0 when
// that ends at the end of the file.
int ReadsToTheEnd(const std::string& path)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int ret = avformat_find_stream_info(in, nullptr);
    if (ret >= 0 && in->nb_streams == 0)
        ret = -1;
    if (ret >= 0) {
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            ret = -1;
        while (ret >= 0) {
            ret = av_read_frame(in, packet);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        ret = ret == AVERROR_EOF ? 0 : -1;
    }
    avformat_close_input(&in);
    return ret;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // FFmpeg's complaints about every broken input would only slow the run.
    av_log_set_level(AV_LOG_QUIET);
    // A file system in memory where there is one: the repair writes a copy of
    // every input and renames it.
    const char* dir = getenv("TMPDIR");
    if (access("/dev/shm", W_OK) == 0)
        dir = "/dev/shm";
    // The folder is made for each input and removed after it.
    g_folder = std::string(dir && *dir ? dir : "/tmp") + "/quorvix-repair-fuzz-" + std::to_string(getpid());
    g_path = g_folder + "/recording.avi";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The folder goes with the input: libFuzzer ends without running atexit handlers.
    struct Remover {
        ~Remover()
        {
            std::error_code ec;
            fs::remove_all(g_folder, ec);
        }
    } remover;
    std::error_code ec;
    fs::create_directories(g_folder, ec);
    if (!WriteFuzzFile(g_path.c_str(), data, size))
        return 0;

    const int state = AviRepair::Inspect(g_path);
    if (state < -1 || state > 1)
        Fail("Inspect gave neither -1, 0 nor 1");
    const std::vector<std::string> found = AviRepair::FindUnfinished(g_folder);
    if (found.size() != (state == 1 ? 1u : 0u) || (state == 1 && found[0] != g_path))
        Fail("FindUnfinished disagrees with Inspect");
    if (found.empty())
        return 0;

    for (const AviRepair::Method method : { AviRepair::Method::kCopy, AviRepair::Method::kInPlace }) {
        if (method != AviRepair::Method::kCopy && !WriteFuzzFile(g_path.c_str(), data, size))
            return 0;
        g_method = method == AviRepair::Method::kCopy ? " (by a copy)" : " (in place)";
        const int ret = AviRepair::Repair(g_path, nullptr, method);
        if (ret != 0 && ret != -1)
            Fail("Repair gave neither 0 nor -1");
        for (const auto& entry : fs::directory_iterator(g_folder))
            if (entry.path() != g_path)
                Fail("Repair left a file behind");
        if (ret < 0) {
            const std::string after = ReadFile(g_path);
            if (after.size() != size || (size && after.compare(0, size, reinterpret_cast<const char*>(data), size)))
                Fail("a file the repair gave up on was changed");
            continue;
        }
        if (AviRepair::Inspect(g_path) != 0)
            Fail("a mended file is still not a finished AVI file");
        if (ReadsToTheEnd(g_path) < 0)
            Fail("a mended file cannot be read to its end");
        if (!AviRepair::FindUnfinished(g_folder).empty())
            Fail("a mended file is found unfinished again");
    }
    return 0;
}
