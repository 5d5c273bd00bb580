#pragma once

#include <memory>

#include <QDialog>
#include <QString>

namespace Ui {
class QuorvixClass;
}

class CameraRecorder;
class RecorderWindow;
class ScreenRecorder;

// The first window: choose between recording a camera and recording the
// screen. It stays for the whole run (hidden once a mode is chosen) and takes
// the requests to end the program that come from outside.
class Quorvix : public QDialog {
    Q_OBJECT

public:
    explicit Quorvix(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Quorvix() override;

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

    std::unique_ptr<Ui::QuorvixClass> ui;
    CameraRecorder* m_cameraRecorder = nullptr; // not owned: lives until the process ends
    ScreenRecorder* m_screenRecorder = nullptr; // not owned: lives until the process ends
    bool m_ending = false;
};
