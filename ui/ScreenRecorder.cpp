#include "ScreenRecorder.h"

#include <QImage>
#include <QMessageBox>
#include <QScreen>

#include "CameraPanel.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "ScreenBackend.h"
#include "ScreenFit.h"
#include "Startup.h"
#include "StringConv.h"
#include "ui_ScreenRecorder.h"

ScreenRecorder::ScreenRecorder(QWidget* parent)
    : RecorderWindow(parent)
    , ui(std::make_unique<Ui::ScreenRecorder>())
{
    // An X server's screen is attached at once. A Wayland desktop asks the
    // user before it shares the screen: that waits for the first recording
    // or region pick.
    if (m_screen.Backend() == ScreenBackend::kX11)
        m_screen.Prepare();

    ui->setupUi(this);
    SetUpRecorderWindow({ ui->btnStart, ui->btnStop, ui->textTimer, ui->btnFolder, ui->btnHelp, ui->volumePanel });
    connect(ui->btnOpenCamera, &QToolButton::clicked, this, &ScreenRecorder::OnBtnCamera);
    ui->screenPanel->SetOwner(this);
    if (m_screen.Backend() == ScreenBackend::kWayland) {
        ScreenStill still;
        still.ready = [this] { return ReadyStill(); };
        still.take = [this] { return TakeStill(); };
        ui->screenPanel->UseScreenSource(still, [this] { return QSize(m_screen.Width(), m_screen.Height()); });
    }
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

    // The screen first: on Wayland the desktop may ask the user, and the
    // whole screen's size is the source's. Neither wait is part of the
    // recording.
    const int prepared = PrepareScreen();
    if (m_tornDown)
        return 0;
    if (prepared < 0) {
        LogError(&g_log, "screen recorder: the screen cannot be read\n");
        RefuseStart(ScreenUnreadableMessage());
        return -1;
    }

    ui->screenPanel->Apply();
    const QRect region = ui->screenPanel->GetRegion();
    // The notice comes before anything is started, so the time it stays open
    // is not part of the recording.
    if (ui->screenPanel->GetSourceMode() == ScreenPanel::WholeScreen && region.height() > 800) {
        QMessageBox::information(this, ToQString("提示"), ToQString("屏幕分辨率太大，建议调低到 1366x768 或以下。"));
        if (m_tornDown)
            return 0;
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

int ScreenRecorder::PrepareScreen()
{
    if (m_screen.Backend() != ScreenBackend::kWayland)
        return m_screen.Prepare();
    const std::string saved = LoadConfigValue(kScreenRestoreTokenKey);
    m_screen.SetRestoreToken(saved);
    const int rc = m_screen.Prepare();
    // The portal hands out a new token with every sharing; the old one may
    // be good for one use only.
    const std::string token = m_screen.RestoreToken();
    if (!token.empty() && token != saved && SaveConfigValue(kScreenRestoreTokenKey, token) == 0)
        LogInfo(&g_log, "screen recorder: the desktop's permission to share the screen is kept in the settings\n");
    return rc;
}

QString ScreenRecorder::ScreenUnreadableMessage() const
{
    return UnreadableScreenMessage(m_screen.Backend(), m_screen.LastFailure(), m_screen.LastFailureFigure());
}

QString ScreenRecorder::UnreadableScreenMessage(ScreenBackend backend, ScreenSource::Failure failure,
                                                uint64_t figure)
{
    if (backend != ScreenBackend::kWayland) {
        switch (failure) {
        case ScreenSource::Failure::kNoSharedMemory:
            return ToQString("无法读取屏幕画面：无法连接 X 服务器的共享内存扩展 (MIT-SHM)。");
        case ScreenSource::Failure::kColourDepth:
            if (figure == 24 || figure == 32)
                return ToQString("无法读取屏幕画面：屏幕的像素格式不受支持（颜色深度 %1 位，但不是蓝、绿、红"
                                 "顺序的真彩色）。本程序只能录制 24 位或 32 位真彩色的屏幕。")
                    .arg(figure);
            return ToQString("无法读取屏幕画面：屏幕的颜色深度是 %1 位，本程序只能录制 24 位或 32 位"
                             "（真彩色）的屏幕。\n\n请把显示的颜色深度改为 24 位，例如在显示设置中，"
                             "或用 X 服务器、VNC 服务器的 -depth 24 选项。")
                .arg(figure);
        case ScreenSource::Failure::kSharedMemoryLimit:
            return ToQString("无法读取屏幕画面：系统的共享内存限制不允许建立屏幕所需的 %1 MB 共享内存段。\n\n"
                             "请调高系统的共享内存限制（sysctl 的 kernel.shmmax、kernel.shmall 和 "
                             "kernel.shmmni），或调低屏幕分辨率。\n%2")
                .arg((figure + 1024 * 1024 - 1) / (1024 * 1024))
                .arg(ToQString(SeeTheLogText()));
        case ScreenSource::Failure::kUnavailable:
            return ToQString("无法读取屏幕画面：无法连接 X 服务器。\n%1").arg(ToQString(SeeTheLogText()));
        default:
            return ToQString("无法读取屏幕画面：X 服务器的屏幕无法读取。\n%1").arg(ToQString(SeeTheLogText()));
        }
    }
    switch (failure) {
    case ScreenSource::Failure::kUnavailable:
        return ToQString("无法读取屏幕画面：这个 Wayland 桌面没有提供屏幕共享服务"
                         "（xdg-desktop-portal 的 ScreenCast 接口）。\n\n"
                         "请安装 xdg-desktop-portal 和与桌面相配的后端（例如 xdg-desktop-portal-gnome、"
                         "xdg-desktop-portal-kde 或 xdg-desktop-portal-wlr），然后重新登录。");
    case ScreenSource::Failure::kRefused:
        return ToQString("没有得到共享屏幕的许可：屏幕共享对话框被取消了。\n\n"
                         "再次开始录制时会重新询问；请在对话框中选择要录制的屏幕并允许共享。");
    default:
        return ToQString("无法读取屏幕画面：桌面的屏幕共享服务或 PipeWire 出了错。\n%1")
            .arg(ToQString(SeeTheLogText()));
    }
}

bool ScreenRecorder::ReadyStill()
{
    if (m_recording || m_busy || m_tornDown)
        return false;
    BusyScope busy(m_busy);
    const int prepared = PrepareScreen();
    if (m_tornDown)
        return false;
    if (prepared < 0) {
        LogError(&g_log, "screen recorder: the screen cannot be read for the region picker\n");
        QMessageBox::warning(this, ToQString("无法选择区域"), ScreenUnreadableMessage());
        return false;
    }
    return true;
}

QImage ScreenRecorder::TakeStill()
{
    if (m_tornDown || !m_screen.IsOpen())
        return QImage();
    // The pictures' bytes are those of a 32-bit image with an unused top byte.
    QImage still(m_screen.Width(), m_screen.Height(), QImage::Format_RGB32);
    if (still.isNull() || still.bytesPerLine() != qsizetype(m_screen.Width()) * 4 || m_screen.CopyScreen(still.bits()) < 0) {
        LogError(&g_log, "screen recorder: no picture of the screen for the region picker\n");
        return QImage();
    }
    return still;
}

QString ScreenRecorder::SourceLostMessage(const QString& file) const
{
    if (m_screen.LastFailure() != ScreenSource::Failure::kEnded)
        return RecorderWindow::SourceLostMessage(file);
    return ToQString("屏幕共享已经结束（在桌面上停止了共享，或桌面的屏幕共享服务退出了），录制已停止：\n%1\n\n"
                     "停止前录下的内容已保存在这个文件中。再次开始录制时会重新请求共享屏幕。")
        .arg(file);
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
    // The whole screen at a size of another shape is not stretched.
    setup.keepShape = true;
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
        RefuseStart(ToQString("无法截取所选的屏幕区域 (%1,%2,%3,%4)。\n%5")
                        .arg(region.x())
                        .arg(region.y())
                        .arg(region.width())
                        .arg(region.height())
                        .arg(ToQString(SeeTheLogText())));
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
    // Below the button, as far as the screen lets it.
    if (QScreen* screen = m_cameraPanel->screen())
        m_cameraPanel->move(FitOnScreen(m_cameraPanel->frameGeometry(), screen->availableGeometry()));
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
