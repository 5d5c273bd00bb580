#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QFrame>

#include "CameraInfo.h"
#include "CameraInput.h"

class PreviewTask;
class VideoBox;
class VideoRenderer;

namespace Ui {
class CameraPanel;
}

// The small frame in which the user picks a camera and adjusts it, and the
// owner of everything the one open camera needs: the camera input, the
// preview renderer and thread, and the floating box the preview is shown in.
// The input hands every picture to the preview and to the recording session
// its owner sets; none passes through the panel.
//
// The first camera is opened when the panel is built and a camera stays open
// until Shutdown. Everything but OnCameraLost runs on the window thread.
class CameraPanel : public QFrame, public CameraInputListener {
    Q_OBJECT

public:
    explicit CameraPanel(QWidget* parent = nullptr);
    // Closes the camera and destroys the floating box.
    ~CameraPanel() override;

    // The camera input, whose pictures a recorder window records.
    CameraInput* Input() { return &camera; }
    // The receiver of every camera picture after the preview; null for none.
    // May be called while the camera streams.
    void SetListener(CameraListener* listener) { camera.SetReceiver(listener); }
    // Closes the camera (streaming stopped, preview stopped) and hides the box.
    void Shutdown();

    // Whether a camera is open and streaming to the panel.
    bool IsCameraOpen() const { return camera.IsOpen(); }
    // The description of the open camera's pictures: size, bits per pixel and
    // four-character code (0 for uncompressed BGR). It keeps its values after
    // the camera is closed and is all 0 when no camera could be opened.
    int32_t PictureWidth() const { return camera.Picture().width; }
    int32_t PictureHeight() const { return camera.Picture().height; }
    int32_t PictureBits() const { return camera.Picture().bitsPerPixel; }
    uint32_t PictureCompression() const { return camera.Picture().compression; }

    // On the camera's capture thread: the camera was unplugged or failed.
    // The window thread then closes it and sends cameraGone.
    void OnCameraLost(int generation) override;

signals:
    // On the window thread, once the panel is without a camera because the
    // open one went away; the list then has no camera chosen.
    void cameraGone();
    // Internal: carries the news from the capture thread to the window thread.
    void cameraGoneQueued(int generation);

protected:
    // Shown again (a floating panel closed and opened again): the preview
    // comes back with it while "预览" is ticked, and a panel without a camera
    // looks for one again.
    void showEvent(QShowEvent* event) override;
    // A click on an empty camera list looks for cameras again.
    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    int OnCheckPreview();
    int OnCameraQualityChanged(int val);
    int OnCameraFrameRateChanged(int val);
    int OnCameraChanged(int index);

private:
    void OnCameraGoneHere(int generation);
    int LoadCameras();
    // Without a camera in the list the panel says so, and how to connect
    // one, in place of the camera's controls.
    void ShowCameraHint();
    // Opens, sets up and runs the camera at `devicePath`. -1 after an error
    // line when it cannot be opened or does not stream; the panel is then
    // without a camera, its picture description 0 and the box as it was.
    int OpenCamera(const std::string& devicePath);
    int CloseCamera();
    int StartPreview();
    int StopPreview();

    std::unique_ptr<Ui::CameraPanel> ui;
    std::vector<CameraInfo> cameras;                // in the order of the combo box items
    std::unique_ptr<VideoBox> videoBox;             // a top-level window of its own
    std::unique_ptr<VideoRenderer> renderer;        // null when there is no preview
    // Created before the camera runs and destroyed only after it has stopped,
    // so the capture thread never sees it change.
    std::unique_ptr<PreviewTask> previewTask;
    bool shutDown = false;                          // Shutdown was called: the box stays hidden
    bool listed = false;                            // the cameras have been looked for once
    CameraInput camera;                             // declared last: stopped first
};
