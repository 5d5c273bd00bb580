#pragma once

#include <memory>
#include <string>

#include <QDialog>
#include <QString>

#include "CommandListener.h"

namespace Ui {
class QuorvixClass;
}

class CameraRecorder;
class RecorderWindow;
class ScreenRecorder;

// The first window: choose between recording a camera and recording the
// screen. It stays for the whole run (hidden once a mode is chosen) and
// takes what reaches the program from outside: the commands of the command
// line, which go to the recorder window, and the requests to end.
class Quorvix : public QDialog, public CommandListener {
    Q_OBJECT

public:
    explicit Quorvix(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Quorvix() override;

    // "start": starts a recording in the recorder window; while no mode is
    // chosen, the screen recorder is opened for it, as if chosen here.
    // Answers "started <file>", "recording <file>" (already), "refused"
    // (the window says why), "busy" or "closing".
    // "stop": answers "stopped <file>", "idle" (nothing to stop) or "busy".
    // "toggle": a stop while recording, else a start.
    // "show": brings the current window forward; answers "shown".
    // Anything else: "unknown".
    std::string OnCommand(const std::string& command) override;

public slots:
    int OnCamera();
    int OnScreen();
    // Ends the program from outside (a signal: `why`) as when the user closes
    // the window: the recorder window closes, finishing a recording under
    // way, and the event loop ends. Only the first request counts.
    void OnEndRequested(const QString& why);

private:
    // The recorder window of the chosen mode, or nullptr.
    RecorderWindow* Recorder() const;
    std::string Start();
    std::string Stop();

    std::unique_ptr<Ui::QuorvixClass> ui;
    CameraRecorder* m_cameraRecorder = nullptr; // not owned: lives until the process ends
    ScreenRecorder* m_screenRecorder = nullptr; // not owned: lives until the process ends
    bool m_ending = false;
};
