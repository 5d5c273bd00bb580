#pragma once

#include <memory>

#include <QDialog>

namespace Ui {
class QuorvixClass;
}

class CameraRecorder;
class ScreenRecorder;

// The first window: choose between recording a camera and recording the screen.
class Quorvix : public QDialog {
    Q_OBJECT

public:
    explicit Quorvix(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Quorvix() override;

public slots:
    int OnCamera();
    int OnScreen();

private:
    std::unique_ptr<Ui::QuorvixClass> ui;
    CameraRecorder* m_cameraRecorder = nullptr; // not owned: lives until the process ends
    ScreenRecorder* m_screenRecorder = nullptr; // not owned: lives until the process ends
};
