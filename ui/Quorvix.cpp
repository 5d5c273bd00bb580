#include "Quorvix.h"

#include <QCoreApplication>

#include "CameraRecorder.h"
#include "OS_Log.h"
#include "ScreenRecorder.h"
#include "WindowRaiser.h"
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

std::string Quorvix::OnCommand(const std::string& command)
{
    if (m_ending)
        return "closing";
    if (command == "start")
        return Start();
    if (command == "stop")
        return Stop();
    if (command == "toggle") {
        const RecorderWindow* recorder = Recorder();
        return recorder && recorder->IsRecording() ? Stop() : Start();
    }
    if (command == "show") {
        QWidget* recorder = Recorder();
        WindowRaiser::BringForward(recorder ? recorder : this);
        return "shown";
    }
    return "unknown";
}

std::string Quorvix::Start()
{
    if (!Recorder())
        OnScreen();
    RecorderWindow* recorder = Recorder();
    if (!recorder || recorder->IsClosed())
        return "closing";
    if (recorder->IsRecording())
        return "recording " + recorder->FileName();
    if (recorder->IsBusy())
        return "busy";
    recorder->OnStartRecord();
    if (recorder->IsRecording())
        return "started " + recorder->FileName();
    return recorder->IsClosed() ? "closing" : "refused";
}

std::string Quorvix::Stop()
{
    RecorderWindow* recorder = Recorder();
    if (!recorder || !recorder->IsRecording())
        return "idle";
    if (recorder->IsBusy())
        return "busy";
    const std::string file = recorder->FileName();
    recorder->OnStopRecord();
    return recorder->IsRecording() ? "busy" : "stopped " + file;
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
