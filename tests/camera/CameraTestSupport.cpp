/*
 * Helpers for the camera tests: waiting with a time limit, a callback that records pictures, and
 * generators for test images. PictureKeeper is filled by the capture thread and read by the test
 * thread, so its state is guarded by one mutex, and one condition variable announces changes.
 * TightPicture and Padded build the same picture without and with row padding, while QuadrantJpeg
 * encodes four coloured quarters as a JPEG.
 */
#include "CameraTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

// Polls every 10 ms on the calling thread. The condition is tested before the deadline, so one
// that already holds succeeds even with a timeout of zero.
bool WaitUntil(int timeoutMs, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int PictureKeeper::OnSampleBuffer(double sampleTime, int64_t captureUs, unsigned char* buffer, long length)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_inside = true;
    // Copies the bytes, so a kept picture no longer depends on the buffer once the callback
    // returns. The three lists grow together and share their index.
    m_pictures.emplace_back(buffer, buffer + length);
    m_times.push_back(sampleTime);
    m_captureUs.push_back(captureUs);
    m_changed.notify_all();
    // Only the first picture can block. The wait gives up the mutex, so Inside, Count and Release
    // work meanwhile, and m_inside stays true until the callback goes on.
    if (m_hold && m_pictures.size() == 1) {
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
    }
    m_inside = false;
    return 0;
}

// Counts all pictures kept so far, not new ones since the call; false means the time ran out.
bool PictureKeeper::WaitFor(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_pictures.size() >= count; });
}

std::vector<std::vector<uint8_t>> PictureKeeper::Pictures()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pictures;
}

std::vector<double> PictureKeeper::Times()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_times;
}

std::vector<int64_t> PictureKeeper::CaptureMoments()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captureUs;
}

size_t PictureKeeper::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pictures.size();
}

void PictureKeeper::Hold()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = true;
}

// m_entered is set only while the first picture is held back, so without an earlier Hold this runs
// into its timeout.
bool PictureKeeper::WaitEntered(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_entered; });
}

void PictureKeeper::Release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = false;
    m_changed.notify_all();
}

bool PictureKeeper::Inside()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inside;
}

std::vector<uint8_t> TightPicture(uint32_t sequence, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; i++)
        out[i] = static_cast<uint8_t>(sequence * 29 + i * 7 + i / 253);
    return out;
}

// The tight input must hold at least TightBytes(planes) bytes, and no pitch may be below its
// rowBytes, since the unsigned difference would wrap. The 0xEE filler makes padding that slips
// into a result show up in a comparison.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& tight, const std::vector<Plane>& planes)
{
    std::vector<uint8_t> out;
    // Runs on across planes, because the tight planes follow each other without gaps.
    size_t at = 0;
    for (const Plane& p : planes) {
        for (uint32_t r = 0; r < p.rows; r++) {
            out.insert(out.end(), tight.begin() + at, tight.begin() + at + p.rowBytes);
            out.insert(out.end(), p.pitch - p.rowBytes, 0xEE);
            at += p.rowBytes;
        }
    }
    return out;
}

size_t TightBytes(const std::vector<Plane>& planes)
{
    size_t n = 0;
    for (const Plane& p : planes)
        n += size_t(p.rows) * p.rowBytes;
    return n;
}

size_t PaddedBytes(const std::vector<Plane>& planes)
{
    size_t n = 0;
    for (const Plane& p : planes)
        n += size_t(p.rows) * p.pitch;
    return n;
}

namespace {
// JFIF: full-range BT.601.
void FullYuv(const uint8_t rgb[3], double yuv[3])
{
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    // The chroma factors add up to zero, so any grey gives 128 for both; white gives 255, 128,
    // 128.
    yuv[0] = 0.299 * r + 0.587 * g + 0.114 * b;
    yuv[1] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
    yuv[2] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
}

uint8_t Byte(double v)
{
    // Adding 0.5 before the truncating cast rounds to the nearest value. The clamp matters for
    // pure blue, whose 255.5 becomes 256 and would not fit a byte.
    return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
}
} // namespace

// Squeezes full-range values so that luma 0 to 255 becomes 16 to 235 and chroma spans 16 to 240
// around 128. The results stay unrounded.
void LimitedYuv(const uint8_t rgb[3], double yuv[3])
{
    FullYuv(rgb, yuv);
    yuv[0] = 16 + yuv[0] * 219.0 / 255.0;
    yuv[1] = 128 + (yuv[1] - 128) * 224.0 / 255.0;
    yuv[2] = 128 + (yuv[2] - 128) * 224.0 / 255.0;
}

// Colours are ordered top left, top right, bottom left, bottom right. The format must be planar
// YUV with 8-bit samples in three planes. The result is empty if there is no encoder or if opening
// or encoding fails.
std::vector<uint8_t> QuadrantJpeg(int width, int height, const uint8_t colours[4][3], int format)
{
    std::vector<uint8_t> out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    c->width = width;
    c->height = height;
    c->pix_fmt = static_cast<AVPixelFormat>(format);
    c->time_base = { 1, 30 };
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 2;
    if (avcodec_open2(c, codec, nullptr) == 0) {
        f->format = c->pix_fmt;
        f->width = width;
        f->height = height;
        av_frame_get_buffer(f, 0);
        int xShift = 0, yShift = 0;
        // The shifts are log2 factors: 4:2:0 gives 1 and 1, so one chroma sample is written for
        // each 2 x 2 block, taken from its top left pixel.
        av_pix_fmt_get_chroma_sub_sample(c->pix_fmt, &xShift, &yShift);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                double yuv[3];
                FullYuv(colours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)], yuv);
                // Rows are addressed through linesize, which may be larger than the width.
                f->data[0][y * f->linesize[0] + x] = Byte(yuv[0]);
                if (x % (1 << xShift) == 0 && y % (1 << yShift) == 0) {
                    f->data[1][(y >> yShift) * f->linesize[1] + (x >> xShift)] = Byte(yuv[1]);
                    f->data[2][(y >> yShift) * f->linesize[2] + (x >> xShift)] = Byte(yuv[2]);
                }
            }
        }
        f->quality = c->global_quality;
        f->pts = 0;
        if (avcodec_send_frame(c, f) == 0 && avcodec_receive_packet(c, pkt) == 0)
            out.assign(pkt->data, pkt->data + pkt->size);
    }
    // Reached after a failed open as well, so the packet, frame and context are freed on either
    // path.
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}
