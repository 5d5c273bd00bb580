#pragma once

#include <cstdint>

// Receives the pictures of an open camera after its preview, on the camera's
// capture thread; same contents, capture moments and lifetime as
// CameraCallback's buffer. The result is ignored.
class CameraListener {
public:
    virtual int OnCameraFrame(double sampleTime, int64_t captureUs, unsigned char* buffer, long length) = 0;

protected:
    ~CameraListener() = default;
};
