#include "ScreenGrabber.h"

#include <cstring>
#include <new>
#include <string>

#include "GetScreenSize.h"
#include "OS_Log.h"
#include "VIDEODRIVER.h"

ScreenGrabber::~ScreenGrabber()
{
    Close();
}

namespace {
// What a user is told about a mirror that could not be attached.
ScreenSource::Failure FailureOf(VIDEODRIVER::Error error)
{
    switch (error) {
    case VIDEODRIVER::Error::kNoDisplay: return ScreenSource::Failure::kUnavailable;
    case VIDEODRIVER::Error::kNoSharedMemory: return ScreenSource::Failure::kNoSharedMemory;
    case VIDEODRIVER::Error::kColourDepth: return ScreenSource::Failure::kColourDepth;
    case VIDEODRIVER::Error::kSharedMemoryLimit: return ScreenSource::Failure::kSharedMemoryLimit;
    default: return ScreenSource::Failure::kFailed;
    }
}
} // namespace

int ScreenGrabber::Open(int32_t bitsPerPixel)
{
    Close();
    m_failure = Failure::kUnavailable;
    m_failureFigure = 0;
    int32_t x = 0;
    int32_t y = 0;
    if (GetScreenRect(&x, &y, &m_width, &m_height) != 0) {
        LogError(&g_log, "ScreenGrabber: cannot read the screen size\n");
        return -1;
    }
    int64_t bytes = int64_t(m_width) * m_height * bitsPerPixel / 8;
    m_pictureBytes = bytes > 0 && bytes <= INT32_MAX ? int32_t(bytes) : 0;
    m_failure = Failure::kFailed;
    std::unique_ptr<VIDEODRIVER> driver(new (std::nothrow) VIDEODRIVER);
    if (!driver)
        return -1;
    driver->Attach(x, y, m_width, m_height, bitsPerPixel);
    if (!driver->View()) {
        m_failure = FailureOf(driver->LastError());
        if (m_failure == Failure::kColourDepth)
            m_failureFigure = uint64_t(driver->ScreenDepth());
        else if (m_failure == Failure::kSharedMemoryLimit)
            m_failureFigure = uint64_t(m_width) * uint64_t(m_height) * 4 + VIDEODRIVER::kHeaderSize;
        return -1;
    }
    if (m_pictureBytes == 0 || uint64_t(m_pictureBytes) > uint64_t(m_width) * uint64_t(m_height) * 4)
        return -1;
    m_driver = std::move(driver);
    m_left = x;
    m_top = y;
    // The first copy into a fresh segment touches every page of it, on the
    // server's side and ours: on a large screen that takes most of a second,
    // which would otherwise fall on the first pictures of a recording.
    if (m_driver->Refresh(0, m_height) != 0)
        LogWarning(&g_log, "ScreenGrabber: the first copy of the screen failed\n");
    m_failure = Failure::kNone;
    return 0;
}

bool ScreenGrabber::IsCurrent() const
{
    int32_t x = 0, y = 0, width = 0, height = 0;
    GetScreenRect(&x, &y, &width, &height);
    return m_driver && x == m_left && y == m_top && width == m_width && height == m_height;
}

std::string ScreenGrabber::LostReason() const
{
    int32_t x = 0, y = 0, width = 0, height = 0;
    if (GetScreenRect(&x, &y, &width, &height) == 0
        && (width != m_width || height != m_height || x != m_left || y != m_top))
        return "the screen changed from " + std::to_string(m_width) + "x" + std::to_string(m_height) + " to "
               + std::to_string(width) + "x" + std::to_string(height);
    return "the screen can no longer be read";
}

void ScreenGrabber::Close()
{
    if (m_driver) {
        m_driver->Detach();
        m_driver.reset();
    }
}

int ScreenGrabber::CopyScreen(uint8_t* destination)
{
    if (!m_driver || m_driver->Refresh(0, m_height) != 0)
        return -1;
    memcpy(destination, m_driver->Pixels(), size_t(m_pictureBytes));
    return m_pictureBytes;
}

int ScreenGrabber::CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!m_driver || x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > m_width ||
        int64_t(y) + h > m_height)
        return -1;
    if (m_driver->Refresh(y, h) != 0)
        return -1;
    const size_t srcPitch = size_t(m_width) * 4;
    const size_t rowBytes = size_t(w) * 4;
    const uint8_t* src = m_driver->Pixels() + (size_t(y) * size_t(m_width) + size_t(x)) * 4;
    for (int32_t row = 0; row < h; row++) {
        memcpy(destination, src, rowBytes);
        destination += rowBytes;
        src += srcPitch;
    }
    return 0;
}
