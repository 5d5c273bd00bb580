#include "Quorvix.h"

#include "CameraRecorder.h"
#include "ScreenRecorder.h"
#include "ui_quorvix.h"

Quorvix::Quorvix(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , ui(std::make_unique<Ui::QuorvixClass>())
{
    ui->setupUi(this);
    // A plain top-level window: no context-help button, and not resizable
    // (X11 has no fixed-size hint, so the size itself is fixed).
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    connect(ui->btnCamera, &QToolButton::clicked, this, &Quorvix::OnCamera);
    connect(ui->btnScreen, &QToolButton::clicked, this, &Quorvix::OnScreen);
}

Quorvix::~Quorvix() = default;

// The mode is chosen for good: this window goes, and the recorder window is
// the program's main window until the process ends.
int Quorvix::OnCamera()
{
    hide();
    m_cameraRecorder = new CameraRecorder(nullptr);
    m_cameraRecorder->showNormal();
    return 0;
}

int Quorvix::OnScreen()
{
    hide();
    m_screenRecorder = new ScreenRecorder(nullptr);
    m_screenRecorder->showNormal();
    return 0;
}
