#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "EventBridge.h"
#include "MediaFormat.h"
#include "OS_Mutex.h"
#include "OS_Semaphore.h"
#include "OS_Thread.h"
#include "RecorderCallback.h"
#include "SoundResampler.h"

class AudioCaptureListener;
class Recorder;
class SoundMixer;

// The two sound inputs of a recorder: the stereo mix (what the computer
// plays: the monitor of the default output device) and the microphone (the
// default input device). Both are captured from Open until Close, and every
// seventh block of each becomes a level event (id = the source, p1 = the
// level 0 … 100) on the bridge, which a panel shows. While recording, the
// inputs in use are mixed and handed to the listener in blocks of 1152 frames
// at 44100 Hz, stamped with the moment they were captured. The microphone is
// captured at 44100 Hz and taken over as it comes, unless it was set to a
// narrower rate, from which it is resampled.
//
// When the sound server goes away, the inputs it fed go on in silence (a
// recording keeps its time line) and are lost; when no server answered at
// Open, they wait for one. Either way the inputs ask for the server once a
// second and open again when it is back. Each change is told on the bridge
// as an event kInputsChanged.
class SoundInputs : public RecorderCallback {
public:
    // The id of the event that tells that inputs were lost or opened again.
    static constexpr int kInputsChanged = 3;
    // How often the inputs ask whether the sound server is back.
    static constexpr int kRetryMs = 1000;

    SoundInputs();
    // Closes the inputs when their owner has not.
    ~SoundInputs();
    SoundInputs(const SoundInputs&) = delete;
    SoundInputs& operator=(const SoundInputs&) = delete;

    // The microphone's capture rate for a settings value: "" gives
    // MediaFormat::kMicRate; a rate MediaFormat::IsMicRate takes gives that
    // rate; anything else gives kMicRate after a warning line that names
    // `key` and the value.
    static int MicRateFromSetting(const std::string& key, const std::string& value);
    // Captures the microphone at `rate` Hz from the next Open on. 0; -1
    // (after an error line, the rate unchanged) for a rate that
    // MediaFormat::IsMicRate does not take, or while the inputs are open.
    int SetMicRate(int rate);
    int MicRate() const { return m_micRate; }

    // Chooses the devices (the sound server's default sink monitor and
    // default source, by the server's own monitor flag) and starts capturing
    // both, and the level events. 0 when both opened; -1 (with an error line
    // for each) when one or both could not be opened: the other still runs.
    int Open();
    // Stops both captures and the level events.
    void Close();
    // Whether the source (AUDIO_SOURCE_STEREO or AUDIO_SOURCE_MIC) is open
    // and fed by the sound server.
    bool IsOpen(int id) const;
    // Whether the source waits for the sound server to come back (it went
    // away, or none answered at Open).
    bool IsWaitingForServer(int id) const;
    // Whether the source was open and the sound server went away under it.
    bool IsLost(int id) const;
    // Puts the source into the recordings, or leaves it out.
    void SetUsed(int id, bool used);
    bool IsUsed(int id) const;

    // The receiver of the mixed blocks (a recording session; may be null).
    void SetListener(AudioCaptureListener* listener);
    // Starts handing blocks over, with an empty mixer and a fresh resampler.
    void StartRecording();
    // Ends the handing over. When `untilUs` (a moment on the monotonic clock)
    // is not 0, blocks are still handed over until one reaches past that
    // moment, for at most kStopWaitMs: the sound of a recording reaches the
    // moment it was stopped. No block reaches the listener after this returned.
    void StopRecording(int64_t untilUs = 0);
    static constexpr int kStopWaitMs = 500;

    // Level events, on the bridge's thread.
    EventBridge& Levels() { return m_bridge; }

    // Level 0 … 100 of `count` interleaved 16-bit samples: the largest
    // magnitude, 60 % of full scale and above counting as 100.
    static int PeakLevel(const int16_t* samples, int count);

    // Capture threads only.
    void OnRecorderData(int id, int64_t captureUs, const void* data, int bytes) override;
    void OnRecorderLost(int id) override;

private:
    enum State { kClosed, kOpen, kLost, kNoServer };
    class Watcher : public OS_Thread {
    public:
        explicit Watcher(SoundInputs* owner) : m_owner(owner) {}
        void Run() override { m_owner->Watch(); }

    private:
        SoundInputs* m_owner;
    };

    // Opens one input: 0, or -1 after its error line.
    int OpenInput(int id, const char* guid);
    // The watcher's thread: asks for the server while an input waits for
    // it, and opens such inputs again once it answers.
    void Watch();
    void Reopen();
    std::unique_ptr<Recorder>& RecorderOf(int id) { return id == 1 ? m_stereoRecorder : m_micRecorder; }

    EventBridge m_bridge;
    // The inputs are changed by Open, by the watcher's thread while it runs
    // and by Close after it ended: never by two at once.
    std::atomic<int> m_state[3];
    Watcher m_watcher{ this };
    OS_Semaphore m_wake; // the watcher's: posted when an input is lost and by Close
    std::atomic<bool> m_stopWatching{ false };
    bool m_watching = false;
    std::unique_ptr<Recorder> m_micRecorder;
    std::unique_ptr<Recorder> m_stereoRecorder;
    // Set only while closed: the capture threads read them.
    int m_micRate = MediaFormat::kMicRate;
    int m_micFrames = MediaFormat::BlockFramesAt(MediaFormat::kMicRate);
    // Used only when the microphone's rate is not the recording's.
    SoundResampler m_resampler;
    std::unique_ptr<SoundMixer> m_mixer;
    std::unique_ptr<int16_t[]> m_mixBuffer;
    // Held around mixing and the call of the listener.
    OS_Mutex m_lock;
    std::atomic<bool> m_recording{ false };
    AudioCaptureListener* m_listener = nullptr;
    std::atomic<bool> m_stereoUsed{ false };
    std::atomic<bool> m_micUsed{ false };
    // The end of the last block handed over, on the monotonic clock.
    std::atomic<int64_t> m_handedUntilUs{ 0 };
    // Blocks since the last level event, per source.
    std::atomic<int> m_levelCounters[3];
    bool m_open = false;
};
