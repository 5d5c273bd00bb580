#include "ScreenInput.h"

#include "MMPacket.h"
#include "MediaFormat.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "RecordingSession.h"
#include "ScreenCapTask.h"

ScreenInput::ScreenInput(ScreenBackend backend) : m_backend(backend) {}

ScreenInput::~ScreenInput()
{
    Close();
}

int ScreenInput::Prepare()
{
    if (m_source && m_source->IsOpen() && m_source->IsCurrent())
        return 0;
    Stop();
    if (!m_source)
        m_source = MakeScreenSource(m_backend);
    m_source->SetRestoreToken(m_token);
    const int rc = m_source->Open(MediaFormat::kScreenBitsPerPixel);
    m_token = m_source->RestoreToken();
    return rc < 0 ? -1 : 0;
}

void ScreenInput::Close()
{
    Stop();
    if (m_source)
        m_source->Close();
}

bool ScreenInput::IsOpen() const
{
    return m_source && m_source->IsOpen();
}

int32_t ScreenInput::Width() const
{
    return IsOpen() ? m_source->Width() : 0;
}

int32_t ScreenInput::Height() const
{
    return IsOpen() ? m_source->Height() : 0;
}

ScreenSource::Failure ScreenInput::LastFailure() const
{
    return m_source ? m_source->LastFailure() : ScreenSource::Failure::kNone;
}

uint64_t ScreenInput::LastFailureFigure() const
{
    return m_source ? m_source->LastFailureFigure() : 0;
}

std::string ScreenInput::RestoreToken() const
{
    return m_token;
}

int ScreenInput::CopyScreen(uint8_t* destination)
{
    if (!IsOpen() || m_task)
        return -1;
    return m_source->CopyScreen(destination) < 0 ? -1 : 0;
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
    if (!IsOpen() || !session)
        return -1;
    const PictureFormat picture = PictureOf(area);
    // Both are in place before the timer's thread starts, and it is joined
    // before they go: the thread reads them without a lock.
    m_task = std::make_unique<ScreenCapTask>(m_source.get());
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
