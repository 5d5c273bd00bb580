#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "RecordingListener.h"
#include "RecordingSession.h"
#include "SoundInputs.h"

class FolderOpener;
class GlobalShortcut;
class GlobalShortcutsPortal;
class QLabel;
class QMenu;
class QShortcut;
class QToolButton;
class VolumePanel;

// What the screen and camera recorder windows share: the toolbar's start,
// stop, folder and settings buttons, the elapsed time, the hot keys F3 and F4,
// the settings menu, the sound inputs and their panel, and the recording
// session the window drives.
class RecorderWindow : public QDialog, public RecordingListener {
    Q_OBJECT

public:
    explicit RecorderWindow(QWidget* parent = nullptr);
    ~RecorderWindow() override;

    // From the thread that found the fault: the stop and the message follow
    // on the window's thread.
    void OnRecordingFailed(RecordingFault fault, const std::string& file, const std::string& reason) override;

    bool IsRecording() const { return m_recording; }
    // The file of the recording under way, or of the last one.
    const std::string& FileName() const { return m_fileName; }
    // A start or a stop is under way (a message of it may be open).
    bool IsBusy() const { return m_busy; }
    // The window has closed: it records no more.
    bool IsClosed() const { return m_tornDown; }

public slots:
    virtual int OnStartRecord() = 0;
    virtual int OnStopRecord() = 0;
    int OnBtnOpenFolder();
    int OnSystemSettings();
    int OnHelp();

protected:
    struct Controls {
        QToolButton* start;
        QToolButton* stop;
        QLabel* timer;
        QToolButton* folder;
        QToolButton* help;
        VolumePanel* volume;
    };
    // Called once the form is built: window flags, settings menu, buttons,
    // hot keys, the sound inputs and their panel, the idle state and the
    // one-second timer.
    void SetUpRecorderWindow(const Controls& controls);

    // The buttons and the time of a recording that started or stopped.
    void ShowRecording(bool recording);
    // Tells the user why a recording does not start.
    void RefuseStart(const QString& message);
    // The recording's file could not be made: says so and why.
    void RefuseFile(const std::string& reason);
    // Starts the sound of a recording the session just started, and shows it.
    void StartSound();
    // Ends the sound at the moment of the stop `stopUs` (the monotonic clock).
    void StopSound(int64_t stopUs);
    // Stops the recording whose file took no more data, or whose source
    // broke down, and says so.
    void StopFailedRecording(RecordingFault fault, const QString& file, const QString& reason);
    // What the user is told when the recording of `file` stopped because its
    // source stopped delivering.
    virtual QString SourceLostMessage(const QString& file) const;
    // No file manager showed the output folder: says so, naming it.
    void ShowFolderNotOpened(const QString& folder);
    // Finishes what the window runs, once, whatever the way it closes.
    virtual void Teardown() = 0;

    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape would only hide the dialog; a recorder window closes instead, so
    // its teardown always runs.
    void reject() override;

    Controls m_controls{};
    // Declared before the inputs, so that it outlives them.
    RecordingSession m_session;
    SoundInputs m_sound;
    bool m_recording = false;
    std::string m_fileName;
    // A start, a stop or a region pick is under way: the hot keys wait.
    bool m_busy = false;
    bool m_tornDown = false;

private:
    // On Wayland: the keys are the desktop's once its portal bound them; the
    // window's own keys serve until then, and where the portal cannot.
    void OnPortalKeysBound(const QStringList& ids);
    void OnPortalKeysFailed(const QString& reason);

    GlobalShortcut* m_startKey = nullptr;
    GlobalShortcut* m_stopKey = nullptr;
    QShortcut* m_focusStart = nullptr;
    QShortcut* m_focusStop = nullptr;
    GlobalShortcutsPortal* m_portalKeys = nullptr;
    QMenu* m_helpMenu = nullptr;
    FolderOpener* m_folderOpener = nullptr;
};

// Clears a flag when the scope ends, whatever the path out.
class BusyScope {
public:
    explicit BusyScope(bool& flag)
        : m_flag(flag)
    {
        m_flag = true;
    }
    ~BusyScope() { m_flag = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& m_flag;
};
