// The portable half of CameraCapture: the picture description, the arithmetic
// of rates and control ranges, and the shaping of each device buffer into the
// picture handed to the callback.
#include "CameraCapture.h"

#include <cstring>

#include "CameraCallback.h"
#include "MjpegDecoder.h"
#include "OS_Log.h"

// Holds the camera's picture description, converts rates and control values, and turns device
// buffers into delivered pictures. PrepareLayout, called while a camera is being opened, fixes the
// row and picture sizes and allocates the output picture or decoder. Deliver then relies on those
// values for each buffer without checking them again, so they must not change while the capture
// thread runs. Buffers whose rows are already packed go to the callback without a copy; the others
// are rebuilt in m_picture first.
CameraCapture::CameraCapture() = default;

CameraCapture::~CameraCapture()
{
    Close();
}

int64_t CameraCapture::FrameDurationOf(int fps)
{
    // Rejected first, as the division below needs a rate above 0.
    if (fps <= 0)
        return 0;
    // 30 pictures a second give 333333.33, cut to 333333 units; a rate above 10 000 000 gives 0,
    // which SetFrameRate checks for.
    return static_cast<int64_t>(static_cast<int32_t>((1000.0 / fps) * 10000.0));
}

int CameraCapture::FrameRateOf(int64_t frameDuration)
{
    if (frameDuration <= 0)
        return 0;
    const double ms = static_cast<double>(frameDuration) / 10000.0;
    // Adding 0.5 rounds to the nearest rate: a duration of 333667 is 29.97 pictures a second and
    // gives 30.
    return static_cast<int>(1000.0 / ms + 0.5);
}

int64_t CameraCapture::ControlValueOf(int percent, int64_t min, int64_t max, int64_t step)
{
    if (max <= min)
        return min;
    if (step <= 0)
        step = 1;
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    // Multiplying before dividing keeps the precision: 50 % of 0..255 is 12750 / 100 = 127.
    const int64_t offset = (max - min) * percent / 100;
    int64_t steps = (offset + step / 2) / step;
    // Rounding up can pass the end when the range is no multiple of the step. For 0..255 in steps
    // of 10, 100 % gives 26 steps or 260, so it falls back to 25 steps and returns 250.
    if (steps * step > max - min)
        steps = (max - min) / step;
    return min + steps * step;
}

int CameraCapture::PercentOf(int64_t value, int64_t min, int64_t max)
{
    if (max <= min)
        return -1;
    if (value < min)
        value = min;
    if (value > max)
        value = max;
    // Truncation means a round trip can lose a point: 50 % of 0..255 is written as 127, which
    // reads back as 12700 / 255 = 49.
    return static_cast<int>((value - min) * 100 / (max - min));
}

void CameraCapture::ResetPicture()
{
    width = 0;
    height = 0;
    fps = 0;
    bitsPerPixel = 0;
    stride = 0;
    compression = 0;
    m_layout = Layout::AsIs;
    m_pitch = 0;
    m_rowBytes = 0;
    m_pictureBytes = 0;
    // clear() alone keeps the memory of the last picture; shrink_to_fit() asks for it to be given
    // back.
    m_picture.clear();
    m_picture.shrink_to_fit();
    m_decoder.reset();
}

int CameraCapture::PrepareLayout(Layout layout, uint32_t pitch)
{
    m_layout = layout;
    m_pitch = pitch;
    // Unchanged buffers need no size checks or output picture. m_pictureBytes stays 0, and Deliver
    // passes on the byte count of each buffer instead.
    if (layout == Layout::AsIs) {
        stride = static_cast<int32_t>(pitch);
        return 0;
    }
    // The upper limit keeps the 32-bit row arithmetic below from overflowing and the largest
    // picture, at 4 bytes a pixel, at 1 GiB, which fits a 32-bit long. The lower one keeps the
    // division by h valid.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        LogError(&g_log, "Camera: unusable picture size %dx%d \n", width, height);
        return -1;
    }
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    switch (layout) {
    case Layout::Packed:
        m_rowBytes = w * static_cast<uint32_t>(bitsPerPixel) / 8;
        if (pitch < m_rowBytes) {
            LogError(&g_log, "Camera: rows of %u bytes are too short for %d pixels \n", pitch, width);
            return -1;
        }
        // YUY2 stores two pixels in one four-byte group, so an odd width would cut the last group
        // in half.
        if (compression == kFourccYUY2 && w % 2 != 0) {
            LogError(&g_log, "Camera: YUY2 pictures of odd width %d are not supported \n", width);
            return -1;
        }
        m_pictureBytes = size_t(m_rowBytes) * h;
        break;
    case Layout::PlanarYVU420:
        if (w % 2 != 0 || h % 2 != 0) {
            LogError(&g_log, "Camera: YV12 pictures of odd size %dx%d are not supported \n", width, height);
            return -1;
        }
        // The chroma rows lie m_pitch / 2 apart, which is exact only for an even pitch.
        if (pitch < w || pitch % 2 != 0) {
            LogError(&g_log, "Camera: rows of %u bytes do not suit %d pixels \n", pitch, width);
            return -1;
        }
        m_rowBytes = w;
        // Y takes w * h bytes and V and U a quarter of that each: 640x480 gives 460800 bytes, and
        // so a stride of 960.
        m_pictureBytes = size_t(w) * h * 3 / 2;
        break;
    case Layout::Jpeg:
        m_rowBytes = w * 2;
        m_pictureBytes = size_t(m_rowBytes) * h;
        m_decoder = std::make_unique<MjpegDecoder>();
        if (m_decoder->Init(width, height) < 0) {
            LogError(&g_log, "Camera: cannot decode %dx%d JPEG pictures \n", width, height);
            return -1;
        }
        break;
    case Layout::AsIs:
        break;
    }
    stride = static_cast<int32_t>(m_pictureBytes / h);
    // Allocated once here, so that Deliver can fill it for each picture without allocating.
    m_picture.assign(m_pictureBytes, 0);
    return 0;
}

