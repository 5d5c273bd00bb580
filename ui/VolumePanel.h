#pragma once

#include <memory>

#include <QFrame>
#include <QMetaObject>

namespace Ui {
class VolumePanel;
}

class SoundInputs;

// The sound input panel of the recorder windows: the stereo mix and the
// microphone side by side, each with its level bar and a box that puts it into
// the recording. It shows and drives the window's sound inputs: an input
// that could not be opened is greyed and not ticked, the boxes choose the
// inputs in use, and the bars follow the inputs' level events.
class VolumePanel : public QFrame {
    Q_OBJECT

public:
    explicit VolumePanel(QWidget* parent = nullptr);
    ~VolumePanel() override;

    // Shows `inputs` (opened by the owner, outliving the panel or detached
    // first by Shutdown): greys what did not open, hands them the boxes'
    // choice and follows their levels.
    void Attach(SoundInputs* inputs);
    // Greys both boxes while a recording runs; afterwards each box is usable
    // again when its input is open.
    void SetRecording(bool recording);
    // Lets go of the inputs. Called when the window closes.
    void Shutdown();

public slots:
    void OnShowVolume(int id, uint param1);
    void OnCheckboxStageChanged();

private:
    // Each box as its input stands: usable when it is open and no recording
    // runs; greyed, not ticked, with a tool tip that says why when it is not
    // open; ticked again as the user chose once it is open again.
    void ShowInputs();

    std::unique_ptr<Ui::VolumePanel> ui;
    SoundInputs* inputs = nullptr; // not owned
    QMetaObject::Connection levels;
    bool recording = false;
    // The user's choice of inputs, kept while a box is greyed.
    bool stereoWanted = false;
    bool micWanted = true;
    // Set once the boxes show their first choice: changes from then on are
    // the user's, are kept in the settings file and may bring the reminder.
    bool ready = false;
};
