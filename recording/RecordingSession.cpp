#include "RecordingSession.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "AvPacker.h"
#include "MMPacket.h"
#include "MediaFormat.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "RecordingListener.h"
#include "RecordingName.h"

RecordingSession::RecordingSession()
{
    m_pushLock.Create();
}

RecordingSession::~RecordingSession()
{
    Stop();
}

MemPool* RecordingSession::PicturePool()
{
    return &g_memPool;
}

int RecordingSession::Start(const RecordingSetup& setup, std::string& reason)
{
    if (m_recording) {
        reason = "a recording is already running";
        return -1;
    }
    const int64_t pictureBytes = setup.source.Bytes();
    if (setup.fps < 1 || pictureBytes <= 0 || pictureBytes > INT32_MAX || setup.outputWidth <= 0
        || setup.outputHeight <= 0) {
        reason = "the recording's pictures cannot be set up";
        LogError(&g_log, "recording: bad setup %dx%d at %d bits to %dx%d, %d fps\n", setup.source.width,
                 setup.source.height, setup.source.bitsPerPixel, setup.outputWidth, setup.outputHeight, setup.fps);
        return -1;
    }
    // The pool holds whole pictures of this source, whatever the screen's size.
    if (setup.pooledPictures && g_memPool.Init(uint32_t(pictureBytes), kPoolBlocks) < 0) {
        reason = "not enough memory for the pictures";
        LogError(&g_log, "recording: no memory for %d pictures of %lld bytes\n", kPoolBlocks,
                 static_cast<long long>(pictureBytes));
        return -1;
    }

    // Never over another file: a name that is taken, by an earlier recording
    // of the same second or by anything else, gets the next number.
    const std::string first = MakeRecordingFileName(setup.folder, setup.tag.c_str());
    auto packer = std::make_unique<AvPacker>();
    packer->SetListener(this);
    int opened = -1;
    for (int number = 1; number <= kMaxNumber && opened < 0; ++number) {
        m_fileName = NumberedRecordingName(first, number);
        opened = packer->Open(m_fileName.c_str(), setup.source.width, setup.source.height, setup.source.bitsPerPixel,
                              setup.source.compression, setup.outputWidth, setup.outputHeight, setup.fps,
                              setup.keepShape);
        if (opened < 0 && !packer->NameTaken())
            break;
    }
    if (opened < 0) {
        reason = packer->NameTaken() ? "every name of this second is taken" : "the file cannot be created";
        packer.reset();
        LogError(&g_log, "recording: cannot write %s: %s\n", m_fileName.c_str(), reason.c_str());
        return -1;
    }

    m_failReported = false;
    m_picturesWritten = 0;
    m_picturesDropped = 0;
    m_pictureBytes = pictureBytes;
    m_picturePeriodUs = 1000000 / setup.fps;
    {
        OS_MutexLock guard(m_pushLock);
        m_packer = std::move(packer);
        m_clock.Start(0);
        m_startUs = OS_MonotonicUs() - m_clock.ElapsedUs();
        m_recording = true;
    }
    LogInfo(&g_log, "recording: %s, pictures %dx%d at %d bits (0x%08x) to %dx%d, %d a second\n", m_fileName.c_str(),
            setup.source.width, setup.source.height, setup.source.bitsPerPixel, setup.source.compression,
            setup.outputWidth, setup.outputHeight, setup.fps);
    return 0;
}

void RecordingSession::Stop()
{
    std::unique_ptr<AvPacker> packer;
    {
        OS_MutexLock guard(m_pushLock);
        m_recording = false;
        packer = std::move(m_packer);
    }
    if (!packer)
        return;
    packer->Stop();
    m_picturesWritten = packer->PicturesWritten();
    m_picturesDropped = packer->PicturesDropped();
    LogInfo(&g_log, "recording: %s: %d pictures written, %d dropped while two waited for the encoder\n",
            m_fileName.c_str(), m_picturesWritten, m_picturesDropped);
}

