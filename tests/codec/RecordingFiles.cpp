#include "RecordingFiles.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "AudioConverter.h"
#include "AvWriter.h"
#include "CodecTestSupport.h"
#include "VideoScaler.h"

namespace {

constexpr int kSamplesPerPicture = 44100 / kRecordingFps;

uint64_t Hash(const uint8_t* data, size_t size)
{
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), size));
}

} // namespace

std::vector<uint8_t> NoisePicture(int width, int height, int index)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    std::minstd_rand random(static_cast<unsigned>(index + 1));
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(random());
    return out;
}

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Record(const std::string& path, int pictures, const std::function<void(int)>& during)
{
    AvWriter writer;
    ASSERT_EQ(writer.Open(path.c_str(), 160, 120, kRecordingFps), 0);
    VideoScaler scaler;
    ASSERT_EQ(scaler.Init(160, 120, 0, 32, 160, 120), 0);
    AudioConverter converter;
    ASSERT_EQ(converter.Init(), 0);
    during(-1);
    int64_t sound = 0;
    for (int i = 0; i < pictures; ++i) {
        std::vector<uint8_t> pic = NoisePicture(160, 120, i);
        AVFrame* picture = scaler.Scale(pic.data(), static_cast<int>(pic.size()), i);
        ASSERT_NE(picture, nullptr);
        writer.WriteVideo(picture);
        while (sound < static_cast<int64_t>(i + 1) * kSamplesPerPicture) {
            std::vector<uint8_t> samples = ToneChunk(1152, sound);
            writer.WriteAudio(converter.Convert(samples.data(), static_cast<int>(samples.size()), sound));
            sound += 1152;
        }
        during(i);
    }
    writer.Close();
}

std::string KilledRecording(const std::string& path, int pictures, int at)
{
    std::string cut;
    Record(path, pictures, [&](int i) {
        if (i == at)
            cut = Bytes(path);
    });
    Put(path, cut);
    return cut;
}

std::ostream& operator<<(std::ostream& out, const PacketDigest& p)
{
    return out << "{stream " << p.stream << " dts " << p.dts << (p.key ? " key" : "") << " size " << p.size
               << " hash " << std::hex << p.hash << std::dec << "}";
}

std::vector<PacketDigest> WholePackets(const std::string& path)
{
    std::vector<PacketDigest> out;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(in, packet) >= 0) {
        if (!(packet->flags & AV_PKT_FLAG_CORRUPT))
            out.push_back({ packet->stream_index, packet->dts, (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->size,
                            Hash(packet->data, static_cast<size_t>(packet->size)) });
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&in);
    std::stable_sort(out.begin(), out.end(),
                     [](const PacketDigest& a, const PacketDigest& b) { return a.stream < b.stream; });
    return out;
}
