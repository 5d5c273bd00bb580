#pragma once

#include <cstdint>
#include <memory>

#include "RecorderWindow.h"
#include "ScreenCapListener.h"

namespace Ui {
class ScreenRecorder;
}

class CameraPanel;
class ScreenCapTask;
class ScreenGrabber;

// The main window of screen mode and the controller of a screen recording:
// the capture area and sound panels, and the engine of one recording (packer
// and capture task) between start and stop. Pictures and sound are stamped on
// one stop-watch so that they share a time line.
class ScreenRecorder : public RecorderWindow, public ScreenCapListener {
    Q_OBJECT

public:
    explicit ScreenRecorder(QWidget* parent = nullptr);
    ~ScreenRecorder() override;

    int OnScreenFrame(MMPacket* frame) override;

public slots:
    int OnStartRecord() override;
    int OnStopRecord() override;
    int OnBtnCamera();

protected:
    void Teardown() override;

private:
    int PrepareGrabber();
    int ReleaseGrabber();
    int StartEngine();
    int StopEngine();

    std::unique_ptr<Ui::ScreenRecorder> ui;
    CameraPanel* m_cameraPanel = nullptr;
    ScreenGrabber* m_grabber = nullptr;
    ScreenCapTask* m_captureTask = nullptr;
    // The primary screen the grabber was opened for.
    int32_t m_grabberX = 0;
    int32_t m_grabberY = 0;
    int32_t m_grabberWidth = 0;
    int32_t m_grabberHeight = 0;
    double m_frameTick = 40.0;
    int32_t m_bitsPerPixel = 32;
};