void RecordingSession::Abandon()
{
    const bool recording = m_recording;
    Stop();
    if (!recording)
        return;
    std::error_code ec;
    std::filesystem::remove(m_fileName, ec);
    if (ec)
        LogError(&g_log, "recording: cannot remove %s: %s\n", m_fileName.c_str(), ec.message().c_str());
}

void RecordingSession::PushPicture(MMPacket& picture, int64_t captureUs)
{
    if (!m_recording || picture.IsEmpty() || picture.size < m_pictureBytes) {
        if (!picture.IsEmpty() && m_recording)
            LogDebug(&g_log, "drop a short picture: %d of %lld bytes\n", picture.size,
                     static_cast<long long>(m_pictureBytes.load()));
        picture.Release();
        return;
    }
    const int64_t sinceStart = captureUs - m_startUs;
    if (sinceStart < 0) {
        LogDebug(&g_log, "drop a picture captured %.1f ms before the recording\n", double(-sinceStart) / 1000.0);
        picture.Release();
        return;
    }
    const int64_t period = m_picturePeriodUs;
    picture.pts = (sinceStart + period / 2) / period;
    picture.type = MMPacket::kPicture;
    LogDebug(&g_log, "capture a video frame, size = %d , pts=%d\n", picture.size, static_cast<int>(picture.pts));
    OS_MutexLock guard(m_pushLock);
    if (m_packer && m_recording)
        m_packer->Push(&picture);
    else
        picture.Release();
}

int RecordingSession::OnAudioSamples(const void* samples, int frames, int64_t captureUs)
{
    if (!m_recording || !samples || frames <= 0)
        return 0;
    const int64_t sinceStart = captureUs - m_startUs;
    if (sinceStart < 0) {
        LogDebug(&g_log, "drop a sound block captured %.1f ms before the recording\n", double(-sinceStart) / 1000.0);
        return 0;
    }
    const int64_t pts = std::llround(double(sinceStart) * MediaFormat::kAudioRate / 1e6);
    MMPacket record;
    if (record.CopyFrom(static_cast<const uint8_t*>(samples), frames * MediaFormat::kAudioFrameBytes, pts) < 0)
        return 0;
    record.type = MMPacket::kSound;
    OS_MutexLock guard(m_pushLock);
    if (m_packer && m_recording)
        m_packer->Push(&record);
    else
        record.Release();
    return 0;
}

int RecordingSession::OnCameraFrame(double, int64_t captureUs, unsigned char* buffer, long length)
{
    if (!m_recording || !buffer || length <= 0)
        return 0;
    // A picture shorter than the camera's own size is damaged: the converter
    // would read past its end.
    if (length < m_pictureBytes) {
        LogDebug(&g_log, "drop a short camera picture: %ld of %lld bytes\n", length,
                 static_cast<long long>(m_pictureBytes.load()));
        return 0;
    }
    MMPacket picture;
    if (picture.CopyFrom(buffer, static_cast<int32_t>(m_pictureBytes), 0) < 0)
        return 0;
    PushPicture(picture, captureUs);
    return 0;
}

void RecordingSession::Fail(RecordingFault fault, const std::string& reason)
{
    std::string file;
    {
        OS_MutexLock guard(m_pushLock);
        if (!m_recording || m_failReported.exchange(true))
            return;
        file = m_fileName;
    }
    LogError(&g_log, "recording: %s cannot go on: %s\n", file.c_str(), reason.c_str());
    if (m_listener)
        m_listener->OnRecordingFailed(fault, file, reason);
}

void RecordingSession::OnPackerFailed(const std::string&, const std::string& reason)
{
    Fail(RecordingFault::kFile, reason);
}

void RecordingSession::OnPackerLostFile(const std::string&, const std::string& reason)
{
    Fail(RecordingFault::kFileLost, reason);
}
