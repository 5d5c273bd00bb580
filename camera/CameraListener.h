#pragma once

// Receives the camera pictures that reach the camera panel, on the camera's
// capture thread; same contents and lifetime as CameraCallback's buffer.
// The result is ignored.
class CameraListener {
public:
    virtual int OnCameraFrame(double sampleTime, unsigned char* buffer, long length) = 0;

protected:
    ~CameraListener() = default;
};
