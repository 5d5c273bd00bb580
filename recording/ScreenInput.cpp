#include "ScreenInput.h"

#include "GetScreenSize.h"
#include "MMPacket.h"
#include "MediaFormat.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "RecordingSession.h"
#include "ScreenCapTask.h"
#include "ScreenGrabber.h"

ScreenInput::ScreenInput() = default;

ScreenInput::~ScreenInput()
{
    Close();
}

int ScreenInput::Prepare()
{
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    GetScreenRect(&x, &y, &width, &height);
    if (m_grabber && x == m_left && y == m_top && width == m_grabber->Width() && height == m_grabber->Height())
        return 0;

    Close();
    auto grabber = std::make_unique<ScreenGrabber>();
    if (grabber->Open(MediaFormat::kScreenBitsPerPixel) < 0)
        return -1;
    m_grabber = std::move(grabber);
    m_left = x;
    m_top = y;
    return 0;
}

void ScreenInput::Close()
{
    Stop();
    if (m_grabber) {
        m_grabber->Close();
        m_grabber.reset();
    }
}

bool ScreenInput::IsOpen() const
{
    return m_grabber != nullptr;
}

int32_t ScreenInput::Width() const
{
    return m_grabber ? m_grabber->Width() : 0;
}

int32_t ScreenInput::Height() const
{
    return m_grabber ? m_grabber->Height() : 0;
}

PictureFormat ScreenInput::PictureOf(const ScreenArea& area) const
{
    PictureFormat format;
    format.width = area.wholeScreen ? Width() : area.width;
    format.height = area.wholeScreen ? Height() : area.height;
    format.bitsPerPixel = MediaFormat::kScreenBitsPerPixel;
    format.compression = MediaFormat::kUncompressed;
    return format;
}

bool ScreenInput::Contains(const ScreenArea& area) const
{
    if (area.wholeScreen)
        return IsOpen();
    return area.width > 0 && area.height > 0 && area.x >= 0 && area.y >= 0
           && int64_t(area.x) + area.width <= Width() && int64_t(area.y) + area.height <= Height();
}

int ScreenInput::Start(RecordingSession* session, const ScreenArea& area, int fps)
{
    Stop();
    if (!m_grabber || !session)
        return -1;
    const PictureFormat picture = PictureOf(area);
    // Both are in place before the timer's thread starts, and it is joined
    // before they go: the thread reads them without a lock.
    m_task = std::make_unique<ScreenCapTask>(m_grabber.get());
    m_task->SetListener(this);
    MemPool* pool = session->PicturePool();
    m_task->SetPool(pool, pool->BlockSize());
    m_session = session;
    if (m_task->Setup(area.wholeScreen, area.x, area.y, picture.width, picture.height, picture.bitsPerPixel, fps)
        < 0) {
        Stop();
        return -1;
    }
    return 0;
}

void ScreenInput::Stop()
{
    if (m_task) {
        m_task->Stop();
        m_task.reset();
    }
    m_session = nullptr;
}

int ScreenInput::OnScreenFrame(MMPacket* frame)
{
    RecordingSession* session = m_session;
    if (!session || !m_task) {
        frame->Release();
        return 0;
    }
    // The picture is stamped with the moment its tick stands for: timed by
    // its arrival instead, a picture that was slow to come would round into
    // the next one's place and push that one out of the file.
    const int64_t captureUs = m_task->StartedAtUs() + (frame->pts - ScreenCapTask::kClockBaseMs) * 1000;
    MMPacket picture = *frame;
    session->PushPicture(picture, captureUs);
    return 0;
}

void ScreenInput::OnCaptureFailed(const char* reason)
{
    if (RecordingSession* session = m_session)
        session->Fail(RecordingFault::kSource, reason);
}
