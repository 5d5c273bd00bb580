#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <QFrame>

#include "EventBridge.h"
#include "OS_Mutex.h"
#include "RecorderCallback.h"
#include "SoundResampler.h"

namespace Ui {
class VolumePanel;
}

class AudioCaptureListener;
class Recorder;
class SoundMixer;

// The sound input panel of the recorder windows: the stereo mix and the
// microphone side by side, each with its level bar and a box that puts it into
// the recording. Both inputs are captured, and their levels shown, from
// construction until Shutdown; while recording, the checked inputs are mixed
// and handed to the listener in blocks of 1152 frames at 44100 Hz.
class VolumePanel : public QFrame, public RecorderCallback {
    Q_OBJECT

public:
    explicit VolumePanel(QWidget* parent = nullptr);
    // Shuts the panel down when its window has not.
    ~VolumePanel() override;

    // The window that receives the mixed blocks (may be null).
    void SetListener(AudioCaptureListener* l);
    // Disables both boxes and starts a recording with an empty mixer and a
    // fresh resampler. 0.
    int StartRecording();
    // Ends the recording: no block reaches the listener once this returned.
    void StopRecording();
    // Stops both captures and the level events. Called when the window closes.
    void Shutdown();

    // Capture threads only.
    void OnRecorderData(int id, int64_t captureUs, const void* data, int bytes) override;

    // Level 0 … 100 of `count` interleaved 16-bit samples: the largest
    // magnitude, 60 % of full scale and above counting as 100.
    static int PeakLevel(const int16_t* samples, int count);

public slots:
    void OnShowVolume(int id, uint param1);
    void OnCheckboxStageChanged();

private:
    int StartCapture();
    void StopCapture();

    std::unique_ptr<Ui::VolumePanel> ui;
    EventBridge bridge;
    std::unique_ptr<Recorder> micRecorder;
    std::unique_ptr<Recorder> stereoRecorder;
    int blockFrames = 0;
    SoundResampler resampler;
    std::unique_ptr<SoundMixer> mixer;
    std::unique_ptr<int16_t[]> mixBuffer;
    OS_Mutex lock;
    std::atomic<bool> recording{false};
    AudioCaptureListener* listener = nullptr;
    std::atomic<bool> stereoChecked{false};
    std::atomic<bool> micChecked{false};
    bool shutDown = false;
};
