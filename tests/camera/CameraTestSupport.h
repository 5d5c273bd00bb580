#pragma once

// Helpers shared by the camera tests: the program log collected in memory,
// a callback that keeps every picture, and pictures in device layouts.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CameraCallback.h"
#include "LogLines.h"

// Polls `done` every 10 ms; false when it still fails after timeoutMs.
bool WaitUntil(int timeoutMs, const std::function<bool()>& done);

// Keeps a copy of every picture it receives. With Hold(), the first picture
// keeps the capture thread inside the callback until Release().
class PictureKeeper : public CameraCallback {
public:
    int OnSampleBuffer(double sampleTime, int64_t captureUs, unsigned char* buffer, long length) override;

    bool WaitFor(size_t count, int timeoutMs);
    std::vector<std::vector<uint8_t>> Pictures();
    std::vector<double> Times();
    // The capture moments on the monotonic clock.
    std::vector<int64_t> CaptureMoments();
    size_t Count();

    void Hold();
    bool WaitEntered(int timeoutMs);
    void Release();
    bool Inside();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_pictures;
    std::vector<double> m_times;
    std::vector<int64_t> m_captureUs;
    bool m_hold = false;
    bool m_entered = false;
    bool m_inside = false;
};

// One plane of a picture: `rows` rows of `rowBytes` bytes, `pitch` bytes apart
// in the device's buffer.
struct Plane {
    uint32_t rows;
    uint32_t rowBytes;
    uint32_t pitch;
};

// Picture number `sequence` without gaps: every byte depends on the number
// and on its place, so that any shift, shear or swap shows.
std::vector<uint8_t> TightPicture(uint32_t sequence, size_t bytes);
// The tight picture spread over the planes' pitches, the gaps filled with 0xEE.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& tight, const std::vector<Plane>& planes);
size_t TightBytes(const std::vector<Plane>& planes);
size_t PaddedBytes(const std::vector<Plane>& planes);

// A JPEG picture of four coloured quadrants (top left, top right, bottom left,
// bottom right, each R, G, B), made with libavcodec's MJPEG encoder with the
// chroma subsampling of `format` (an AVPixelFormat: yuvj420p, yuvj422p, yuvj444p).
std::vector<uint8_t> QuadrantJpeg(int width, int height, const uint8_t colours[4][3], int format);
// A colour as limited-range Y, U (Cb), V (Cr) after BT.601.
void LimitedYuv(const uint8_t rgb[3], double yuv[3]);
