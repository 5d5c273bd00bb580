#pragma once

#include <memory>

#include "CameraListener.h"
#include "OS_Mutex.h"
#include "RecorderWindow.h"

namespace Ui {
class CameraRecorder;
}

// The main window of camera mode and the controller of a camera recording:
// the camera and sound panels, and one packer between start and stop that
// takes the camera's pictures at its own size, 25 a second, and the sound.
class CameraRecorder : public RecorderWindow, public CameraListener {
    Q_OBJECT

public:
    static constexpr int kFrameRate = 25;

    explicit CameraRecorder(QWidget* parent = nullptr);
    ~CameraRecorder() override;

    // On the camera's capture thread, with every picture as the camera gives it.
    int OnCameraFrame(double sampleTime, unsigned char* buffer, long length) override;

public slots:
    int OnStartRecord() override;
    int OnStopRecord() override;
    // The camera went away: a recording stops, and the user is told which
    // file holds it.
    void OnCameraGone();

protected:
    void Teardown() override;

private:
    std::unique_ptr<Ui::CameraRecorder> ui;
    double m_frameTick = 1000.0 / kFrameRate;
    long m_pictureBytes = 0;
    // Guards the hand-over of pictures to the packer against its stop: the
    // capture thread pushes under it, the window thread takes the packer away
    // under it. The copy of a picture is made outside it.
    OS_Mutex m_pictureLock;
};
