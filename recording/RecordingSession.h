#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "AudioCaptureListener.h"
#include "AvPackerListener.h"
#include "CameraListener.h"
#include "OS_Mutex.h"
#include "OS_StopWatch.h"
#include "PictureFormat.h"
#include "RecordingListener.h"

class AvPacker;
class MMPacket;
class MemPool;

// What one recording is made of.
struct RecordingSetup {
    std::string folder;   // the output folder
    std::string tag;      // "screen" or "camera", the end of the file's name
    PictureFormat source; // the pictures the sources push
    int32_t outputWidth = 0;
    int32_t outputHeight = 0;
    // Pictures of another shape than the output keep theirs, centred between
    // black bars; otherwise they are stretched over the output.
    bool keepShape = false;
    int fps = 0;
    // The pictures come in blocks of the frame pool, which is then sized for them.
    bool pooledPictures = false;
};

// One recording from start to stop: its file and packer, and the time line
// every source is stamped on. Sources push what they capture together with
// the moment it was captured, on the monotonic clock (OS_MonotonicUs); the
// session turns that moment into the picture's index (at the recording's
// frame rate) or the sound's sample index (at 44100 Hz), counted from Start,
// and hands the record to the packer. Nothing that was captured before Start
// goes into the file.
//
// Start, Stop and the readers run on the owner's thread; the pushes on the
// sources' threads, also while the session starts or stops.
class RecordingSession : public AudioCaptureListener, public CameraListener, public AvPackerListener {
public:
    // Blocks of the frame pool: one being taken, two waiting for the
    // packer and one being encoded.
    static constexpr int kPoolBlocks = 4;
    // Recordings started in one second: "-2" to this before ".avi".
    static constexpr int kMaxNumber = 9999;

    RecordingSession();
    // Stops a recording under way.
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Told when the recording cannot go on; set before Start.
    void SetListener(RecordingListener* listener) { m_listener = listener; }

    // Names the file after the local time, creates it with its streams and
    // starts the time line. A file is never replaced: when the name is taken
    // (another recording of the same second, or anything else of that name,
    // a symbolic link too), the file gets the next free number, "-2", "-3", …
    // before ".avi". 0; or -1 with the cause in `reason` (and an error line):
    // nothing is recorded then and no file is left behind.
    int Start(const RecordingSetup& setup, std::string& reason);
    // Ends the recording once its sources have stopped pushing: everything
    // pushed before goes into the file, which is then finished and closed.
    // Nothing when no recording runs.
    void Stop();
    // Stops a recording that could not get going and removes its file.
    void Abandon();

    bool IsRecording() const { return m_recording; }
    // The file of the current or the last recording.
    const std::string& FileName() const { return m_fileName; }
    // Milliseconds on the time line; 0 before the first Start.
    int64_t ElapsedMs() const { return m_clock.Elapsed(); }
    // The time line's origin on the monotonic clock.
    int64_t StartedAtUs() const { return m_startUs; }
    // Milliseconds on the time line at the monotonic instant `monotonicUs`.
    int64_t ElapsedAtMs(int64_t monotonicUs) const { return (monotonicUs - m_startUs) / 1000; }
    // The pool pooled pictures come from, sized for the current recording.
    MemPool* PicturePool();

    // A picture of the source's format captured at `captureUs`: the session
    // takes over its buffer (released at once when no recording runs, when it
    // is short or when it was captured before the start).
    void PushPicture(MMPacket& picture, int64_t captureUs);
    // One block of sound (interleaved stereo 16-bit at 44100 Hz) whose first
    // frame was captured at `captureUs`; copied. Always 0.
    int OnAudioSamples(const void* samples, int frames, int64_t captureUs) override;
    // A camera picture of the source's format; copied. Always 0.
    int OnCameraFrame(double sampleTime, int64_t captureUs, unsigned char* buffer, long length) override;
    // The recording cannot go on: the listener hears of it, once per recording.
    void Fail(RecordingFault fault, const std::string& reason);
    void OnPackerFailed(const std::string& file, const std::string& reason) override;
    void OnPackerLostFile(const std::string& file, const std::string& reason) override;

    // Of the last recording: pictures written, and pictures dropped because
    // two already waited for the encoder.
    int PicturesWritten() const { return m_picturesWritten; }
    int PicturesDropped() const { return m_picturesDropped; }

private:
    RecordingListener* m_listener = nullptr;
    // Guards the hand-over to the packer against its stop: the pushes take
    // it for the packer's queue alone, Stop to take the packer away.
    OS_Mutex m_pushLock;
    std::unique_ptr<AvPacker> m_packer;
    std::atomic<bool> m_recording{ false };
    std::atomic<bool> m_failReported{ false };
    OS_StopWatch m_clock; // the owner's view of the time line
    // Set before the recording flag, read by the pushes after it.
    std::atomic<int64_t> m_startUs{ 0 };
    std::atomic<int64_t> m_picturePeriodUs{ 40000 };
    std::atomic<int64_t> m_pictureBytes{ 0 };
    std::string m_fileName; // changed only while no recording runs
    int m_picturesWritten = 0;
    int m_picturesDropped = 0;
};
