#pragma once

#include <memory>

#include "MediaFormat.h"
#include "RecorderWindow.h"

namespace Ui {
class CameraRecorder;
}

// The main window of camera mode: the camera and sound panels, and the start
// and stop of a camera recording, which takes the camera's pictures at its
// own size, 25 a second, and the sound.
class CameraRecorder : public RecorderWindow {
    Q_OBJECT

public:
    static constexpr int kFrameRate = MediaFormat::kCameraFrameRate;

    explicit CameraRecorder(QWidget* parent = nullptr);
    ~CameraRecorder() override;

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
};
