#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Decodes camera pictures sent as JPEG (MJPG streams) into packed YUY2 of
// the camera's size, in the limited range that YUY2 consumers expect.
class MjpegDecoder {
public:
    MjpegDecoder() = default;
    ~MjpegDecoder();
    MjpegDecoder(const MjpegDecoder&) = delete;
    MjpegDecoder& operator=(const MjpegDecoder&) = delete;

    // Prepares for pictures of width x height (width even). -1 for a bad size
    // or when no decoder can be made.
    int Init(int width, int height);
    // Decodes one JPEG picture of `bytes` bytes into `yuy2`, which holds
    // width x 2 x height bytes. -1 when not initialised or the data is not a
    // whole picture of the expected size (`yuy2` may then be partly written).
    int Decode(const uint8_t* data, size_t bytes, uint8_t* yuy2);
    void Close();

private:
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    SwsContext* m_scaler = nullptr;
    uint8_t* m_converted = nullptr; // one picture and a margin behind it
    int m_scalerFormat = -1; // the decoded format m_scaler was made for
    int m_width = 0;
    int m_height = 0;
};
