#include "CameraPanel.h"

#include <climits>

#include <QByteArray>
#include <QEvent>
#include <QListView>
#include <QMessageBox>
#include <QShowEvent>
#include <QSignalBlocker>

#include "OS_Log.h"
#include "PreviewTask.h"
#include "StringConv.h"
#include "VideoBox.h"
#include "VideoRenderer.h"
#include "ui_CameraPanel.h"

namespace {
// Asked for with a value above any percentage, a picture quality the device
// does not report comes back as it went in.
constexpr int kQualityNotReported = 1000;
} // namespace

CameraPanel::CameraPanel(QWidget* parent)
    : QFrame(parent, Qt::WindowFlags())
    , ui(std::make_unique<Ui::CameraPanel>())
{
    ui->setupUi(this);
    // As a floating panel of its own it never keeps the program running.
    setAttribute(Qt::WA_QuitOnClose, false);

    connect(ui->chkPreview, &QCheckBox::stateChanged, this, &CameraPanel::OnCheckPreview);
    connect(ui->ctlBrightness, &QSlider::valueChanged, this, &CameraPanel::OnCameraQualityChanged);
    connect(ui->ctlContrast, &QSlider::valueChanged, this, &CameraPanel::OnCameraQualityChanged);
    connect(ui->ctlSaturation, &QSlider::valueChanged, this, &CameraPanel::OnCameraQualityChanged);
    connect(ui->ctlFrameRate, &QSpinBox::valueChanged, this, &CameraPanel::OnCameraFrameRateChanged);
    connect(this, &CameraPanel::cameraGoneQueued, this, &CameraPanel::OnCameraGoneHere, Qt::QueuedConnection);
    camera.SetListener(this);

    videoBox = std::make_unique<VideoBox>();
    videoBox->show();

    ui->cmboxCamera->setView(new QListView());
    ui->cmboxCamera->installEventFilter(this);

    LoadCameras();
    // Connected only now: filling the list does not switch cameras.
    connect(ui->cmboxCamera, &QComboBox::currentIndexChanged, this, &CameraPanel::OnCameraChanged);
}

CameraPanel::~CameraPanel()
{
    CloseCamera();
}

void CameraPanel::Shutdown()
{
    shutDown = true;
    CloseCamera();
    videoBox->hide();
}

void CameraPanel::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    if (event->spontaneous() || shutDown)
        return;
    if (cameras.empty())
        LoadCameras();
    if (ui->chkPreview->isChecked() && ui->chkPreview->isEnabled() && !videoBox->isVisible())
        videoBox->showNormal();
}

bool CameraPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->cmboxCamera && event->type() == QEvent::MouseButtonPress && cameras.empty() && !shutDown)
        LoadCameras();
    return QFrame::eventFilter(watched, event);
}

void CameraPanel::ShowCameraHint()
{
    const bool none = cameras.empty();
    ui->textNoCamera->setVisible(none);
    ui->frame->setVisible(!none);
}

int CameraPanel::LoadCameras()
{
    cameras.clear();
    if (EnumerateCameras(&cameras) < 0)
        LogError(&g_log, "CameraPanel: the cameras cannot be listed \n");
    {
        // Filling the list is not choosing a camera.
        const QSignalBlocker quiet(ui->cmboxCamera);
        ui->cmboxCamera->clear();
        for (size_t i = 0; i < cameras.size(); i++) {
            const int item = static_cast<int>(i);
            ui->cmboxCamera->insertItem(item, ToQString(cameras[i].friendlyName));
            ui->cmboxCamera->setItemData(item, QByteArray::fromStdString(cameras[i].devicePath), Qt::UserRole);
        }
    }
    ShowCameraHint();
    const bool again = listed;
    listed = true;
    if (cameras.empty()) {
        if (again)
            LogInfo(&g_log, "CameraPanel: still no camera \n");
        else
            LogError(&g_log, "CameraPanel: no camera found \n");
        return 0;
    }
    const int current = ui->cmboxCamera->currentIndex();
    OpenCamera(cameras[current >= 0 && size_t(current) < cameras.size() ? size_t(current) : 0].devicePath);
    return 0;
}

