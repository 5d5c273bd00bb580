#include "ScreenRecorder.h"

#include <QFile>
#include <QMessageBox>

#include "AvPacker.h"
#include "CameraPanel.h"
#include "GetScreenSize.h"
#include "MMPacket.h"
#include "MemPool.h"
#include "OS_Log.h"
#include "RecordingName.h"
#include "ScreenCapTask.h"
#include "ScreenGrabber.h"
#include "StringConv.h"
#include "ui_ScreenRecorder.h"

namespace {

constexpr uint32_t kPoolBlockBytes = 1920u * 1440u * 4u;
constexpr int32_t kPoolBlocks = 4;
constexpr int kAudioRate = 44100;

} // namespace

ScreenRecorder::ScreenRecorder(QWidget* parent)
    : RecorderWindow(parent)
    , ui(std::make_unique<Ui::ScreenRecorder>())
{
    g_memPool.Init(kPoolBlockBytes, kPoolBlocks);
    PrepareGrabber();

    ui->setupUi(this);
    SetUpRecorderWindow({ ui->btnStart, ui->btnStop, ui->textTimer, ui->btnFolder, ui->btnHelp, ui->volumePanel });
    connect(ui->btnOpenCamera, &QToolButton::clicked, this, &ScreenRecorder::OnBtnCamera);
    ui->screenPanel->SetOwner(this);
}

ScreenRecorder::~ScreenRecorder()
{
    Teardown();
}

int ScreenRecorder::PrepareGrabber()
{
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    GetScreenRect(&x, &y, &width, &height);
    if (m_grabber && x == m_grabberX && y == m_grabberY && width == m_grabberWidth && height == m_grabberHeight)
        return 0;

    ReleaseGrabber();
    m_grabber = new ScreenGrabber();
    if (m_grabber->Open(m_bitsPerPixel) < 0) {
        delete m_grabber;
        m_grabber = nullptr;
        m_grabberX = m_grabberY = m_grabberWidth = m_grabberHeight = 0;
        return -1;
    }
    m_grabberX = x;
    m_grabberY = y;
    m_grabberWidth = m_grabber->Width();
    m_grabberHeight = m_grabber->Height();
    return 0;
}

int ScreenRecorder::ReleaseGrabber()
{
    if (m_grabber) {
        m_grabber->Close();
        delete m_grabber;
        m_grabber = nullptr;
    }
    return 0;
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

    if (PrepareGrabber() < 0) {
        LogError(&g_log, "screen recorder: the screen cannot be read\n");
        RefuseStart(ToQString("无法读取屏幕画面：无法连接 X 服务器的共享内存扩展 (MIT-SHM)。"));
        return -1;
    }
    if (StartEngine() < 0)
        return -1;

    m_audioTick = 1000.0 / kAudioRate;
    ui->volumePanel->StartRecording();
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
    const bool wholeScreen = panel->GetSourceMode() == ScreenPanel::WholeScreen;
    const int fps = panel->GetFrameRate();
    m_frameTick = 1000.0 / fps;

    // A region picked before the screen changed may no longer lie on it.
    const QRect screen(0, 0, m_grabberWidth, m_grabberHeight);
    if (!wholeScreen && !screen.contains(region)) {
        LogError(&g_log, "screen recorder: the region (%d,%d,%d,%d) does not lie on the %dx%d screen\n", region.x(),
                 region.y(), region.width(), region.height(), screen.width(), screen.height());
        RefuseStart(ToQString("录制区域 (%1,%2,%3,%4) 超出了屏幕 (%5x%6)，请重新选择区域。")
                        .arg(region.x())
                        .arg(region.y())
                        .arg(region.width())
                        .arg(region.height())
                        .arg(screen.width())
                        .arg(screen.height()));
        return -1;
    }

    m_fileName = MakeRecordingFileName("screen");
    AvPacker* packer = new AvPacker();
    packer->SetListener(this);
    if (packer->Open(m_fileName.c_str(), region.width(), region.height(), m_bitsPerPixel, 0, output.width(),
                     output.height(), fps)
        < 0) {
        delete packer;
        LogError(&g_log, "screen recorder: cannot write %s\n", m_fileName.c_str());
        RefuseStart(ToQString("无法创建录像文件：\n%1\n\n请在“系统设置”中检查输出目录是否存在并且可写。")
                        .arg(ToQString(m_fileName)));
        return -1;
    }
    m_packer = packer;

    m_captureTask = new ScreenCapTask(m_grabber);
    m_captureTask->SetListener(this);
    // The time line starts with the capture: the first picture comes one
    // period later, clear of the rounding edge between two indices.
    m_clock.Start(0);
    if (m_captureTask->Setup(wholeScreen, region.x(), region.y(), region.width(), region.height(), m_bitsPerPixel,
                             fps)
        < 0) {
        delete m_captureTask;
        m_captureTask = nullptr;
        m_packer = nullptr;
        packer->Stop();
        delete packer;
        // Nothing was recorded into it.
        QFile::remove(ToQString(m_fileName));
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
    // Both flows are shut off before the engine goes: no sound after
    // StopRecording returns, no picture after the capture task's Stop.
    ui->volumePanel->StopRecording();
    m_recording = false;
    StopEngine();
    ShowRecording(false);
    ui->grpVideo->setEnabled(true);
    ui->grpAudio->setEnabled(true);
    LogInfo(&g_log, "screen recording stopped: %s\n", m_fileName.c_str());
    return 0;
}

int ScreenRecorder::StopEngine()
{
    if (m_captureTask) {
        m_captureTask->Stop();
        delete m_captureTask;
        m_captureTask = nullptr;
    }
    if (AvPacker* packer = m_packer.exchange(nullptr)) {
        packer->Stop();
        delete packer;
    }
    return 0;
}

int ScreenRecorder::OnScreenFrame(MMPacket* frame)
{
    AvPacker* packer = m_packer;
    if (!packer) {
        frame->Release();
        return 0;
    }
    const double t = static_cast<double>(m_clock.ElapsedUs()) / 1000.0;
    const int64_t pts = static_cast<int64_t>(t / m_frameTick + 0.5);
    LogDebug(&g_log, "capture a video frame, size = %d , pts=%d\n", frame->size, static_cast<int>(pts));
    MMPacket record = *frame;
    record.type = 0;
    record.pts = pts;
    packer->Push(&record);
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
    ReleaseGrabber();
}
