#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "CameraCallback.h"
#include "PictureFormat.h"

class CameraCapture;
class CameraListener;
class PreviewTask;

// Receiver of the news that a camera's capture ended by itself.
class CameraInputListener {
public:
    // On the camera's capture thread, once, as its last call: the camera was
    // unplugged or failed for good. `generation` tells which opening of the
    // input it was (see CameraInput::Generation).
    virtual void OnCameraLost(int generation) = 0;

protected:
    ~CameraInputListener() = default;
};

// The one open camera of a window: its capture, and where its pictures go.
// Every picture goes first to the preview (a copy), then to the receiver (a
// recording session) with its capture moment; either may be absent. Open,
// Run, Close and the settings run on one thread; the receivers may be
// changed while the camera streams.
class CameraInput : public CameraCallback {
public:
    CameraInput();
    // Closes the camera.
    ~CameraInput();
    CameraInput(const CameraInput&) = delete;
    CameraInput& operator=(const CameraInput&) = delete;

    // Opens the camera at `devicePath` and reads its picture description; it
    // streams from Run. 0, or -1 after an error line (the description is 0).
    int Open(const std::string& devicePath);
    // Starts streaming. 0, or -1 after an error line (the camera is closed).
    int Run();
    // Stops streaming and closes the camera: no picture is delivered after it
    // returned. The description is kept.
    void Close();
    bool IsOpen() const;
    const std::string& DevicePath() const { return m_path; }
    // The pictures of the camera opened last; all 0 when none could be opened.
    const PictureFormat& Picture() const { return m_picture; }
    // Forgets the pictures of a camera that is gone.
    void ClearPicture() { m_picture = PictureFormat{}; }
    // Counts the cameras opened; changed only while no picture is delivered.
    int Generation() const { return m_generation; }

    // The camera's settings, as CameraCapture takes them; -1 when closed.
    int GetFrameRate(int* fps);
    int SetFrameRate(int fps);
    int GetVideoQuality(int* brightness, int* contrast, int* saturation);
    int SetVideoQuality(int brightness, int contrast, int saturation);

    void SetPreview(PreviewTask* preview) { m_preview.store(preview, std::memory_order_release); }
    void SetReceiver(CameraListener* receiver) { m_receiver.store(receiver, std::memory_order_release); }
    void SetListener(CameraInputListener* listener) { m_listener.store(listener, std::memory_order_release); }

    int OnSampleBuffer(double sampleTime, int64_t captureUs, unsigned char* buffer, long length) override;
    void OnCameraGone() override;

private:
    std::unique_ptr<CameraCapture> m_camera;
    std::string m_path;
    PictureFormat m_picture;
    std::atomic<int> m_generation{ 0 };
    std::atomic<PreviewTask*> m_preview{ nullptr };
    std::atomic<CameraListener*> m_receiver{ nullptr };
    std::atomic<CameraInputListener*> m_listener{ nullptr };
};
