#include "VolumePanel.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <QMessageBox>

#include "AudioCaptureListener.h"
#include "AudioInputDevice.h"
#include "MMPacket.h"
#include "OS_Log.h"
#include "Recorder.h"
#include "SoundMixer.h"
#include "StringConv.h"
#include "ui_VolumePanel.h"

namespace {

constexpr int kMixFrames = 1152;   // one block at 44100 Hz, as the encoder takes it
constexpr int kStereoRate = 44100;
constexpr int kMicRate = 11025;
constexpr int kMicFrames = kMixFrames / 4; // as long as one mixed block
constexpr int kFrameBytes = 4;

const char* const kStereoGuid = "{C85B95D6-D19A-4A55-9DFD-6DF7441993BC}";
const char* const kMicGuid = "{C08B1B03-9771-4802-87A9-E48679E9A907}";

// Blocks since the last level event, per source; for the life of the process.
std::atomic<int> g_levelCounters[3];

void CopyGuid(char (&to)[128], const char* from)
{
    strncpy(to, from, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

} // namespace

VolumePanel::VolumePanel(QWidget* parent)
    : QFrame(parent)
    , ui(std::make_unique<Ui::VolumePanel>())
{
    ui->setupUi(this);
    lock.Create();
    bridge.Start();
    connect(&bridge, &EventBridge::eventTriggered, this, &VolumePanel::OnShowVolume);
    connect(ui->chkStereo, &QCheckBox::stateChanged, this, &VolumePanel::OnCheckboxStageChanged);
    connect(ui->chkMic, &QCheckBox::stateChanged, this, &VolumePanel::OnCheckboxStageChanged);
    {
        // Set quietly here: one call below takes both states over.
        const QSignalBlocker blockMic(ui->chkMic);
        const QSignalBlocker blockStereo(ui->chkStereo);
        ui->chkMic->setChecked(true);
        ui->chkStereo->setChecked(false);
    }
    OnCheckboxStageChanged();
    StartCapture();
}

VolumePanel::~VolumePanel()
{
    Shutdown();
}

void VolumePanel::SetListener(AudioCaptureListener* l)
{
    lock.Lock();
    listener = l;
    lock.Unlock();
}

int VolumePanel::StartRecording()
{
    ui->chkStereo->setEnabled(false);
    ui->chkMic->setEnabled(false);
    lock.Lock();
    if (mixer)
        mixer->Reset();
    resampler.Init();
    recording = true;
    lock.Unlock();
    return 0;
}

void VolumePanel::StopRecording()
{
    lock.Lock();
    recording = false;
    if (mixer)
        mixer->Reset();
    lock.Unlock();
    ui->chkStereo->setEnabled(stereoRecorder != nullptr);
    ui->chkMic->setEnabled(micRecorder != nullptr);
}

void VolumePanel::Shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    StopCapture();
    bridge.Stop();
}

int VolumePanel::StartCapture()
{
    char stereoId[128];
    char micId[128];
    CopyGuid(stereoId, kStereoGuid);
    CopyGuid(micId, kMicGuid);
    std::vector<AudioInputDevice> devices;
    EnumerateSoundDevices(devices);
    for (const AudioInputDevice& d : devices) {
        if (strstr(d.name, "立体声混音"))
            CopyGuid(stereoId, d.guid);
        else if (strstr(d.name, "麦克风"))
            CopyGuid(micId, d.guid);
    }

    blockFrames = kMixFrames;
    mixBuffer = std::make_unique<int16_t[]>(size_t(blockFrames) * 2);
    mixer = std::make_unique<SoundMixer>();
    mixer->Init(blockFrames);
    resampler.Init();

    int result = 0;
    micRecorder = std::make_unique<Recorder>(this);
    if (micRecorder->Open(micId, AUDIO_SOURCE_MIC, kMicRate, kMicFrames) != 0) {
        LogError(&g_log, "failed to open microphone device! \n");
        micRecorder.reset();
        ui->chkMic->setEnabled(false);
        result = -1;
    } else {
        LogInfo(&g_log, "Start microphone capture . \n");
        micRecorder->StartCapture();
    }

    // The stereo mix stands on its own, whatever became of the microphone.
    stereoRecorder = std::make_unique<Recorder>(this);
    if (stereoRecorder->Open(stereoId, AUDIO_SOURCE_STEREO, kStereoRate, blockFrames) != 0) {
        LogError(&g_log, "failed to open stereo device! \n");
        stereoRecorder.reset();
        ui->chkStereo->setEnabled(false);
        const QString tip = ToQString("设备故障：声卡驱动未正确安装，或没有启动立体声混音。\n请查看帮助解决这个问题");
        ui->chkStereo->setToolTip(tip);
        ui->ctlVolumeStereo->setToolTip(tip);
        result = -1;
    } else {
        LogInfo(&g_log, "Start stereo capture: %s \n", stereoId);
        stereoRecorder->StartCapture();
    }
    return result;
}

void VolumePanel::StopCapture()
{
    if (stereoRecorder) {
        stereoRecorder->Close();
        stereoRecorder.reset();
        LogInfo(&g_log, "==> stop mixer capture .\n");
    }
    if (micRecorder) {
        micRecorder->Close();
        micRecorder.reset();
        LogInfo(&g_log, "==> stop microphone capture .\n");
    }
    lock.Lock();
    recording = false;
    mixBuffer.reset();
    if (mixer)
        mixer->Reset();
    mixer.reset();
    lock.Unlock();
}

void VolumePanel::OnShowVolume(int id, uint param1)
{
    const int level = param1 > 100 ? 100 : int(param1);
    if (id == AUDIO_SOURCE_STEREO)
        ui->ctlVolumeStereo->SetLevel(level);
    else if (id == AUDIO_SOURCE_MIC)
        ui->ctlVolumeMic->SetLevel(level);
}

void VolumePanel::OnCheckboxStageChanged()
{
    ui->ctlVolumeMic->SetInactive(!ui->chkMic->isChecked());
    ui->ctlVolumeStereo->SetInactive(!ui->chkStereo->isChecked());
    stereoChecked = ui->chkStereo->isChecked();
    micChecked = ui->chkMic->isChecked();
    if (stereoChecked && micChecked)
        QMessageBox::information(this, ToQString("提示"),
                                 ToQString("请插上耳机或拔掉音箱，否则麦克风录到的声音与立体声重复!"));
}

int VolumePanel::PeakLevel(const int16_t* samples, int count)
{
    int peak = 0;
    for (int i = 0; samples && i < count; i++) {
        const int v = samples[i] < 0 ? -int(samples[i]) : int(samples[i]);
        if (v > peak)
            peak = v;
    }
    if (peak > 19660)
        peak = 19660;
    return peak * 100 / 19660;
}

void VolumePanel::OnRecorderData(int id, int64_t captureUs, const void* data, int bytes)
{
    if (id != AUDIO_SOURCE_STEREO && id != AUDIO_SOURCE_MIC) {
        LogError(&g_log, "volume panel: block of unknown source %d dropped\n", id);
        return;
    }
    const int expected = (id == AUDIO_SOURCE_STEREO ? kMixFrames : kMicFrames) * kFrameBytes;
    if (!data || bytes != expected) {
        LogError(&g_log, "volume panel: block of %d bytes from source %d dropped (expected %d)\n", bytes, id,
                 expected);
        return;
    }

    // Every seventh block of a source shows its level.
    std::atomic<int>& counter = g_levelCounters[id];
    if (counter.fetch_add(1) > 5) {
        counter = 0;
        bridge.Post(id, uint(PeakLevel(static_cast<const int16_t*>(data), bytes / 2)), 0);
    }

    if (!recording)
        return;
    if (id == AUDIO_SOURCE_STEREO ? !stereoChecked : !micChecked)
        return;

    lock.Lock();
    // Looked at again under the lock: StopRecording may have ended the
    // recording since, and nothing may reach the listener after it returned.
    if (recording && mixer && mixBuffer) {
        MMPacket record;
        int ok = 0;
        if (id == AUDIO_SOURCE_STEREO) {
            ok = record.CopyFrom(static_cast<const uint8_t*>(data), bytes, captureUs);
        } else {
            const int size = kMixFrames * kFrameBytes;
            uint8_t* buffer = new (std::nothrow) uint8_t[size];
            if (buffer) {
                resampler.Resample(data, kMicFrames, buffer, kMixFrames);
                record.Assign(buffer, size, captureUs - resampler.DelayUs(), true);
            } else {
                ok = -1;
            }
        }
        if (ok == 0) {
            mixer->MarkActive(id);
            int64_t stampUs = 0;
            if (mixer->Mix(id, record, mixBuffer.get(), &stampUs) == 1 && listener)
                listener->OnAudioSamples(mixBuffer.get(), kMixFrames, stampUs);
        }
    }
    lock.Unlock();
}
