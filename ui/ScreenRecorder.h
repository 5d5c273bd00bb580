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

protected:
    void Teardown() override;

private:
    int StartEngine();

    std::unique_ptr<Ui::ScreenRecorder> ui;
    CameraPanel* m_cameraPanel = nullptr;
    ScreenInput m_screen;
};
