#include "Quorvix.h"

#include <QCoreApplication>

#include "CameraRecorder.h"
#include "OS_Log.h"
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
    if (Recorder() || m_ending)
        return 0;
    hide();
    m_cameraRecorder = new CameraRecorder(nullptr);
    m_cameraRecorder->showNormal();
    return 0;
}

int Quorvix::OnScreen()
{
    if (Recorder() || m_ending)
        return 0;
    hide();
    m_screenRecorder = new ScreenRecorder(nullptr);
    m_screenRecorder->showNormal();
    return 0;
}

RecorderWindow* Quorvix::Recorder() const
{
    if (m_screenRecorder)
        return m_screenRecorder;
    return m_cameraRecorder;
}

void Quorvix::OnEndRequested(const QString& why)
{
    const QByteArray name = why.toUtf8();
    if (m_ending) {
        LogInfo(&g_log, "%s: the program is ending already\n", name.constData());
        return;
    }
    m_ending = true;
    RecorderWindow* recorder = Recorder();
    const bool recording = recorder && recorder->IsRecording();
    LogInfo(&g_log, "%s: ending the program%s\n", name.constData(),
            recording ? ", the recording is finished first" : "");
    // Closing runs the window's teardown, which finishes the file.
    if (recorder)
        recorder->close();
    close();
    // Also ends an event loop of a message box that was open.
    QCoreApplication::quit();
}
