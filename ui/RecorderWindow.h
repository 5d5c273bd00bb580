#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <QDialog>

#include "AudioCaptureListener.h"
#include "AvPackerListener.h"
#include "OS_StopWatch.h"

class AvPacker;
class GlobalShortcut;
class QLabel;
class QMenu;
class QToolButton;
class VolumePanel;

// What the screen and camera recorder windows share: the toolbar's start,
// stop, folder and settings buttons, the elapsed time, the hot keys F3 and F4,
// the settings menu, and the sound of a recording stamped on the recording's
// stop-watch and handed to its packer.
class RecorderWindow : public QDialog, public AudioCaptureListener, public AvPackerListener {
    Q_OBJECT

public:
    explicit RecorderWindow(QWidget* parent = nullptr);
    ~RecorderWindow() override;

    int OnAudioSamples(const void* samples, int frames, int64_t captureUs) override;
    // From the packer's thread: the stop and the message follow on the
    // window's thread.
    void OnPackerFailed(const std::string& file, const std::string& reason) override;

    bool IsRecording() const { return m_recording; }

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
    // hot keys, the panel's listener, the idle state and the one-second timer.
    void SetUpRecorderWindow(const Controls& controls);

    // The buttons and the time of a recording that started or stopped.
    void ShowRecording(bool recording);
    // Tells the user why a recording does not start.
    void RefuseStart(const QString& message);
    // Stops the recording whose file took no more data and says so.
    void StopFailedRecording(const QString& file, const QString& reason);
    // Finishes what the window runs, once, whatever the way it closes.
    virtual void Teardown() = 0;

    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape would only hide the dialog; a recorder window closes instead, so
    // its teardown always runs.
    void reject() override;

    Controls m_controls{};
    // Set before sound and pictures flow into it, cleared after both stopped.
    std::atomic<AvPacker*> m_packer{ nullptr };
    std::atomic<bool> m_recording{ false };
    OS_StopWatch m_clock;
    double m_audioTick = 1000.0 / 44100.0;
    std::string m_fileName;
    // A start, a stop or a region pick is under way: the hot keys wait.
    bool m_busy = false;
    bool m_tornDown = false;

private:
    GlobalShortcut* m_startKey = nullptr;
    GlobalShortcut* m_stopKey = nullptr;
    QMenu* m_helpMenu = nullptr;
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
