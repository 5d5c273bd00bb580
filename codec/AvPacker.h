#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "MMPacket.h"
#include "OS_Thread.h"
#include "PacketQueue.h"

class AudioConverter;
class AvPackerListener;
class AvWriter;
class VideoScaler;

// The single consumer of a recording: producers push raw pictures and sound
// chunks from any thread; the packer's thread converts, encodes and writes
// them to the file in arrival order, as soon as they are queued.
class AvPacker : public OS_Thread {
public:
    // Pictures waiting in the queue beyond this are dropped at once.
    static constexpr int kMaxWaitingPictures = 2;
    // How often the thread looks whether the file still has its name.
    static constexpr int64_t kFileCheckUs = 1000000;

    AvPacker();
    // Stops the thread if the owner has not.
    ~AvPacker() override;

    // Told when the file refuses data; set before Open, kept over recordings.
    void SetListener(AvPackerListener* listener) { m_listener = listener; }

    // Creates the file and its streams, sets up the conversions and starts the
    // thread. -1 when the file, an encoder or the picture conversion cannot be
    // set up: no thread runs then, and every record pushed is released at once.
    // An existing file is never replaced: its name is refused (NameTaken).
    // `keepShape`: a picture of another shape than the output keeps its own,
    // centred between black bars, instead of being stretched over it.
    int Open(const char* file_name, int src_width, int src_height, int src_bits_per_pixel,
             uint32_t src_compression, int dst_width, int dst_height, int fps, bool keepShape = false);
    // Takes over the record's buffer. Sound is always queued; a picture is
    // released at once when two are already waiting. Always 0.
    int Push(MMPacket* record);
    // Takes no more records, writes every record pushed before it, then
    // finishes and closes the file and joins the thread.
    void Stop();

    void Run() override;

    // Pictures released by Push because two were waiting, and pictures
    // written to the file, over the last recording.
    int PicturesDropped() const { return m_picturesDropped; }
    int PicturesWritten() const { return m_picturesWritten; }
    // The file refused data during the last recording: from then on every
    // record is released unwritten.
    bool Failed() const { return m_failed; }
    // The last Open failed because a file of that name exists.
    bool NameTaken() const { return m_nameTaken; }

private:
    // Converts and writes one record (unless the file already failed), then
    // releases its buffer.
    void Take(MMPacket& record);
    void Handle(MMPacket& record);
    // Checks the writer after a record: the first refusal stops the intake
    // and is reported.
    void CheckWriter();
    // Now and then, between records: the file still has its name (a deleted
    // folder is made again and the file put back).
    void CheckFile();

    PacketQueue m_queue{ kMaxWaitingPictures, PacketQueue::kUnbounded };
    std::atomic<bool> m_stop{ false };
    std::unique_ptr<AvWriter> m_writer;
    std::unique_ptr<VideoScaler> m_scaler;
    std::unique_ptr<AudioConverter> m_converter;
    std::string m_fileName;
    AvPackerListener* m_listener = nullptr;

    bool m_running = false;
    std::atomic<int> m_picturesDropped{ 0 };
    std::atomic<int> m_picturesWritten{ 0 };
    std::atomic<bool> m_failed{ false };
    bool m_nameTaken = false;
    int64_t m_nextFileCheckUs = 0;
};
