#include "CameraRecorder.h"

#include <QMessageBox>

#include "CameraPanel.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "Startup.h"
#include "StringConv.h"
#include "VolumePanel.h"
#include "ui_CameraRecorder.h"

namespace {

// What the packer takes from a camera: uncompressed pictures of 24 or 32 bits,
// or YUY2.
bool Recordable(int32_t bits, uint32_t compression)
{
    if (compression == MediaFormat::kUncompressed)
        return bits == 24 || bits == 32;
    return compression == MediaFormat::kFourccYUY2 && bits == 16;
}

} // namespace

CameraRecorder::CameraRecorder(QWidget* parent)
    : RecorderWindow(parent)
    , ui(std::make_unique<Ui::CameraRecorder>())
{
    ui->setupUi(this);
    SetUpRecorderWindow({ ui->btnStart, ui->btnStop, ui->textTimer, ui->btnFolder, ui->btnHelp, ui->volumePanel });
    // The camera's pictures go straight into the session, which takes them
    // while it records.
    ui->cameraPanel->SetListener(&m_session);
    connect(ui->cameraPanel, &CameraPanel::cameraGone, this, &CameraRecorder::OnCameraGone);
}

CameraRecorder::~CameraRecorder()
{
    Teardown();
}

int CameraRecorder::OnStartRecord()
{
    if (m_recording || m_busy || m_tornDown)
        return 0;
    BusyScope busy(m_busy);

    CameraPanel* camera = ui->cameraPanel;
    const int32_t width = camera->PictureWidth();
    const int32_t height = camera->PictureHeight();
    const int32_t bits = camera->PictureBits();
    const uint32_t compression = camera->PictureCompression();
    if (!camera->IsCameraOpen() || width <= 0 || height <= 0) {
        LogError(&g_log, "camera recorder: no camera is open\n");
        RefuseStart(ToQString("没有打开的摄像头，无法录像。\n请接上摄像头后在“摄像头”一栏中选择它。"));
        return 0;
    }
    if (!Recordable(bits, compression)) {
        LogError(&g_log, "camera recorder: the camera's pictures (%d bits, format %08X) cannot be recorded\n", bits,
                 compression);
        RefuseStart(ToQString("摄像头的画面格式无法录制（只支持 YUY2、MJPG 和 RGB）。"));
        return 0;
    }

    RecordingSetup setup;
    setup.folder = g_videoFolder;
    setup.tag = "camera";
    setup.source = camera->Input()->Picture();
    setup.outputWidth = width;
    setup.outputHeight = height;
    setup.fps = kFrameRate;
    std::string reason;
    if (m_session.Start(setup, reason) < 0) {
        LogError(&g_log, "camera recorder: cannot write %s\n", m_session.FileName().c_str());
        RefuseFile(reason);
        return 0;
    }
    m_fileName = m_session.FileName();
    StartSound();
    ui->volumePanel->setEnabled(false);
    ui->cameraPanel->setEnabled(false);
    m_recording = true;
    ShowRecording(true);
    LogInfo(&g_log, "camera recording started: %s\n", m_fileName.c_str());
    return 0;
}

int CameraRecorder::OnStopRecord()
{
    if (!m_recording || m_busy)
        return 0;
    BusyScope busy(m_busy);
    // The recording ends at this moment: the sound captured up to it goes in,
    // then the session takes no more pictures and finishes the file.
    StopSound(OS_MonotonicUs());
    m_session.Stop();
    m_recording = false;
    ShowRecording(false);
    ui->volumePanel->setEnabled(true);
    ui->cameraPanel->setEnabled(true);
    LogInfo(&g_log, "camera recording stopped: %s\n", m_fileName.c_str());
    return 0;
}

void CameraRecorder::OnCameraGone()
{
    if (!m_recording || m_tornDown)
        return;
    OnStopRecord();
    LogError(&g_log, "camera recorder: the camera was unplugged, recording stopped: %s\n", m_fileName.c_str());
    QMessageBox::warning(this, ToQString("录像已停止"),
                         ToQString("摄像头已断开，录像已停止。\n已录下的内容保存在：\n%1").arg(ToQString(m_fileName)));
}

void CameraRecorder::Teardown()
{
    if (m_tornDown)
        return;
    m_tornDown = true;
    if (m_recording) {
        m_busy = false;
        OnStopRecord();
    }
    ui->cameraPanel->SetListener(nullptr);
    ui->cameraPanel->Shutdown();
    ui->volumePanel->Shutdown();
    m_sound.Close();
}
