#include "CameraInput.h"

#include <climits>

#include "CameraCapture.h"
#include "CameraListener.h"
#include "MMPacket.h"
#include "OS_Log.h"
#include "PreviewTask.h"

CameraInput::CameraInput() = default;

CameraInput::~CameraInput()
{
    Close();
}

int CameraInput::Open(const std::string& devicePath)
{
    Close();
    m_picture = PictureFormat{};
    auto capture = std::make_unique<CameraCapture>();
    if (capture->Open(devicePath, this) < 0) {
        LogError(&g_log, "CameraPanel: cannot open the camera %s \n", devicePath.c_str());
        return -1;
    }
    m_camera = std::move(capture);
    m_path = devicePath;
    m_generation.fetch_add(1);
    m_picture.width = m_camera->width;
    m_picture.height = m_camera->height;
    m_picture.bitsPerPixel = m_camera->bitsPerPixel;
    m_picture.compression = m_camera->compression;
    LogDebug(&g_log, "camera picture : %dx%d, bpp=%d \n", m_picture.width, m_picture.height,
             m_picture.bitsPerPixel);
    return 0;
}

int CameraInput::Run()
{
    if (!m_camera)
        return -1;
    if (m_camera->Run() < 0) {
        LogError(&g_log, "CameraPanel: the camera %s does not stream \n", m_path.c_str());
        Close();
        m_picture = PictureFormat{};
        return -1;
    }
    return 0;
}

void CameraInput::Close()
{
    if (m_camera) {
        m_camera->Stop();
        m_camera->Close();
        m_camera.reset();
    }
    m_path.clear();
}

bool CameraInput::IsOpen() const
{
    return m_camera != nullptr;
}

int CameraInput::GetFrameRate(int* fps)
{
    return m_camera ? m_camera->GetFrameRate(fps) : -1;
}

int CameraInput::SetFrameRate(int fps)
{
    return m_camera ? m_camera->SetFrameRate(fps) : -1;
}

int CameraInput::GetVideoQuality(int* brightness, int* contrast, int* saturation)
{
    return m_camera ? m_camera->GetVideoQuality(brightness, contrast, saturation) : -1;
}

int CameraInput::SetVideoQuality(int brightness, int contrast, int saturation)
{
    return m_camera ? m_camera->SetVideoQuality(brightness, contrast, saturation) : -1;
}

int CameraInput::OnSampleBuffer(double sampleTime, int64_t captureUs, unsigned char* buffer, long length)
{
    if (!buffer || length <= 0 || length > INT32_MAX)
        return 0;
    if (PreviewTask* preview = m_preview.load(std::memory_order_acquire)) {
        MMPacket copy;
        if (copy.CopyFrom(buffer, static_cast<int32_t>(length), 0) == 0)
            preview->PushFrame(copy);
    }
    if (CameraListener* receiver = m_receiver.load(std::memory_order_acquire))
        receiver->OnCameraFrame(sampleTime, captureUs, buffer, length);
    return 0;
}

void CameraInput::OnCameraGone()
{
    if (CameraInputListener* listener = m_listener.load(std::memory_order_acquire))
        listener->OnCameraLost(m_generation.load());
}
