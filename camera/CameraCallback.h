#pragma once

// Receives every picture of an opened camera, on the camera's capture thread.
// `buffer` holds `length` bytes, one complete picture in the format the
// camera describes (width, height, bitsPerPixel, compression), rows packed
// without gaps; it is valid only during the call. `sampleTime` is the
// picture's capture time in seconds from the first picture of the stream.
// The result is ignored.
class CameraCallback {
public:
    virtual int OnSampleBuffer(double sampleTime, unsigned char* buffer, long length) = 0;
    // Called once on the capture thread, as its last call, when the device
    // went away while streaming (unplugged): no picture follows.
    virtual void OnCameraGone() {}

protected:
    ~CameraCallback() = default;
};
