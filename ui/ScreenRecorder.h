#pragma once

#include <memory>

#include "RecorderWindow.h"
#include "ScreenInput.h"

namespace Ui {
class ScreenRecorder;
}

class CameraPanel;

// The main window of screen mode: the capture area and sound panels, the
// screen as a source kept from construction until the window closes, and the
// start and stop of a screen recording.
class ScreenRecorder : public RecorderWindow {
    Q_OBJECT

public:
    explicit ScreenRecorder(QWidget* parent = nullptr);
    ~ScreenRecorder() override;

public slots:
    int OnStartRecord() override;
    int OnStopRecord() override;
    int OnBtnCamera();

public:
    // Why a screen of `backend` cannot be read, for the user: the cause the
    // source gave, with its figure (see ScreenSource::Failure).
    static QString UnreadableScreenMessage(ScreenBackend backend, ScreenSource::Failure failure, uint64_t figure);

protected:
    void Teardown() override;
    QString SourceLostMessage(const QString& file) const override;

private:
    // Makes the screen readable: on Wayland with the restore token kept in
    // the settings file (and a new one kept there), which may ask the user.
    int PrepareScreen();
    // Why the screen cannot be read, for the user.
    QString ScreenUnreadableMessage() const;
    // The region picker's still on Wayland: readies the screen (saying why
    // when it cannot be read), then takes its newest picture.
    bool ReadyStill();
    QImage TakeStill();
    int StartEngine();

    std::unique_ptr<Ui::ScreenRecorder> ui;
    CameraPanel* m_cameraPanel = nullptr;
    ScreenInput m_screen;
};
