#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

// What a written file holds, read back with libavformat.
struct ProbedPacket {
    int64_t pts = 0;
    int size = 0;
    bool key = false;
};

struct ProbedStream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
    AVRational time_base{ 0, 1 };
    std::vector<ProbedPacket> packets; // only packets that carry data
};

struct ProbedFile {
    std::string format;
    std::vector<ProbedStream> streams;
};

// 0, or -1 when the file cannot be opened as a media file.
int ProbeFile(const std::string& path, ProbedFile* out);

// Decodes the video stream and returns every picture as packed RGB24 rows
// of width x 3 bytes.
int DecodePicturesRgb(const std::string& path, std::vector<std::vector<uint8_t>>* pictures,
                      int* width, int* height);

// Decodes the audio stream; the number of sample frames per channel.
int64_t DecodeAudioSamples(const std::string& path);

// The decoded audio stream's left channel, with the time of its first sample
// (in samples at the stream's rate) taken from the first packet's stamp.
struct DecodedAudio {
    int sample_rate = 0;
    int64_t first = 0;
    std::vector<float> left;
};
int DecodeAudio(const std::string& path, DecodedAudio* out);

// The decoded pictures' stamps in seconds, with the mean brightness of each.
struct DecodedPicture {
    double seconds = 0;
    double brightness = 0;
};
int DecodePictureTimes(const std::string& path, std::vector<DecodedPicture>* out);
