#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MediaFormat.h"

class CameraCallback;
class MjpegDecoder;

// One opened camera. Its picture is the device's current format as it stands;
// only the frame rate and the picture quality are ever changed. Pictures are
// handed to the callback on a capture thread of the camera's own, rows packed
// without gaps, compressed pictures (MJPG, JPEG) decoded to YUY2 first.
// Open, Run, Stop, Close and the settings are called on one thread.
class CameraCapture {
public:
    // Four-character codes as little-endian 32-bit numbers.
    static constexpr uint32_t kFourccYUY2 = MediaFormat::kFourccYUY2;
    static constexpr uint32_t kFourccYV12 = MediaFormat::kFourccYV12;

    CameraCapture();
    // Stops and closes the camera when it is still open.
    ~CameraCapture();
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;

    // Opens the device at `devicePath` (as listed by EnumerateCameras) and reads
    // its picture description into the fields below. 0, or -1 after an error
    // line; the fields are then all 0 and the camera stays closed. An open
    // camera is not opened again (-1).
    int Open(const std::string& devicePath, CameraCallback* callback);
    // Starts streaming: from now on every picture reaches the callback. 0 (also
    // when already running), or -1 when closed or the device refuses.
    int Run();
    // Stops streaming. When it returns, the capture thread has ended and no
    // further picture is delivered. 0, or -1 when closed.
    int Stop();
    // Stops streaming if needed and releases the device. Nothing when closed.
    void Close();
    bool IsOpen() const { return m_cell != nullptr; }

    // Asks the device for `fps` pictures a second. -1 when closed or fps <= 0,
    // else 0, also when the device keeps its rate.
    int SetFrameRate(int fps);
    // Writes the device's current rate, rounded, to *fps when the device tells
    // one. -1 when closed, else 0.
    int GetFrameRate(int* fps);
    // Each value is a percentage of the control's range; 0 or less leaves that
    // control alone, as does a device without it. -1 when closed, else 0.
    int SetVideoQuality(int brightness, int contrast, int saturation);
    // A control is read only when the value pointed to is above 0 on entry; it
    // is then replaced by the current value as a percentage of the control's
    // range. Values of missing or unreadable controls stay as they were.
    // -1 when closed, else 0.
    int GetVideoQuality(int* brightness, int* contrast, int* saturation);

    // Frame duration in 100 ns units for a rate: (1000.0 / fps) x 10000.0,
    // truncated. 0 for fps <= 0.
    static int64_t FrameDurationOf(int fps);
    // Rate for a frame duration in 100 ns units, rounded; 0 for a duration <= 0.
    static int FrameRateOf(int64_t frameDuration);
    // The control value `percent` % into [min, max], clamped to the range and
    // rounded to a multiple of `step` from min (step <= 0 counts as 1).
    static int64_t ControlValueOf(int percent, int64_t min, int64_t max, int64_t step);
    // Where `value` lies in [min, max] as a percentage, truncated; values
    // outside are clamped. -1 for an empty range (max <= min).
    static int PercentOf(int64_t value, int64_t min, int64_t max);

    // The picture description, valid after a successful Open, 0 otherwise.
    int32_t width = 0;
    int32_t height = 0;       // rows are stored top row first
    int32_t fps = 0;          // 10 000 000 / frame duration; 0 when the device tells none
    int32_t bitsPerPixel = 0;
    int32_t stride = 0;       // bytes of one delivered row (picture bytes / height)
    uint32_t compression = 0; // 0 for uncompressed BGR, otherwise a four-character code

private:
    // How a device buffer becomes the delivered picture.
    enum class Layout {
        AsIs,          // handed on unchanged
        Packed,        // `height` rows of m_rowBytes, m_pitch bytes apart
        PlanarYVU420,  // Y rows of width, m_pitch apart; V then U rows of width/2, m_pitch/2 apart
        Jpeg,          // decoded to YUY2
    };

    // Clears the picture description and the delivery state.
    void ResetPicture();
    // Prepares delivery for the description in the fields. -1 after an error
    // line when the layout cannot be delivered safely.
    int PrepareLayout(Layout layout, uint32_t pitch);
    // Turns one device buffer of `bytes` bytes into a picture and hands it to
    // the callback; short or undecodable buffers are dropped.
    void Deliver(const uint8_t* data, size_t bytes, double sampleTime, int64_t captureUs);
    // The capture thread: waits for pictures and delivers them until stopped,
    // until the device is gone or fails.
    void CaptureLoop();
    // Tells the callback that capture ended by itself.
    void ReportGone();

    struct Cell; // the open device, its buffers and the capture thread
    struct CellFree {
        void operator()(Cell* cell) const;
    };
    std::unique_ptr<Cell, CellFree> m_cell;
    std::atomic<CameraCallback*> m_callback{nullptr};

    Layout m_layout = Layout::AsIs;
    uint32_t m_pitch = 0;     // device bytes per row (Y rows for planar pictures)
    uint32_t m_rowBytes = 0;  // delivered bytes per row
    size_t m_pictureBytes = 0; // delivered bytes per picture (0 for AsIs)
    std::vector<uint8_t> m_picture;
    std::unique_ptr<MjpegDecoder> m_decoder;
};