void CameraCapture::ReportGone()
{
    // The acquire load pairs with the release store in Open. CaptureLoop returns right after this
    // call, which makes OnCameraGone the thread's last call.
    CameraCallback* callback = m_callback.load(std::memory_order_acquire);
    if (callback)
        callback->OnCameraGone();
}

void CameraCapture::Deliver(const uint8_t* data, size_t bytes, double sampleTime, int64_t captureUs)
{
    CameraCallback* callback = m_callback.load(std::memory_order_acquire);
    if (!callback)
        return;
    const size_t h = static_cast<size_t>(height);
    switch (m_layout) {
    case Layout::AsIs:
        if (bytes > 0)
            callback->OnSampleBuffer(sampleTime, captureUs, const_cast<unsigned char*>(data), static_cast<long>(bytes));
        return;
    case Layout::Packed: {
        // The last row needs only its pixels, not its padding.
        if (bytes < size_t(m_pitch) * (h - 1) + m_rowBytes) {
            LogDebug(&g_log, "Camera: dropped a short picture of %zu bytes \n", bytes);
            return;
        }
        // Without padding the device buffer is already the finished picture. Its length is
        // m_pictureBytes, not `bytes`, so trailing bytes are left out.
        if (m_pitch == m_rowBytes) {
            callback->OnSampleBuffer(sampleTime, captureUs, const_cast<unsigned char*>(data), static_cast<long>(m_pictureBytes));
            return;
        }
        for (size_t row = 0; row < h; row++)
            memcpy(m_picture.data() + row * m_rowBytes, data + row * m_pitch, m_rowBytes);
        break;
    }
    case Layout::PlanarYVU420: {
        const size_t chromaPitch = m_pitch / 2, chromaRow = m_rowBytes / 2, chromaRows = h / 2;
        const size_t chromaPlane = chromaPitch * chromaRows;
        // The last U row needs only its pixels. For 636x480 with a pitch of 640 this is 307200 +
        // 76800 + 320 * 239 + 318 = 460798 bytes.
        const size_t needed = size_t(m_pitch) * h + chromaPlane + chromaPitch * (chromaRows - 1) + chromaRow;
        if (bytes < needed) {
            LogDebug(&g_log, "Camera: dropped a short picture of %zu bytes \n", bytes);
            return;
        }
        if (m_pitch == m_rowBytes) {
            callback->OnSampleBuffer(sampleTime, captureUs, const_cast<unsigned char*>(data), static_cast<long>(m_pictureBytes));
            return;
        }
        uint8_t* out = m_picture.data();
        for (size_t row = 0; row < h; row++, out += m_rowBytes)
            memcpy(out, data + row * m_pitch, m_rowBytes);
        const uint8_t* plane = data + size_t(m_pitch) * h;
        // `out` runs on from the Y rows through both chroma planes, keeping the device's order of
        // V before U.
        for (int p = 0; p < 2; p++, plane += chromaPlane) {
            for (size_t row = 0; row < chromaRows; row++, out += chromaRow)
                memcpy(out, plane + row * chromaPitch, chromaRow);
        }
        break;
    }
    case Layout::Jpeg:
        if (m_decoder->Decode(data, bytes, m_picture.data()) < 0) {
            LogDebug(&g_log, "Camera: dropped a JPEG picture that does not decode \n");
            return;
        }
        break;
    }
    // Copied and decoded pictures end here. The next one overwrites m_picture, so a receiver that
    // needs the pixels later must copy them.
    callback->OnSampleBuffer(sampleTime, captureUs, m_picture.data(), static_cast<long>(m_pictureBytes));
}
