#include "AviRepair.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "OS_Log.h"

namespace fs = std::filesystem;

namespace {

uint32_t Le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
           | static_cast<uint32_t>(p[3]) << 24;
}

std::string ErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// The two files of a copy and the packet between them, released on every way out.
struct Remux {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = nullptr;
    bool outOpen = false;

    ~Remux()
    {
        av_packet_free(&packet);
        avformat_close_input(&in);
        if (out) {
            if (outOpen)
                avio_closep(&out->pb);
            avformat_free_context(out);
        }
    }
};

// The size and change time of a file, to tell whether it changed.
struct Stamp {
    uintmax_t size = 0;
    fs::file_time_type time{};
    bool operator==(const Stamp&) const = default;
};

int StampOf(const std::string& path, Stamp& stamp)
{
    std::error_code ec;
    stamp.size = fs::file_size(path, ec);
    if (ec)
        return -1;
    stamp.time = fs::last_write_time(path, ec);
    return ec ? -1 : 0;
}

} // namespace

int AviRepair::Inspect(const std::string& path)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size < 12)
        return -1;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return -1;
    // A file of the OpenDML kind is a row of RIFF chunks, the first of type
    // "AVI ", the others "AVIX"; the muxer fills in each size once the chunk
    // is complete and the first one's at the very end.
    uintmax_t at = 0;
    while (at < size) {
        unsigned char head[12];
        file.seekg(static_cast<std::streamoff>(at));
        if (size - at < sizeof head || !file.read(reinterpret_cast<char*>(head), sizeof head))
            return at == 0 ? -1 : 1;
        const bool riff = head[0] == 'R' && head[1] == 'I' && head[2] == 'F' && head[3] == 'F';
        const char* type = at == 0 ? "AVI " : "AVIX";
        if (!riff || std::char_traits<char>::compare(reinterpret_cast<const char*>(head + 8), type, 4) != 0)
            return at == 0 ? -1 : 1;
        const uint32_t length = Le32(head + 4);
        const uintmax_t next = at + 8 + length + (length & 1);
        if (next > size + (length & 1))
            return 1;
        at = next;
    }
    return 0;
}

std::vector<std::string> AviRepair::FindUnfinished(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return found;
    const auto now = fs::file_time_type::clock::now();
    for (const fs::directory_entry& entry : it) {
        const fs::path& path = entry.path();
        if (path.extension() != ".avi" || !entry.is_regular_file(ec))
            continue;
        const int state = Inspect(path.string());
        if (state < 0) {
            LogInfo(&g_log, "%s is not an AVI file this program can read: left as it is\n", path.c_str());
        } else if (state > 0) {
            const auto changed = fs::last_write_time(path, ec);
            if (!ec && now - changed < std::chrono::seconds(kQuietSeconds)) {
                LogInfo(&g_log, "%s is not finished but was written just now: left for a later start\n",
                        path.c_str());
                continue;
            }
            LogInfo(&g_log, "found an unfinished recording: %s\n", path.c_str());
            found.push_back(path.string());
        }
    }
    return found;
}

