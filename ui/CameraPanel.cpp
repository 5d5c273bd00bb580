#include "CameraPanel.h"

#include <climits>

#include <QByteArray>
#include <QListView>
#include <QMessageBox>
#include <QSignalBlocker>

#include "CameraCapture.h"
#include "CameraListener.h"
#include "MMPacket.h"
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

    videoBox = std::make_unique<VideoBox>();
    videoBox->show();

    ui->cmboxCamera->setView(new QListView());

    LoadCameras();
    // Connected only now: filling the list does not switch cameras.
    connect(ui->cmboxCamera, &QComboBox::currentIndexChanged, this, &CameraPanel::OnCameraChanged);
}

CameraPanel::~CameraPanel()
{
    CloseCamera();
}

void CameraPanel::SetListener(CameraListener* receiver)
{
    listener.store(receiver, std::memory_order_release);
}

void CameraPanel::Shutdown()
{
    CloseCamera();
    videoBox->hide();
}

int CameraPanel::LoadCameras()
{
    cameras.clear();
    if (EnumerateCameras(&cameras) < 0)
        LogError(&g_log, "CameraPanel: the cameras cannot be listed \n");
    for (size_t i = 0; i < cameras.size(); i++) {
        const int item = static_cast<int>(i);
        ui->cmboxCamera->insertItem(item, ToQString(cameras[i].friendlyName));
        ui->cmboxCamera->setItemData(item, QByteArray::fromStdString(cameras[i].devicePath), Qt::UserRole);
    }
    if (cameras.empty()) {
        LogError(&g_log, "CameraPanel: no camera found \n");
        return 0;
    }
    const int current = ui->cmboxCamera->currentIndex();
    OpenCamera(cameras[current >= 0 && size_t(current) < cameras.size() ? size_t(current) : 0].devicePath);
    return 0;
}

int CameraPanel::OpenCamera(const std::string& devicePath)
{
    auto capture = std::make_unique<CameraCapture>();
    if (capture->Open(devicePath, this) < 0) {
        ClearPicture();
        LogError(&g_log, "CameraPanel: cannot open the camera %s \n", devicePath.c_str());
        return -1;
    }
    camera = std::move(capture);
    openPath = devicePath;
    generation.fetch_add(1);
    pictureWidth = camera->width;
    pictureHeight = camera->height;
    pictureCompression = camera->compression;
    pictureBits = camera->bitsPerPixel;
    LogDebug(&g_log, "camera picture : %dx%d, bpp=%d \n", pictureWidth, pictureHeight, pictureBits);

    int fps = 15;
    camera->GetFrameRate(&fps);
    LogDebug(&g_log, "fps = %d \n", fps);
    int quality[3] = { kQualityNotReported, kQualityNotReported, kQualityNotReported };
    camera->GetVideoQuality(&quality[0], &quality[1], &quality[2]);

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
    if (camera->Run() < 0) {
        LogError(&g_log, "CameraPanel: the camera %s does not stream \n", devicePath.c_str());
        CloseCamera();
        ClearPicture();
        return -1;
    }
    if (pictureWidth > 0 && pictureHeight > 0)
        videoBox->SetVideoSize(pictureWidth, pictureHeight);
    return 0;
}

int CameraPanel::CloseCamera()
{
    // The camera stops first, so that no picture is pushed into a preview
    // that is stopping.
    if (camera) {
        camera->Stop();
        camera->Close();
        camera.reset();
    }
    openPath.clear();
    StopPreview();
    return 0;
}

int CameraPanel::StartPreview()
{
    renderer = std::make_unique<VideoRenderer>();
    if (renderer->Init(videoBox->VideoWindow(), pictureWidth, pictureHeight, pictureBits, pictureCompression)
        == 0) {
        previewTask = std::make_unique<PreviewTask>(renderer.get());
        previewTask->Start();
        return 0;
    }
    LogError(&g_log, "CameraPanel: no preview for pictures %dx%d, bpp=%d, compression=0x%08x \n", pictureWidth,
             pictureHeight, pictureBits, pictureCompression);
    ui->chkPreview->setEnabled(false);
    QMessageBox::information(this, ToQString("提示"), ToQString("无法预览,请重新安装显卡驱动!"), QMessageBox::Ok);
    renderer->Release();
    renderer.reset();
    return -1;
}

int CameraPanel::StopPreview()
{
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

void CameraPanel::ClearPicture()
{
    pictureWidth = 0;
    pictureHeight = 0;
    pictureBits = 0;
    pictureCompression = 0;
}

int CameraPanel::OnSampleBuffer(double sampleTime, unsigned char* buffer, long length)
{
    PreviewTask* task = previewTask.get();
    if (task && buffer && length > 0 && length <= INT32_MAX) {
        MMPacket frame;
        if (frame.CopyFrom(buffer, static_cast<int32_t>(length), 0) == 0) {
            frame.type = 0;
            task->PushFrame(frame);
        }
    }
    CameraListener* receiver = listener.load(std::memory_order_acquire);
    if (receiver)
        receiver->OnCameraFrame(sampleTime, buffer, length);
    return 0;
}

void CameraPanel::OnCameraGone()
{
    emit cameraGoneQueued(generation.load());
}

void CameraPanel::OnCameraGoneHere(int gen)
{
    // A camera closed or switched since the news was sent is not the one gone.
    if (!camera || gen != generation.load())
        return;
    LogInfo(&g_log, "CameraPanel: the camera %s was unplugged \n", openPath.c_str());
    CloseCamera();
    ClearPicture();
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
        if (pictureWidth > 0 && pictureHeight > 0)
            videoBox->SetVideoSize(pictureWidth, pictureHeight);
        videoBox->showNormal();
    } else {
        videoBox->hide();
    }
    return 0;
}

int CameraPanel::OnCameraQualityChanged(int)
{
    if (camera)
        camera->SetVideoQuality(ui->ctlBrightness->value(), ui->ctlContrast->value(), ui->ctlSaturation->value());
    return 0;
}

int CameraPanel::OnCameraFrameRateChanged(int val)
{
    if (camera)
        camera->SetFrameRate(val);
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
