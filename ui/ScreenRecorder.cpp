#include "ScreenRecorder.h"

#include <QMessageBox>

#include "CameraPanel.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "Startup.h"
#include "StringConv.h"
#include "ui_ScreenRecorder.h"

ScreenRecorder::ScreenRecorder(QWidget* parent)
    : RecorderWindow(parent)
    , ui(std::make_unique<Ui::ScreenRecorder>())
{
    m_screen.Prepare();

    ui->setupUi(this);
    SetUpRecorderWindow({ ui->btnStart, ui->btnStop, ui->textTimer, ui->btnFolder, ui->btnHelp, ui->volumePanel });
    connect(ui->btnOpenCamera, &QToolButton::clicked, this, &ScreenRecorder::OnBtnCamera);
    ui->screenPanel->SetOwner(this);
}

ScreenRecorder::~ScreenRecorder()
{
    Teardown();
}

int ScreenRecorder::OnStartRecord()
{
    if (m_recording || m_busy || m_tornDown || ui->screenPanel->IsPicking())
        return 0;
    BusyScope busy(m_busy);

    ui->screenPanel->Apply();
    const QRect region = ui->screenPanel->GetRegion();
    // The notice comes before anything is started, so the time it stays open
    // is not part of the recording.
    if (ui->screenPanel->GetSourceMode() == ScreenPanel::WholeScreen && region.height() > 800) {
        QMessageBox::information(this, ToQString("提示"), ToQString("屏幕分辨率太大，建议调低到1024x768或以下"));
        if (m_tornDown)
            return 0;
    }

    if (m_screen.Prepare() < 0) {
        LogError(&g_log, "screen recorder: the screen cannot be read\n");
        RefuseStart(ToQString("无法读取屏幕画面：无法连接 X 服务器的共享内存扩展 (MIT-SHM)。"));
        return -1;
    }
    if (StartEngine() < 0)
        return -1;

    StartSound();
    m_recording = true;
    ui->grpVideo->setEnabled(false);
    ui->grpAudio->setEnabled(false);
    ShowRecording(true);
    LogInfo(&g_log, "screen recording started: %s\n", m_fileName.c_str());
    return 0;
}

int ScreenRecorder::StartEngine()
{
    ScreenPanel* panel = ui->screenPanel;
    const QRect region = panel->GetRegion();
    const QSize output = panel->GetOutputSize();
    const int fps = panel->GetFrameRate();
    ScreenArea area;
    area.wholeScreen = panel->GetSourceMode() == ScreenPanel::WholeScreen;
    area.x = region.x();
    area.y = region.y();
    area.width = region.width();
    area.height = region.height();

    // A region picked before the screen changed may no longer lie on it.
    if (!m_screen.Contains(area)) {
        LogError(&g_log, "screen recorder: the region (%d,%d,%d,%d) does not lie on the %dx%d screen\n", region.x(),
                 region.y(), region.width(), region.height(), m_screen.Width(), m_screen.Height());
        RefuseStart(ToQString("录制区域 (%1,%2,%3,%4) 超出了屏幕 (%5x%6)，请重新选择区域。")
                        .arg(region.x())
                        .arg(region.y())
                        .arg(region.width())
                        .arg(region.height())
                        .arg(m_screen.Width())
                        .arg(m_screen.Height()));
        return -1;
    }

    RecordingSetup setup;
    setup.folder = g_videoFolder;
    setup.tag = "screen";
    setup.source = m_screen.PictureOf(area);
    setup.outputWidth = output.width();
    setup.outputHeight = output.height();
    setup.fps = fps;
    setup.pooledPictures = true;
    std::string reason;
    if (m_session.Start(setup, reason) < 0) {
        LogError(&g_log, "screen recorder: cannot write %s\n", m_session.FileName().c_str());
        RefuseFile(reason);
        return -1;
    }
    m_fileName = m_session.FileName();

    // The time line starts with the capture: the first picture comes one
    // period later, clear of the rounding edge between two indices.
    if (m_screen.Start(&m_session, area, fps) < 0) {
        m_session.Abandon();
        LogError(&g_log, "screen recorder: the screen capture could not be set up\n");
        RefuseStart(ToQString("无法截取所选的屏幕区域 (%1,%2,%3,%4)。\n详情请看日志文件 quorvix.log.txt。")
                        .arg(region.x())
                        .arg(region.y())
                        .arg(region.width())
                        .arg(region.height()));
        return -1;
    }
    return 0;
}

int ScreenRecorder::OnStopRecord()
{
    if (!m_recording || m_busy)
        return 0;
    BusyScope busy(m_busy);
    // The recording ends at this moment: the pictures taken up to it and the
    // sound captured up to it go into the file, then it is finished.
    const int64_t stopUs = OS_MonotonicUs();
    StopSound(stopUs);
    m_screen.Stop();
    m_session.Stop();
    m_recording = false;
    ShowRecording(false);
    ui->grpVideo->setEnabled(true);
    ui->grpAudio->setEnabled(true);
    LogInfo(&g_log, "screen recording stopped: %s\n", m_fileName.c_str());
    return 0;
}

int ScreenRecorder::OnBtnCamera()
{
    if (m_tornDown)
        return 0;
    // The camera's floating picture lies on the screen, so a screen recording
    // takes it in; the panel itself gets no listener.
    if (!m_cameraPanel) {
        m_cameraPanel = new CameraPanel(nullptr);
        m_cameraPanel->setAttribute(Qt::WA_QuitOnClose, false);
    }
    m_cameraPanel->showNormal();
    m_cameraPanel->move(ui->btnOpenCamera->mapToGlobal(QPoint(0, ui->btnOpenCamera->height())));
    return 0;
}

void ScreenRecorder::Teardown()
{
    if (m_tornDown)
        return;
    m_tornDown = true;
    if (m_cameraPanel) {
        m_cameraPanel->hide();
        m_cameraPanel->Shutdown();
        m_cameraPanel->close();
        delete m_cameraPanel;
        m_cameraPanel = nullptr;
    }
    if (m_recording) {
        m_busy = false;
        OnStopRecord();
    }
    ui->screenPanel->HideOutline();
    ui->volumePanel->Shutdown();
    m_sound.Close();
    m_screen.Close();
}
