/*
 * Runs the consumer side of a recording: Push queues records, and the thread in Run pops them and
 * passes them through Take and Handle to the scaler or the converter, then to the writer.
 * CheckWriter turns the writer's first error into m_failed, a closed queue and a call to the
 * listener. Open builds these objects before it starts the thread, and Stop joins the thread
 * before it drains the queue and destroys them, so they are used here without a lock.
 */
#include "AvPacker.h"

#include <algorithm>

extern "C" {
#include <libavutil/error.h>
}

#include "AudioConverter.h"
#include "AvPackerListener.h"
#include "AvWriter.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "VideoScaler.h"

AvPacker::AvPacker() = default;

AvPacker::~AvPacker()
{
    // Needed in this class: Run uses members that are already destroyed when the base destructor
    // runs.
    Stop();
}

int AvPacker::Open(const char* file_name, int src_width, int src_height, int src_bits_per_pixel,
                   uint32_t src_compression, int dst_width, int dst_height, int fps, bool keepShape)
{
    Stop();
    m_picturesDropped = 0;
    m_picturesWritten = 0;
    m_failed = false;
    m_nameTaken = false;
    m_fileName = file_name ? file_name : "";

    // The conversions first: a format that cannot be converted leaves no file behind.
    m_scaler = std::make_unique<VideoScaler>();
    if (m_scaler->Init(src_width, src_height, src_compression, src_bits_per_pixel, dst_width, dst_height,
                       keepShape ? VideoScaler::Fit::kKeepShape : VideoScaler::Fit::kStretch)
        < 0) {
        LogError(&g_log, "unsupported picture format: %dx%d, %d bits, compression 0x%08x\n", src_width,
                 src_height, src_bits_per_pixel, src_compression);
        Stop();
        return -1;
    }
    m_converter = std::make_unique<AudioConverter>();
    m_writer = std::make_unique<AvWriter>();
    if (m_converter->Init() < 0 || m_writer->Open(file_name, dst_width, dst_height, fps) < 0) {
        // Read before Stop, which destroys the writer.
        m_nameTaken = m_writer->NameTaken();
        Stop();
        return -1;
    }

    // The Stop at the top of Open left this true, and Run would return at once.
    m_stop = false;
    m_nextFileCheckUs = OS_MonotonicUs() + kFileCheckUs;
    if (m_queue.Open() < 0 || Start() < 0) {
        LogError(&g_log, "packer: cannot start the packer thread for %s\n", m_fileName.c_str());
        Stop();
        return -1;
    }
    m_running = true;
    return 0;
}

int AvPacker::Push(MMPacket* record)
{
    if (record && m_queue.Push(*record) == PacketQueue::kOverCap)
        ++m_picturesDropped;
    return 0;
}

// The thread sleeps while nothing is queued: a push wakes it, and so does
// the next look at the file, at the latest.
void AvPacker::Run()
{
    while (!m_stop) {
        // After a failure CheckFile no longer moves the deadline; waiting for it would soon mean
        // waking every millisecond.
        const int64_t untilCheckUs = m_failed ? kFileCheckUs : m_nextFileCheckUs - OS_MonotonicUs();
        // Rounded up so that the thread does not wake just before the deadline: 1500 us left give
        // 2 ms. An overdue check gives the minimum of 1 ms.
        const unsigned waitMs = unsigned(std::clamp<int64_t>(untilCheckUs / 1000 + 1, 1, kFileCheckUs / 1000));
        MMPacket record;
        if (m_queue.WaitPop(record, waitMs))
            Take(record);
        CheckFile();
    }
}

void AvPacker::CheckFile()
{
    const int64_t now = OS_MonotonicUs();
    if (m_failed || now < m_nextFileCheckUs)
        return;
    m_nextFileCheckUs = now + kFileCheckUs;
    m_writer->CheckFile();
    CheckWriter();
}

void AvPacker::Take(MMPacket& record)
{
    if (!m_failed) {
        Handle(record);
        CheckWriter();
    }
    record.Release();
}

void AvPacker::Handle(MMPacket& record)
{
    if (!record.data)
        return;
    if (record.type == MMPacket::kPicture) {
        AVFrame* picture = m_scaler->Scale(record.data, record.size, static_cast<int32_t>(record.pts));
        if (picture)
            m_writer->WriteVideo(picture);
    } else if (record.type == MMPacket::kSound) {
        AVFrame* frame = m_converter->Convert(record.data, record.size, record.pts);
        if (frame)
            m_writer->WriteAudio(frame);
    }
}

void AvPacker::CheckWriter()
{
    // The results of WriteVideo and WriteAudio are ignored, so a single refused frame does not end
    // the recording; only an error the writer keeps does.
    const int error = m_writer->WriteError();
    if (error == 0)
        return;
    m_failed = true;
    // Closed before it is cleared, or a push in between could leave a record behind.
    m_queue.Close();
    m_queue.Clear();
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    if (m_writer->FileLost()) {
        LogError(&g_log, "recording into %s stopped, the file was deleted and is lost: %s\n", m_fileName.c_str(),
                 text);
        if (m_listener)
            m_listener->OnPackerLostFile(m_fileName, text);
        return;
    }
    LogError(&g_log, "recording into %s stopped: %s\n", m_fileName.c_str(), text);
    if (m_listener)
        m_listener->OnPackerFailed(m_fileName, text);
}

void AvPacker::Stop()
{
    // Stop first: closing the queue wakes the thread, which must then find it.
    m_stop = true;
    m_queue.Close();
    if (m_running) {
        OS_Thread::Join(this);
        m_running = false;
    }
    // What was pushed before the stop still goes into the file, in order:
    // the last pictures and sound before the stop are part of the recording.
    MMPacket record;
    while (m_queue.Pop(record)) {
        if (m_writer && m_writer->IsOpen())
            Take(record);
        else
            record.Release();
    }
    // The last samples the converter still holds go in before the file ends.
    if (m_writer && m_converter && m_writer->IsOpen() && !m_failed) {
        // Only after the queue is empty, since later chunks would still follow these samples.
        if (AVFrame* tail = m_converter->Flush())
            m_writer->WriteAudio(tail);
    }
    if (m_writer) {
        m_writer->Close();
        // Closing drains the encoders and ends the file, so an error can first appear here; the
        // picture count is final only now too.
        if (m_writer->WriteError() != 0)
            m_failed = true;
        m_picturesWritten = m_writer->VideoPacketsWritten();
        m_writer.reset();
    }
    if (m_scaler) {
        m_scaler->Close();
        m_scaler.reset();
    }
    if (m_converter) {
        m_converter->Close();
        m_converter.reset();
    }
    m_queue.Clear();
}
