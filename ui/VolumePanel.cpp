#include "VolumePanel.h"

#include <QMessageBox>

#include "AudioInputDevice.h"
#include "ChoiceStore.h"
#include "SoundInputs.h"
#include "StringConv.h"
#include "ui_VolumePanel.h"

namespace {
// The keys of the chosen inputs in the settings file: "1" or "0".
constexpr const char* kMicrophoneKey = "audio.microphone";
constexpr const char* kStereoMixKey = "audio.stereo_mix";
} // namespace

VolumePanel::VolumePanel(QWidget* parent)
    : QFrame(parent)
    , ui(std::make_unique<Ui::VolumePanel>())
{
    ui->setupUi(this);
    connect(ui->chkStereo, &QCheckBox::stateChanged, this, &VolumePanel::OnCheckboxStageChanged);
    connect(ui->chkMic, &QCheckBox::stateChanged, this, &VolumePanel::OnCheckboxStageChanged);
    // The inputs chosen in the last run, where the program keeps them.
    if (g_choices) {
        const std::string mic = g_choices->Get(kMicrophoneKey);
        const std::string stereo = g_choices->Get(kStereoMixKey);
        if (mic == "0" || mic == "1")
            micWanted = mic == "1";
        if (stereo == "0" || stereo == "1")
            stereoWanted = stereo == "1";
    }
    {
        // Set quietly here: one call below takes both states over.
        const QSignalBlocker blockMic(ui->chkMic);
        const QSignalBlocker blockStereo(ui->chkStereo);
        ui->chkMic->setChecked(micWanted);
        ui->chkStereo->setChecked(stereoWanted);
    }
    OnCheckboxStageChanged();
    ready = true;
}

VolumePanel::~VolumePanel()
{
    Shutdown();
}

void VolumePanel::Attach(SoundInputs* sound)
{
    Shutdown();
    inputs = sound;
    if (!inputs)
        return;
    levels = connect(&inputs->Levels(), &EventBridge::eventTriggered, this, &VolumePanel::OnShowVolume);
    ShowInputs();
    inputs->SetUsed(AUDIO_SOURCE_STEREO, stereoWanted);
    inputs->SetUsed(AUDIO_SOURCE_MIC, micWanted);
}

void VolumePanel::SetRecording(bool on)
{
    recording = on;
    ShowInputs();
}

void VolumePanel::ShowInputs()
{
    const QString away = ToQString("声音服务器已停止，正在等待它重新启动；恢复后会自动重新录入。");
    const QString noMic = ToQString("没有找到麦克风：请接上麦克风，并确认声音服务器（PulseAudio 或 PipeWire）正在运行。");
    const QString noStereo =
        ToQString("设备故障：声卡驱动未正确安装，或没有启动立体声混音。\n请查看帮助解决这个问题");
    struct Box {
        int id;
        QCheckBox* check;
        VolumeBar* bar;
        QString closedTip;
        bool wanted;
    } boxes[] = {
        { AUDIO_SOURCE_STEREO, ui->chkStereo, ui->ctlVolumeStereo, noStereo, stereoWanted },
        { AUDIO_SOURCE_MIC, ui->chkMic, ui->ctlVolumeMic, noMic, micWanted },
    };
    for (const Box& b : boxes) {
        const bool open = inputs && inputs->IsOpen(b.id);
        b.check->setEnabled(open && !recording);
        // An input that is not open is not ticked; the user's choice comes
        // back with it. Set quietly: this is no choice of the user's.
        {
            const QSignalBlocker quiet(b.check);
            b.check->setChecked(open && b.wanted);
        }
        b.bar->SetInactive(!b.check->isChecked());
        QString tip;
        if (inputs && inputs->IsLost(b.id))
            tip = away;
        else if (!open)
            tip = b.closedTip;
        b.check->setToolTip(tip);
        b.bar->setToolTip(tip);
        // A lost input shows no level until it is back.
        if (!open)
            b.bar->SetLevel(0);
    }
}

void VolumePanel::Shutdown()
{
    if (levels)
        disconnect(levels);
    levels = {};
    inputs = nullptr;
}

void VolumePanel::OnShowVolume(int id, uint param1)
{
    if (id == SoundInputs::kInputsChanged) {
        ShowInputs();
        return;
    }
    const int level = param1 > 100 ? 100 : int(param1);
    if (id == AUDIO_SOURCE_STEREO)
        ui->ctlVolumeStereo->SetLevel(level);
    else if (id == AUDIO_SOURCE_MIC)
        ui->ctlVolumeMic->SetLevel(level);
}

void VolumePanel::OnCheckboxStageChanged()
{
    // A usable box shows the user's choice; a greyed one may not.
    if (ui->chkStereo->isEnabled())
        stereoWanted = ui->chkStereo->isChecked();
    if (ui->chkMic->isEnabled())
        micWanted = ui->chkMic->isChecked();
    ui->ctlVolumeMic->SetInactive(!ui->chkMic->isChecked());
    ui->ctlVolumeStereo->SetInactive(!ui->chkStereo->isChecked());
    if (inputs) {
        inputs->SetUsed(AUDIO_SOURCE_STEREO, stereoWanted);
        inputs->SetUsed(AUDIO_SOURCE_MIC, micWanted);
    }
    if (!ready)
        return;
    if (g_choices)
        g_choices->Set({{kMicrophoneKey, micWanted ? "1" : "0"}, {kStereoMixKey, stereoWanted ? "1" : "0"}});
    if (ui->chkStereo->isChecked() && ui->chkMic->isChecked())
        QMessageBox::information(this, ToQString("提示"),
                                 ToQString("请插上耳机或拔掉音箱，否则麦克风录到的声音与立体声重复！"));
}