int AviRepair::Repair(const std::string& path, const std::atomic<bool>* cancel)
{
    const std::string temp = path + ".repair";
    Stamp before;
    if (StampOf(path, before) < 0) {
        LogError(&g_log, "cannot repair %s: it cannot be read\n", path.c_str());
        return -1;
    }

    int ret = 0;
    int64_t packets = 0;
    int64_t pictures = 0;
    double seconds = 0;
    {
        Remux r;
        std::string failure;
        r.packet = av_packet_alloc();
        if (!r.packet)
            failure = "out of memory";
        if (failure.empty() && (ret = avformat_open_input(&r.in, path.c_str(), av_find_input_format("avi"), nullptr)) < 0)
            failure = "not readable as AVI: " + ErrorText(ret);
        if (failure.empty() && (ret = avformat_find_stream_info(r.in, nullptr)) < 0)
            failure = "its streams cannot be read: " + ErrorText(ret);
        if (failure.empty() && avformat_alloc_output_context2(&r.out, nullptr, "avi", temp.c_str()) < 0)
            failure = "no AVI writer";

        std::vector<int> map;
        int video = -1;
        if (failure.empty()) {
            map.assign(r.in->nb_streams, -1);
            for (unsigned i = 0; i < r.in->nb_streams && failure.empty(); ++i) {
                const AVStream* from = r.in->streams[i];
                const AVMediaType type = from->codecpar->codec_type;
                if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
                    continue;
                AVStream* to = avformat_new_stream(r.out, nullptr);
                if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) {
                    failure = "out of memory";
                    break;
                }
                to->time_base = from->time_base;
                to->avg_frame_rate = from->avg_frame_rate;
                to->r_frame_rate = from->r_frame_rate;
                map[i] = to->index;
                if (type == AVMEDIA_TYPE_VIDEO && video < 0)
                    video = static_cast<int>(i);
            }
            if (failure.empty() && r.out->nb_streams == 0)
                failure = "it holds no picture or sound stream";
        }
        if (failure.empty()) {
            if ((ret = avio_open(&r.out->pb, temp.c_str(), AVIO_FLAG_WRITE)) < 0)
                failure = "cannot create " + temp + ": " + ErrorText(ret);
            else
                r.outOpen = true;
        }
        if (failure.empty() && (ret = avformat_write_header(r.out, nullptr)) < 0)
            failure = "cannot write the header: " + ErrorText(ret);

        // Every whole packet in the order it was written; the last one, cut
        // off by the end of the file, is left out.
        while (failure.empty()) {
            if (cancel && *cancel) {
                failure = "cancelled";
                break;
            }
            ret = av_read_frame(r.in, r.packet);
            if (ret < 0)
                break;
            const int from = r.packet->stream_index;
            if (from < 0 || from >= static_cast<int>(map.size()) || map[from] < 0
                || (r.packet->flags & AV_PKT_FLAG_CORRUPT)) {
                av_packet_unref(r.packet);
                continue;
            }
            AVStream* to = r.out->streams[map[from]];
            const AVRational base = r.in->streams[from]->time_base;
            if (r.packet->pts != AV_NOPTS_VALUE || r.packet->dts != AV_NOPTS_VALUE) {
                const int64_t at = r.packet->pts != AV_NOPTS_VALUE ? r.packet->pts : r.packet->dts;
                const double end = static_cast<double>(at + (r.packet->duration > 0 ? r.packet->duration : 0))
                                   * av_q2d(base);
                if (end > seconds)
                    seconds = end;
            }
            if (from == video)
                ++pictures;
            av_packet_rescale_ts(r.packet, base, to->time_base);
            r.packet->stream_index = to->index;
            r.packet->pos = -1;
            ret = av_interleaved_write_frame(r.out, r.packet);
            av_packet_unref(r.packet);
            if (r.out->pb->error < 0)
                failure = "cannot write " + temp + ": " + ErrorText(r.out->pb->error);
            else if (ret >= 0)
                ++packets;
        }
        if (failure.empty()) {
            if ((ret = av_write_trailer(r.out)) < 0 || r.out->pb->error < 0)
                failure = "cannot finish " + temp + ": " + ErrorText(ret < 0 ? ret : r.out->pb->error);
        }
        if (failure.empty()) {
            r.outOpen = false;
            if ((ret = avio_closep(&r.out->pb)) < 0)
                failure = "cannot finish " + temp + ": " + ErrorText(ret);
        }
        if (r.outOpen) {
            avio_closep(&r.out->pb);
            r.outOpen = false;
        }
        if (!failure.empty()) {
            std::error_code ec;
            fs::remove(temp, ec);
            LogError(&g_log, "cannot repair %s: %s; left as it is\n", path.c_str(), failure.c_str());
            return -1;
        }
    }

    // A file that grew during the copy is still being written by someone.
    Stamp after;
    std::error_code ec;
    if (StampOf(path, after) < 0 || !(after == before)) {
        fs::remove(temp, ec);
        LogError(&g_log, "cannot repair %s: it changed while it was copied; left as it is\n", path.c_str());
        return -1;
    }
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        LogError(&g_log, "cannot repair %s: the mended copy cannot replace it: %s\n", path.c_str(),
                 ec.message().c_str());
        return -1;
    }
    LogInfo(&g_log, "repaired the unfinished recording %s: %lld packets, %lld pictures, %.2f s\n", path.c_str(),
            static_cast<long long>(packets), static_cast<long long>(pictures), seconds);
    return 0;
}
