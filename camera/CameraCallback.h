#pragma once

#include <cstdint>

// Receives every picture of an opened camera, on the camera's capture thread.
// `buffer` holds `length` bytes, one complete picture in the format the
// camera describes (width, height, bitsPerPixel, compression), rows packed
// without gaps; it is valid only during the call. `sampleTime` is the
// picture's capture time in seconds from the first picture of the stream,
// `captureUs` the same moment on the monotonic clock (OS_MonotonicUs): the
// device's own time stamp where it keeps one on that clock, otherwise the
// moment the picture was taken from the device. The result is ignored.
class CameraCallback {
public:
    virtual int OnSampleBuffer(double sampleTime, int64_t captureUs, unsigned char* buffer, long length) = 0;
    // Called once on the capture thread, as its last call, when capture ended
    // by itself: the device went away (unplugged) or failed for good. No
    // picture follows.
    virtual void OnCameraGone() {}

protected:
    ~CameraCallback() = default;
};
