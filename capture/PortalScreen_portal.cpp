#include "PortalScreen.h"

#include "OS_Log.h"
#include "OS_Time.h"

namespace {
const char* kTag = "Portal screen";

// How often Open looks for the first picture.
constexpr unsigned kPicturePollMs = 5;

ScreenSource::Failure FailureOf(ScreenCastPortal::Failure failure)
{
    switch (failure) {
    case ScreenCastPortal::Failure::Missing: return ScreenSource::Failure::kUnavailable;
    case ScreenCastPortal::Failure::Refused: return ScreenSource::Failure::kRefused;
    default: return ScreenSource::Failure::kFailed;
    }
}
} // namespace

PortalScreen::PortalScreen(const std::string& busAddress) : m_portal(busAddress) {}

PortalScreen::~PortalScreen()
{
    CloseSharing();
}

int PortalScreen::Open(int32_t bitsPerPixel)
{
    if (m_opening) {
        LogError(&g_log, "%s: the portal is being asked already\n", kTag);
        return -1;
    }
    if (bitsPerPixel != 32) {
        LogError(&g_log, "%s: only 32-bit pictures, not %d\n", kTag, bitsPerPixel);
        m_failure = Failure::kFailed;
        return -1;
    }
    if (IsCurrent())
        return 0;
    if (m_stream.IsOpen())
        LogInfo(&g_log, "%s: %s; asking the portal again\n", kTag, LostReason().c_str());
    CloseSharing();

    m_opening = true;
    m_closeWanted = false;
    ScreenCastStream cast;
    std::string reason;
    const int rc = m_portal.Open(m_token, kAskTimeoutMs, &cast, &reason);
    m_opening = false;
    if (rc < 0) {
        m_failure = FailureOf(m_portal.LastFailure());
        return -1;
    }
    if (!cast.restoreToken.empty())
        m_token = cast.restoreToken;
    if (m_closeWanted) {
        LogInfo(&g_log, "%s: closed while the portal was asked; the sharing ends\n", kTag);
        CloseSharing();
        m_failure = Failure::kFailed;
        return -1;
    }
    if (m_stream.Open(cast.pipeWireFd, cast.node, this) < 0) {
        CloseSharing();
        m_failure = Failure::kFailed;
        return -1;
    }
    // The stream holds a connection of its own.
    const bool pointerShown = cast.pointerEmbedded;
    cast.Reset();

    // A desktop sends the screen as it is when the stream starts; until then
    // there is nothing to copy.
    const int64_t deadline = OS_MonotonicUs() + int64_t(kFirstPictureTimeoutMs) * 1000;
    while (m_stream.PicturesReceived() == 0 && !m_stream.Ended() && OS_MonotonicUs() < deadline)
        OS_Sleep(kPicturePollMs);
    if (m_stream.PicturesReceived() == 0) {
        LogError(&g_log, "%s: no picture came from the shared screen within %d ms\n", kTag,
                 kFirstPictureTimeoutMs);
        CloseSharing();
        m_failure = Failure::kFailed;
        return -1;
    }
    m_width = m_stream.Width();
    m_height = m_stream.Height();
    m_pictureBytes = m_width * m_height * 4;
    m_pointerShown = pointerShown;
    m_failure = Failure::kNone;
    LogInfo(&g_log, "%s: %dx%d pictures, %s\n", kTag, m_width, m_height,
            pointerShown ? "the pointer drawn by the compositor"
                         : "without the pointer (the portal does not draw it, and the program cannot)");
    return 0;
}

void PortalScreen::Close()
{
    // The portal's dialog may be up, with Open waiting for it further down
    // the stack: Open ends what it brings.
    if (m_opening) {
        m_closeWanted = true;
        return;
    }
    CloseSharing();
}

void PortalScreen::CloseSharing()
{
    m_stream.Close();
    m_portal.Close();
    m_width = 0;
    m_height = 0;
    m_pictureBytes = 0;
    m_pointerShown = false;
    std::lock_guard<std::mutex> guard(m_endLock);
    m_endReason.clear();
}

bool PortalScreen::IsOpen() const
{
    return m_stream.IsOpen();
}

bool PortalScreen::IsCurrent() const
{
    return m_stream.IsOpen() && !m_stream.Ended() && m_stream.Width() == m_width && m_stream.Height() == m_height;
}

int PortalScreen::CopyScreen(uint8_t* destination)
{
    if (!m_stream.IsOpen() || m_stream.Ended() || m_pictureBytes == 0)
        return -1;
    return m_stream.CopyPicture(destination, m_width, m_height) == 0 ? m_pictureBytes : -1;
}

int PortalScreen::CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!m_stream.IsOpen() || m_stream.Ended())
        return -1;
    return m_stream.CopyRect(destination, x, y, w, h);
}

std::string PortalScreen::LostReason() const
{
    if (m_stream.Ended()) {
        std::lock_guard<std::mutex> guard(m_endLock);
        return "the desktop stopped sharing the screen (" + m_endReason + ")";
    }
    const int32_t width = m_stream.Width();
    const int32_t height = m_stream.Height();
    if (m_stream.IsOpen() && (width != m_width || height != m_height))
        return "the shared screen changed from " + std::to_string(m_width) + "x" + std::to_string(m_height) +
               " to " + std::to_string(width) + "x" + std::to_string(height);
    return "the shared screen can no longer be read";
}

ScreenSource::Failure PortalScreen::LastFailure() const
{
    if (m_stream.IsOpen() && m_stream.Ended())
        return Failure::kEnded;
    return m_failure;
}

void PortalScreen::OnStreamEnded(const char* reason)
{
    std::lock_guard<std::mutex> guard(m_endLock);
    m_endReason = reason ? reason : "";
}
