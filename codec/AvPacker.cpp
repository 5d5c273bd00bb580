#include "AvPacker.h"

extern "C" {
#include <libavutil/error.h>
}

#include "AudioConverter.h"
#include "AvPackerListener.h"
#include "AvWriter.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "VideoScaler.h"

AvPacker::~AvPacker()
{
    Stop();
}

int AvPacker::Open(const char* file_name, int src_width, int src_height, int src_bits_per_pixel,
                   uint32_t src_compression, int dst_width, int dst_height, int fps)
{
    Stop();
    m_lock.Create();
    m_srcWidth = src_width;
    m_srcHeight = src_height;
    m_dstWidth = dst_width;
    m_dstHeight = dst_height;
    m_fps = fps;
    m_picturesDropped = 0;
    m_picturesWritten = 0;
    m_failed = false;
    m_fileName = file_name ? file_name : "";

    // The conversions first: a format that cannot be converted leaves no file behind.
    int ret = 0;
    m_scaler = new VideoScaler;
    if (m_scaler->Init(src_width, src_height, src_compression, src_bits_per_pixel, dst_width, dst_height) < 0) {
        LogError(&g_log, "unsupported picture format: %dx%d, %d bits, compression 0x%08x\n", src_width,
                 src_height, src_bits_per_pixel, src_compression);
        ret = -1;
    }
    m_converter = new AudioConverter;
    if (ret == 0 && m_converter->Init() < 0)
        ret = -1;
    m_writer = new AvWriter;
    if (ret == 0 && m_writer->Open(file_name, dst_width, dst_height, fps) < 0)
        ret = -1;
    if (ret < 0) {
        Stop();
        return -1;
    }

    m_stop = false;
    m_lock.Lock();
    m_accepting = true;
    m_lock.Unlock();
    if (Start() < 0) {
        Stop();
        return -1;
    }
    m_running = true;
    return 0;
}

int AvPacker::Push(MMPacket* record)
{
    if (!record)
        return 0;
    m_lock.Lock();
    bool keep = m_accepting;
    if (keep && record->type == 0) {
        keep = m_waitingPictures < kMaxWaitingPictures;
        if (keep)
            ++m_waitingPictures;
        else
            ++m_picturesDropped;
    }
    if (keep)
        m_queue.push_back(*record);
    m_lock.Unlock();
    if (!keep)
        record->Release();
    return 0;
}

void AvPacker::Run()
{
    while (!m_stop) {
        OS_Sleep(kTurnMs);
        MMPacket record;
        bool taken = false;
        m_lock.Lock();
        if (!m_queue.empty()) {
            record = m_queue.front();
            m_queue.pop_front();
            if (record.type == 0)
                --m_waitingPictures;
            taken = true;
        }
        m_lock.Unlock();
        if (taken) {
            if (!m_failed) {
                Handle(record);
                CheckWriter();
            }
            record.Release();
        }
    }
}

void AvPacker::Handle(MMPacket& record)
{
    if (!record.data)
        return;
    if (record.type == 0) {
        AVFrame* picture = m_scaler->Scale(record.data, record.size, static_cast<int32_t>(record.pts));
        if (picture)
            m_writer->WriteVideo(picture);
    } else {
        AVFrame* frame = m_converter->Convert(record.data, record.size, record.pts);
        if (frame)
            m_writer->WriteAudio(frame);
    }
}

void AvPacker::CheckWriter()
{
    const int error = m_writer->WriteError();
    if (error == 0)
        return;
    m_failed = true;
    m_lock.Lock();
    m_accepting = false;
    m_lock.Unlock();
    Discard();
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    LogError(&g_log, "recording into %s stopped: %s\n", m_fileName.c_str(), text);
    if (m_listener)
        m_listener->OnPackerFailed(m_fileName, text);
}

void AvPacker::Stop()
{
    m_stop = true;
    if (m_running) {
        OS_Thread::Join(this);
        m_running = false;
    }
    m_lock.Lock();
    m_accepting = false;
    m_lock.Unlock();
    // The last samples the converter still holds go in before the file ends.
    if (m_writer && m_converter) {
        if (AVFrame* tail = m_converter->Flush())
            m_writer->WriteAudio(tail);
    }
    if (m_writer) {
        m_writer->Close();
        if (m_writer->WriteError() != 0)
            m_failed = true;
        m_picturesWritten = m_writer->VideoPacketsWritten();
        delete m_writer;
        m_writer = nullptr;
    }
    if (m_scaler) {
        m_scaler->Close();
        delete m_scaler;
        m_scaler = nullptr;
    }
    if (m_converter) {
        m_converter->Close();
        delete m_converter;
        m_converter = nullptr;
    }
    Discard();
}

void AvPacker::Discard()
{
    m_lock.Lock();
    std::deque<MMPacket> left;
    left.swap(m_queue);
    m_waitingPictures = 0;
    m_lock.Unlock();
    for (MMPacket& record : left)
        record.Release();
}
