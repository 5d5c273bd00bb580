#include "CameraRecorder.h"

#include <QFile>
#include <QMessageBox>

#include "AvPacker.h"
#include "CameraPanel.h"
#include "MMPacket.h"
#include "OS_Log.h"
#include "RecordingName.h"
#include "StringConv.h"
#include "VolumePanel.h"
#include "ui_CameraRecorder.h"

namespace {

constexpr int kAudioRate = 44100;
constexpr uint32_t kFourccYUY2 = 0x32595559;

// What the packer takes from a camera: uncompressed pictures of 24 or 32 bits,
// or YUY2.
bool Recordable(int32_t bits, uint32_t compression)
{
    if (compression == 0)
        return bits == 24 || bits == 32;
    return compression == kFourccYUY2 && bits == 16;
}

} // namespace

CameraRecorder::CameraRecorder(QWidget* parent)
    : RecorderWindow(parent)
    , ui(std::make_unique<Ui::CameraRecorder>())
{
    m_pictureLock.Create();
    ui->setupUi(this);
    SetUpRecorderWindow({ ui->btnStart, ui->btnStop, ui->textTimer, ui->btnFolder, ui->btnHelp, ui->volumePanel });
    ui->cameraPanel->SetListener(this);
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

    m_frameTick = 1000.0 / kFrameRate;
    m_audioTick = 1000.0 / kAudioRate;
    m_fileName = MakeRecordingFileName("camera");
    AvPacker* packer = new AvPacker();
    packer->SetListener(this);
    if (packer->Open(m_fileName.c_str(), width, height, bits, compression, width, height, kFrameRate) < 0) {
        delete packer;
        LogError(&g_log, "camera recorder: cannot write %s\n", m_fileName.c_str());
        RefuseStart(ToQString("无法创建录像文件：\n%1\n\n请在“系统设置”中检查输出目录是否存在并且可写。")
                        .arg(ToQString(m_fileName)));
        QFile::remove(ToQString(m_fileName));
        return 0;
    }
    m_pictureBytes = static_cast<long>(width) * height * bits / 8;

    m_pictureLock.Lock();
    m_packer = packer;
    m_clock.Start(0);
    m_pictureLock.Unlock();
    ui->volumePanel->StartRecording();
    ui->volumePanel->setEnabled(false);
    ui->cameraPanel->setEnabled(false);
    // Pictures are let through last.
    m_recording = true;
    ShowRecording(true);
    LogInfo(&g_log, "camera recording started: %s\n", m_fileName.c_str());
    return 0;
}

int CameraRecorder::OnCameraFrame(double, unsigned char* buffer, long length)
{
    if (!m_recording || !buffer || length <= 0)
        return 0;
    // A picture shorter than the camera's own size is damaged: the converter
    // would read past its end.
    if (length < m_pictureBytes) {
        LogDebug(&g_log, "drop a short camera picture: %ld of %ld bytes\n", length, m_pictureBytes);
        return 0;
    }
    const double t = static_cast<double>(m_clock.ElapsedUs()) / 1000.0;
    MMPacket record;
    if (record.CopyFrom(buffer, static_cast<int32_t>(m_pictureBytes), static_cast<int64_t>(t / m_frameTick + 0.5)) < 0)
        return 0;
    record.type = 0;
    m_pictureLock.Lock();
    AvPacker* packer = m_recording ? m_packer.load() : nullptr;
    if (packer)
        packer->Push(&record);
    m_pictureLock.Unlock();
    if (!packer)
        record.Release();
    return 0;
}

int CameraRecorder::OnStopRecord()
{
    if (!m_recording || m_busy)
        return 0;
    BusyScope busy(m_busy);
    // Sound stops before StopRecording returns; pictures once the packer is
    // taken away under the lock. Nothing waits on a guess.
    ui->volumePanel->StopRecording();
    m_pictureLock.Lock();
    m_recording = false;
    AvPacker* packer = m_packer.exchange(nullptr);
    m_pictureLock.Unlock();
    if (packer) {
        packer->Stop();
        delete packer;
    }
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
}
