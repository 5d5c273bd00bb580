#include "ScreenCapTask.h"

#include <string>

#include "MMPacket.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "ScreenCapListener.h"
#include "ScreenSource.h"

ScreenCapTask::ScreenCapTask(ScreenSource* source) : m_source(source) {}

ScreenCapTask::~ScreenCapTask()
{
    m_timer.Stop();
}

void ScreenCapTask::SetListener(ScreenCapListener* listener)
{
    m_listener = listener;
}

void ScreenCapTask::SetPool(MMUserMalloc* pool, uint32_t blockSize)
{
    m_pool = pool;
    m_poolBlockSize = blockSize;
}

int ScreenCapTask::Setup(bool wholeScreen, int32_t x, int32_t y, int32_t width, int32_t height,
                         int32_t bitsPerPixel, int32_t fps)
{
    m_timer.Stop();
    if (fps < 1 || width <= 0 || height <= 0 || bitsPerPixel <= 0) {
        LogError(&g_log, "ScreenCapTask: bad capture %dx%d at %d bits, %d fps\n", width, height, bitsPerPixel,
                 fps);
        return -1;
    }
    if (!m_pool)
        SetPool(&g_memPool, g_memPool.BlockSize());
    int64_t bytes = int64_t(width) * height * bitsPerPixel / 8;
    if (bytes > int64_t(m_poolBlockSize)) {
        LogError(&g_log, "ScreenCapTask: a picture of %lld bytes does not fit in a pool block of %u bytes\n",
                 (long long)bytes, m_poolBlockSize);
        return -1;
    }
    if (!m_source || !m_source->IsOpen()) {
        LogError(&g_log, "ScreenCapTask: the screen source is not open\n");
        return -1;
    }
    if (wholeScreen ? bytes != m_source->PictureBytes()
                    : (x < 0 || y < 0 || int64_t(x) + width > m_source->Width() ||
                       int64_t(y) + height > m_source->Height() || bitsPerPixel != 32)) {
        LogError(&g_log, "ScreenCapTask: capture %dx%d+%d+%d at %d bits does not match the %dx%d screen\n", width,
                 height, x, y, bitsPerPixel, m_source->Width(), m_source->Height());
        return -1;
    }
    m_wholeScreen = wholeScreen;
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    m_pictureBytes = int32_t(bytes);
    // Pictures the compositor draws the pointer into get none of ours.
    // Without the pointer's shape the pictures are still worth taking.
    const bool drawPointer = m_drawPointerWanted && m_source->NeedsPointerOverlay();
    if (drawPointer && !m_pointer.IsOpen() && m_pointer.Open() != 0)
        LogWarning(&g_log, "ScreenCapTask: the pictures show no mouse pointer\n");
    m_drawPointer = drawPointer && m_pointer.IsOpen();
    m_periodMs = 1000 / fps > 0 ? 1000 / fps : 1;
    m_failedGrabs = 0;
    m_lostReported = false;
    m_clock.Start(kClockBaseMs);
    return m_timer.Start(1, unsigned(m_periodMs), this);
}

void ScreenCapTask::Stop()
{
    m_timer.Stop();
}

int ScreenCapTask::OnTimer(int32_t)
{
    // The timer's deadlines lie on whole periods from the start of the clock
    // (a hair later, as the timer starts after it): the period this tick
    // began in is the one it answers.
    const int64_t sinceStart = m_clock.Elapsed() - kClockBaseMs;
    const int64_t t = kClockBaseMs + (sinceStart > 0 ? sinceStart - sinceStart % m_periodMs : 0);
    uint8_t* buffer = m_pool->Malloc(uint32_t(m_pictureBytes));
    if (!buffer)
        return -1;
    int rc = m_wholeScreen ? m_source->CopyScreen(buffer) : m_source->CopyRect(buffer, m_x, m_y, m_width, m_height);

    if (rc >= 0 && m_drawPointer && m_pointer.Update(&m_overlay) == 0) {
        if (m_wholeScreen)
            m_overlay.Draw(buffer, m_source->Left(), m_source->Top(), m_source->Width(), m_source->Height());
        else
            m_overlay.Draw(buffer, m_source->Left() + m_x, m_source->Top() + m_y, m_width, m_height);
    }

    MMPacket frame;
    frame.allocator = m_pool;
    frame.Assign(buffer, m_pictureBytes, t, true);
    if (rc < 0) {
        frame.Release();
        ReportFailedGrab();
        return -1;
    }
    m_failedGrabs = 0;
    if (m_listener)
        m_listener->OnScreenFrame(&frame);
    else
        frame.Release();
    return 0;
}

void ScreenCapTask::ReportFailedGrab()
{
    // A grab may fail once while the server is busy changing its screen;
    // one that keeps failing means the screen is gone from under us.
    if (++m_failedGrabs < kFailedGrabsLost || m_lostReported)
        return;
    m_lostReported = true;
    const std::string reason = m_source->LostReason();
    LogError(&g_log, "ScreenCapTask: %s, no more pictures are taken\n", reason.c_str());
    if (m_listener)
        m_listener->OnCaptureFailed(reason.c_str());
}