int CameraPanel::OpenCamera(const std::string& devicePath)
{
    if (camera.Open(devicePath) < 0)
        return -1;
    const PictureFormat& picture = camera.Picture();

    int fps = 15;
    camera.GetFrameRate(&fps);
    LogDebug(&g_log, "fps = %d \n", fps);
    int quality[3] = { kQualityNotReported, kQualityNotReported, kQualityNotReported };
    camera.GetVideoQuality(&quality[0], &quality[1], &quality[2]);

    // The controls clamp to their ranges; each one whose value changes sends
    // it straight back to the device through its slot.
    ui->ctlFrameRate->setValue(fps);
    QSlider* const sliders[3] = { ui->ctlBrightness, ui->ctlContrast, ui->ctlSaturation };
    for (int i = 0; i < 3; i++) {
        if (quality[i] != kQualityNotReported)
            sliders[i]->setValue(quality[i]);
    }

    // The preview is ready before the first picture comes; the box takes the
    // picture's size only once the camera really streams.
    StartPreview();
    if (camera.Run() < 0) {
        CloseCamera();
        camera.ClearPicture();
        return -1;
    }
    if (picture.width > 0 && picture.height > 0)
        videoBox->SetVideoSize(picture.width, picture.height);
    return 0;
}

int CameraPanel::CloseCamera()
{
    // The camera stops first, so that no picture is pushed into a preview
    // that is stopping.
    camera.Close();
    StopPreview();
    return 0;
}

int CameraPanel::StartPreview()
{
    const PictureFormat& picture = camera.Picture();
    renderer = std::make_unique<VideoRenderer>();
    if (renderer->Init(videoBox->VideoWindow(), picture.width, picture.height, picture.bitsPerPixel,
                       picture.compression)
        == 0) {
        previewTask = std::make_unique<PreviewTask>(renderer.get());
        previewTask->Start();
        camera.SetPreview(previewTask.get());
        return 0;
    }
    LogError(&g_log, "CameraPanel: no preview for pictures %dx%d, bpp=%d, compression=0x%08x \n", picture.width,
             picture.height, picture.bitsPerPixel, picture.compression);
    ui->chkPreview->setEnabled(false);
    QMessageBox::information(this, ToQString("提示"), ToQString("无法预览，请重新安装显卡驱动！"), QMessageBox::Ok);
    renderer->Release();
    renderer.reset();
    return -1;
}

int CameraPanel::StopPreview()
{
    camera.SetPreview(nullptr);
    if (previewTask) {
        previewTask->Stop();
        previewTask.reset();
    }
    if (renderer) {
        renderer->Release();
        renderer.reset();
    }
    return 0;
}

void CameraPanel::OnCameraLost(int gen)
{
    emit cameraGoneQueued(gen);
}

void CameraPanel::OnCameraGoneHere(int gen)
{
    // A camera closed or switched since the news was sent is not the one gone.
    if (!camera.IsOpen() || gen != camera.Generation())
        return;
    LogInfo(&g_log, "CameraPanel: the camera %s was unplugged \n", camera.DevicePath().c_str());
    CloseCamera();
    camera.ClearPicture();
    // The list shows no camera; none is opened behind the user's back, and
    // any can be chosen again.
    {
        const QSignalBlocker quiet(ui->cmboxCamera);
        ui->cmboxCamera->setCurrentIndex(-1);
    }
    emit cameraGone();
}

int CameraPanel::OnCheckPreview()
{
    if (ui->chkPreview->isChecked()) {
        const PictureFormat& picture = camera.Picture();
        if (picture.width > 0 && picture.height > 0)
            videoBox->SetVideoSize(picture.width, picture.height);
        videoBox->showNormal();
    } else {
        videoBox->hide();
    }
    return 0;
}

int CameraPanel::OnCameraQualityChanged(int)
{
    camera.SetVideoQuality(ui->ctlBrightness->value(), ui->ctlContrast->value(), ui->ctlSaturation->value());
    return 0;
}

int CameraPanel::OnCameraFrameRateChanged(int val)
{
    camera.SetFrameRate(val);
    return 0;
}

int CameraPanel::OnCameraChanged(int index)
{
    if (index < 0 || size_t(index) >= cameras.size()) {
        LogError(&g_log, "CameraPanel: there is no camera %d \n", index);
        return 0;
    }
    CloseCamera();
    OpenCamera(cameras[size_t(index)].devicePath);
    return 0;
}
