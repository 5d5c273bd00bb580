// The camera panel on the test X server with the in-process fake camera
// behind the camera layer: listing and choosing cameras, the controls acting
// on the device, pictures on their way to the listener and into the floating
// box on screen, failures of the camera and of the preview, shutdown, unplug.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QThread>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "CameraCapture.h"
#include "CameraListener.h"
#include "CameraPanel.h"
#include "CameraTestSupport.h"
#include "FakeV4l2Device.h"
#include "OS_Log.h"
#include "PreviewTestSupport.h"
#include "Startup.h"
#include "V4l2Syscalls.h"
#include "VideoBox.h"

namespace {

constexpr uint32_t kYUY2 = CameraCapture::kFourccYUY2;
constexpr uint32_t kYV12 = CameraCapture::kFourccYV12;
using Control = FakeV4l2Device::Control;

// Counts the pictures it receives and those whose length is not the one expected.
class CountingListener : public CameraListener {
public:
    explicit CountingListener(long expectedLength) : expected(expectedLength) {}
    int OnCameraFrame(double, int64_t, unsigned char* buffer, long length) override
    {
        if (!buffer || length != expected)
            wrong++;
        count++;
        return 0;
    }
    std::atomic<long> expected; // changed only while no camera streams
    std::atomic<int> count{0};
    std::atomic<int> wrong{0};
};

// A fake camera node of the given format whose pictures are the four
// coloured quadrants.
FakeV4l2Device::Node QuadrantCamera(const std::string& name, const std::string& card, uint32_t pixelFormat,
                                    int width, int height, uint32_t pitch = 0)
{
    FakeV4l2Device::Node node = FakeV4l2Device::MakeNode(name, card, FakeV4l2Device::CameraCaps());
    node.pixelFormat = pixelFormat;
    node.width = uint32_t(width);
    node.height = uint32_t(height);
    std::shared_ptr<const std::vector<uint8_t>> picture;
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV: {
        node.bytesPerLine = pitch ? pitch : uint32_t(width) * 2;
        const std::vector<Plane> planes = { { uint32_t(height), uint32_t(width) * 2, node.bytesPerLine } };
        node.sizeImage = uint32_t(PaddedBytes(planes));
        picture = std::make_shared<std::vector<uint8_t>>(Padded(QuadrantPicture(kYUY2, width, height), planes));
        break;
    }
    case V4L2_PIX_FMT_YVU420:
        node.bytesPerLine = uint32_t(width);
        node.sizeImage = uint32_t(width * height * 3 / 2);
        picture = std::make_shared<std::vector<uint8_t>>(QuadrantPicture(kYV12, width, height));
        break;
    case V4L2_PIX_FMT_MJPEG: {
        uint8_t colours[4][3];
        for (int q = 0; q < 4; q++) {
            const QColor c = ToRgb(kQuadrants[q]);
            colours[q][0] = uint8_t(c.red());
            colours[q][1] = uint8_t(c.green());
            colours[q][2] = uint8_t(c.blue());
        }
        node.bytesPerLine = 0;
        node.sizeImage = uint32_t(width * height * 2);
        picture = std::make_shared<std::vector<uint8_t>>(QuadrantJpeg(width, height, colours, AV_PIX_FMT_YUVJ422P));
        break;
    }
    default: // any other format: bytes the preview cannot draw
        node.bytesPerLine = uint32_t(width) * 3;
        node.sizeImage = uint32_t(width * height * 3);
        picture = std::make_shared<std::vector<uint8_t>>(node.sizeImage, 0x80);
        break;
    }
    node.frames = [picture](uint32_t) { return *picture; };
    node.controls[V4L2_CID_BRIGHTNESS] = Control{ 0, 255, 1, 128 };
    node.controls[V4L2_CID_CONTRAST] = Control{ -64, 64, 1, 0 };
    node.controls[V4L2_CID_SATURATION] = Control{ 0, 100, 1, 30 };
    node.numerator = 1;
    node.denominator = 15;
    return node;
}

// The floating box of the panel that lives.
VideoBox* Box()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (VideoBox* box = qobject_cast<VideoBox*>(w))
            return box;
    return nullptr;
}

// The picture area of the box as the X server shows it.
QImage ShownPicture(VideoBox* box)
{
    QWidget* area = box->VideoWindow();
    const QPoint at = area->mapTo(box, QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(box->winId(), at.x(), at.y(), area->width(), area->height())
        .toImage();
}

// Answers the message boxes that come up from within their exec(): keeps
// their title, text and number of buttons, and presses OK.
class MessageBoxAnswer {
public:
    MessageBoxAnswer()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            buttons = int(box->buttons().size());
            seen++;
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        });
        m_timer.start();
    }
    QString title, text;
    int buttons = 0;
    int seen = 0;

private:
    QTimer m_timer;
};

class CameraPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        UseUtf8Locale();
        App();
    }
    void SetUp() override { NewDevice(); }
    void TearDown() override
    {
        panel.reset();
        EXPECT_EQ(messages.seen, expectedMessages);
        EXPECT_EQ(Box(), nullptr);
        EXPECT_EQ(fake->OpenDescriptors(), 0);
        EXPECT_EQ(fake->MappedBuffers(), 0);
        SetV4l2Syscalls(nullptr);
    }

    // A fresh device without nodes, for the next case of a table.
    void NewDevice()
    {
        ASSERT_FALSE(panel);
        SetV4l2Syscalls(nullptr);
        device = std::make_unique<FakeV4l2Device>();
        fake = device.get();
        SetV4l2Syscalls(fake);
    }

    CameraPanel& MakePanel()
    {
        panel = std::make_unique<CameraPanel>();
        QCoreApplication::processEvents();
        return *panel;
    }
    QComboBox* Cameras() { return panel->findChild<QComboBox*>("cmboxCamera"); }
    QCheckBox* Preview() { return panel->findChild<QCheckBox*>("chkPreview"); }
    QSpinBox* FrameRate() { return panel->findChild<QSpinBox*>("ctlFrameRate"); }
    QSlider* Slider(const char* name) { return panel->findChild<QSlider*>(name); }
    int Value(const std::string& node, uint32_t control) { return fake->Get(node).controls.at(control).value; }
    int Writes(const std::string& node, uint32_t control) { return fake->Get(node).controls.at(control).writes; }

    // Makes pictures on `node` until the box shows the quadrants; the errors
    // of the last look otherwise.
    std::string WaitForQuadrants(const std::string& node)
    {
        VideoBox* box = Box();
        if (!box)
            return "no box";
        // Wholly on the screen, whatever size it has taken.
        box->move(0, 0);
        std::string errors;
        PumpUntil(30000, [&] {
            fake->Produce(node, 1);
            errors = QuadrantErrors(ShownPicture(box));
            return errors.empty();
        });
        return errors;
    }

    LogLines log;
    // Message boxes are answered, so that an unexpected one fails the test
    // instead of waiting for a user.
    MessageBoxAnswer messages;
    int expectedMessages = 0;
    std::unique_ptr<FakeV4l2Device> device;
    FakeV4l2Device* fake = nullptr;
    std::unique_ptr<CameraPanel> panel;
};

TEST_F(CameraPanelTest, WithoutCameraNothingIsOpenedAndTheBoxKeepsItsSize)
{
    MakePanel();
    EXPECT_EQ(Cameras()->count(), 0);
    EXPECT_FALSE(panel->IsCameraOpen());
    EXPECT_EQ(panel->PictureWidth(), 0);
    EXPECT_EQ(panel->PictureHeight(), 0);
    EXPECT_EQ(panel->PictureBits(), 0);
    EXPECT_EQ(panel->PictureCompression(), 0u);
    EXPECT_TRUE(log.Has(LOG_ERROR, "no camera"));
    ASSERT_NE(Box(), nullptr);
    EXPECT_TRUE(Box()->isVisible());
    const QSize formSize = Box()->size();
    EXPECT_EQ(formSize, QSize(436, 281));

    // The controls act on nothing.
    FrameRate()->setValue(20);
    Slider("ctlBrightness")->setValue(40);
    EXPECT_EQ(fake->Calls(VIDIOC_S_PARM) + fake->Calls(VIDIOC_S_CTRL), 0);

    // Hiding and showing the preview gives the box no size of its own.
    Preview()->setChecked(false);
    EXPECT_FALSE(Box()->isVisible());
    Preview()->setChecked(true);
    EXPECT_TRUE(Box()->isVisible());
    EXPECT_EQ(Box()->size(), formSize);
    EXPECT_TRUE(Preview()->isEnabled());
}

// Without a camera the panel says so, and how to connect one, where the
// camera's controls would be; a camera plugged in afterwards is found when the
// user clicks the list, and the panel is then as it is with a camera.
TEST_F(CameraPanelTest, WithoutCameraThePanelSaysSoAndAClickOnTheListFindsOnePluggedInLater)
{
    MakePanel();
    // Clear of the box, which is looked at on the screen.
    panel->move(700, 0);
    panel->show();
    QLabel* hint = panel->findChild<QLabel*>("textNoCamera");
    QWidget* controls = panel->findChild<QWidget*>("frame");
    ASSERT_NE(hint, nullptr);
    ASSERT_NE(controls, nullptr);
    ASSERT_TRUE(PumpUntil(10000, [&] { return panel->isVisible(); }));
    EXPECT_TRUE(hint->isVisible());
    EXPECT_TRUE(hint->text().startsWith(QString::fromUtf8("没有找到摄像头。"))) << hint->text().toStdString();
    EXPECT_TRUE(hint->text().contains("USB"));
    EXPECT_FALSE(controls->isVisible());
    // The hint is read whole, within the panel.
    EXPECT_TRUE(hint->wordWrap());
    EXPECT_TRUE(panel->rect().contains(hint->geometry()));

    // A click on the list while there is still none changes nothing.
    auto click = [&] {
        const QPointF at(Cameras()->width() / 2.0, Cameras()->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, at, Cameras()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(Cameras(), &press);
        Cameras()->hidePopup();
    };
    click();
    EXPECT_EQ(Cameras()->count(), 0);
    EXPECT_TRUE(hint->isVisible());

    fake->AddNode(QuadrantCamera("video0", "Plugged In", V4L2_PIX_FMT_YUYV, 320, 240));
    click();
    ASSERT_EQ(Cameras()->count(), 1);
    EXPECT_EQ(Cameras()->currentIndex(), 0);
    EXPECT_EQ(Cameras()->itemText(0), "Plugged In");
    EXPECT_TRUE(panel->IsCameraOpen());
    EXPECT_TRUE(fake->Streaming("video0"));
    EXPECT_EQ(fake->Calls(VIDIOC_STREAMON), 1); // opened once
    EXPECT_FALSE(hint->isVisible());
    EXPECT_TRUE(controls->isVisible());
    EXPECT_EQ(Box()->size(), QSize(320, 240));
    EXPECT_EQ(WaitForQuadrants("video0"), "");
}

// The floating panel of screen mode, closed with the box and opened again,
// brings the preview back while "预览" is ticked, and leaves it hidden when
// the user unticked it.
TEST_F(CameraPanelTest, AFloatingPanelOpenedAgainShowsThePreviewAgainWhileTicked)
{
    for (bool ticked : { true, false }) {
        SCOPED_TRACE(ticked ? "ticked" : "not ticked");
        NewDevice();
        fake->AddNode(QuadrantCamera("video0", "Cam", V4L2_PIX_FMT_YUYV, 320, 240));
        MakePanel();
        panel->move(700, 0); // clear of the box
        panel->show();
        ASSERT_EQ(WaitForQuadrants("video0"), "");
        Preview()->setChecked(ticked);

        // Closed as a user closes them: the box first, then the panel.
        Box()->close();
        panel->close();
        ASSERT_TRUE(PumpUntil(10000, [&] { return !Box()->isVisible() && !panel->isVisible(); }));
        EXPECT_TRUE(fake->Streaming("video0"));

        panel->showNormal();
        ASSERT_TRUE(PumpUntil(10000, [&] { return panel->isVisible(); }));
        EXPECT_EQ(Preview()->isChecked(), ticked);
        if (ticked) {
            EXPECT_TRUE(Box()->isVisible());
            EXPECT_EQ(Box()->size(), QSize(320, 240));
            EXPECT_EQ(WaitForQuadrants("video0"), "");
        } else {
            QCoreApplication::processEvents();
            EXPECT_FALSE(Box()->isVisible());
        }
        panel.reset();
    }
}

TEST_F(CameraPanelTest, ListsTheCamerasByNameAndOpensTheFirst)
{
    struct Case {
        const char* what;
        std::vector<std::string> cards;
        bool link; // the first camera has a stable by-id name
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        { "one camera", { "USB Camera" }, false, { "/dev/video0" } },
        { "two cameras", { "Integrated Webcam", "HD Pro Webcam C920" }, true,
          { "/dev/v4l/by-id/usb-Integrated_Webcam-video-index0", "/dev/video1" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewDevice();
        for (size_t i = 0; i < c.cards.size(); i++)
            fake->AddNode(QuadrantCamera("video" + std::to_string(i), c.cards[i], V4L2_PIX_FMT_YUYV,
                                        i == 0 ? 640 : 320, i == 0 ? 480 : 240));
        if (c.link)
            fake->AddLink("usb-Integrated_Webcam-video-index0", "../../video0");

        MakePanel();
        ASSERT_EQ(Cameras()->count(), int(c.cards.size()));
        EXPECT_NE(qobject_cast<QListView*>(Cameras()->view()), nullptr);
        for (size_t i = 0; i < c.cards.size(); i++) {
            EXPECT_EQ(Cameras()->itemText(int(i)).toStdString(), c.cards[i]);
            EXPECT_EQ(Cameras()->itemData(int(i), Qt::UserRole).toByteArray().toStdString(), c.paths[i]);
        }
        EXPECT_EQ(Cameras()->currentIndex(), 0);
        EXPECT_TRUE(panel->IsCameraOpen());
        EXPECT_TRUE(fake->Streaming("video0"));
        if (c.cards.size() > 1) {
            EXPECT_FALSE(fake->Streaming("video1"));
        }
        EXPECT_EQ(fake->OpenDescriptors(), 2); // the device and the stop signal
        EXPECT_EQ(panel->PictureWidth(), 640);
        EXPECT_EQ(panel->PictureHeight(), 480);
        EXPECT_EQ(panel->PictureBits(), 16);
        EXPECT_EQ(panel->PictureCompression(), kYUY2);
        EXPECT_EQ(Box()->size(), QSize(640, 480));
        EXPECT_TRUE(Box()->isVisible());
        EXPECT_TRUE(Preview()->isEnabled());
        panel.reset();
        EXPECT_EQ(fake->OpenDescriptors(), 0);
    }
}

TEST_F(CameraPanelTest, OpeningShowsTheDeviceSettingsAndWritesBackWhatTheControlsClamp)
{
    struct Case {
        const char* what;
        uint32_t rateDenominator;   // the device's frames a second
        Control brightness;
        bool hasContrast;
        Control saturation;
        int frameRate;              // shown
        int sliders[3];             // shown
        std::pair<uint32_t, uint32_t> rateSet; // {0, 0}: none
        int values[3];              // on the device afterwards (contrast: -1000 when missing)
        int saturationWrites;
    };
    const Case cases[] = {
        // 30 a second shows as 25 and 25 is asked for at once; brightness at the
        // top reads as 100 %, shows as 99 and is set to 99 %.
        { "fast camera, brightness at the top", 30, Control{ 0, 255, 1, 255 }, true, Control{ 0, 100, 1, 30 }, 25,
          { 99, 50, 30 }, { 1, 25 }, { 252, 0, 30 }, 1 },
        // 15 a second stays and nothing is written; 7 a second shows as 10.
        { "15 a second", 15, Control{ 0, 255, 1, 128 }, true, Control{ 0, 100, 1, 30 }, 15, { 50, 50, 30 },
          { 0, 0 }, { 127, 0, 30 }, 1 },
        { "7 a second", 7, Control{ 0, 255, 1, 128 }, true, Control{ 0, 100, 1, 30 }, 10, { 50, 50, 30 },
          { 1, 10 }, { 127, 0, 30 }, 1 },
        // A control that cannot be read keeps its slider and is never written;
        // a missing one is left alone.
        { "unreadable saturation, no contrast", 15, Control{ -64, 64, 1, 32 }, false,
          Control{ 0, 100, 1, 30, 0, 1, true }, 15, { 75, 0, 0 }, { 0, 0 }, { 32, -1000, 30 }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewDevice();
        FakeV4l2Device::Node node = QuadrantCamera("video0", "Cam", V4L2_PIX_FMT_YUYV, 64, 48);
        node.denominator = c.rateDenominator;
        node.controls[V4L2_CID_BRIGHTNESS] = c.brightness;
        if (!c.hasContrast)
            node.controls.erase(V4L2_CID_CONTRAST);
        node.controls[V4L2_CID_SATURATION] = c.saturation;
        fake->AddNode(node);

        MakePanel();
        ASSERT_TRUE(panel->IsCameraOpen());
        EXPECT_EQ(FrameRate()->value(), c.frameRate);
        EXPECT_EQ(Slider("ctlBrightness")->value(), c.sliders[0]);
        EXPECT_EQ(Slider("ctlContrast")->value(), c.sliders[1]);
        EXPECT_EQ(Slider("ctlSaturation")->value(), c.sliders[2]);
        if (c.rateSet.first == 0) {
            EXPECT_EQ(fake->Calls(VIDIOC_S_PARM), 0);
        } else {
            EXPECT_EQ(fake->LastRateSet(), c.rateSet);
        }
        EXPECT_EQ(Value("video0", V4L2_CID_BRIGHTNESS), c.values[0]);
        if (c.hasContrast) {
            EXPECT_EQ(Value("video0", V4L2_CID_CONTRAST), c.values[1]);
        }
        EXPECT_EQ(Value("video0", V4L2_CID_SATURATION), c.values[2]);
        EXPECT_EQ(Writes("video0", V4L2_CID_SATURATION), c.saturationWrites);
        panel.reset();
        // The next panel starts from the form's values again.
    }
}

TEST_F(CameraPanelTest, ControlsActOnTheOpenCamera)
{
    fake->AddNode(QuadrantCamera("video0", "Cam", V4L2_PIX_FMT_YUYV, 64, 48));
    MakePanel();
    ASSERT_TRUE(panel->IsCameraOpen());

    FrameRate()->setValue(20);
    EXPECT_EQ(fake->LastRateSet(), (std::pair<uint32_t, uint32_t>(1, 20)));
    FrameRate()->setValue(40); // clamped to 25
    EXPECT_EQ(fake->LastRateSet(), (std::pair<uint32_t, uint32_t>(1, 25)));

    Slider("ctlBrightness")->setValue(20);
    EXPECT_EQ(Value("video0", V4L2_CID_BRIGHTNESS), 51);
    Slider("ctlContrast")->setValue(75);
    EXPECT_EQ(Value("video0", V4L2_CID_CONTRAST), 32);
    Slider("ctlSaturation")->setValue(99);
    EXPECT_EQ(Value("video0", V4L2_CID_SATURATION), 99);
    // A slider at 0 leaves its property as it was.
    const int writes = Writes("video0", V4L2_CID_BRIGHTNESS);
    Slider("ctlBrightness")->setValue(0);
    EXPECT_EQ(Value("video0", V4L2_CID_BRIGHTNESS), 51);
    EXPECT_EQ(Writes("video0", V4L2_CID_BRIGHTNESS), writes);
    EXPECT_EQ(Value("video0", V4L2_CID_CONTRAST), 32);
}

TEST_F(CameraPanelTest, PicturesReachTheListenerAndTheBoxOnScreen)
{
    struct Case {
        const char* what;
        uint32_t pixelFormat;
        int width, height;
        uint32_t pitch;
        uint32_t compression;
        int bits;
        long length;
    };
    const Case cases[] = {
        { "YUYV", V4L2_PIX_FMT_YUYV, 640, 480, 0, kYUY2, 16, 640 * 480 * 2 },
        { "YUYV with padded rows", V4L2_PIX_FMT_YUYV, 320, 240, 704, kYUY2, 16, 320 * 240 * 2 },
        { "YV12", V4L2_PIX_FMT_YVU420, 352, 288, 0, kYV12, 12, 352 * 288 * 3 / 2 },
        { "MJPG", V4L2_PIX_FMT_MJPEG, 1280, 720, 0, kYUY2, 16, 1280 * 720 * 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewDevice();
        fake->AddNode(QuadrantCamera("video0", "Cam", c.pixelFormat, c.width, c.height, c.pitch));
        MakePanel();
        ASSERT_TRUE(panel->IsCameraOpen());
        EXPECT_EQ(panel->PictureWidth(), c.width);
        EXPECT_EQ(panel->PictureHeight(), c.height);
        EXPECT_EQ(panel->PictureBits(), c.bits);
        EXPECT_EQ(panel->PictureCompression(), c.compression);
        EXPECT_EQ(Box()->size(), QSize(c.width, c.height));

        // Set while the camera streams, as the camera recorder does.
        CountingListener listener(c.length);
        panel->SetListener(&listener);
        fake->Produce("video0", 12);
        EXPECT_TRUE(WaitUntil(20000, [&] { return listener.count >= 12; }));
        EXPECT_EQ(listener.wrong, 0);
        EXPECT_EQ(WaitForQuadrants("video0"), "");
        panel->Shutdown();
        panel->SetListener(nullptr);
        panel.reset();
        EXPECT_EQ(log.Text(LOG_ERROR), "");
    }
}

TEST_F(CameraPanelTest, ChoosingAnotherCameraClosesTheFirstAndResizesTheBox)
{
    fake->AddNode(QuadrantCamera("video0", "Small", V4L2_PIX_FMT_YUYV, 320, 240));
    fake->AddNode(QuadrantCamera("video1", "HD", V4L2_PIX_FMT_MJPEG, 1280, 720));
    MakePanel();
    CountingListener listener(320 * 240 * 2);
    panel->SetListener(&listener);
    ASSERT_EQ(WaitForQuadrants("video0"), "");
    const int streamOffs = fake->Calls(VIDIOC_STREAMOFF);

    Cameras()->setCurrentIndex(1);
    EXPECT_FALSE(fake->Streaming("video0"));
    EXPECT_EQ(fake->Calls(VIDIOC_STREAMOFF), streamOffs + 1);
    const int before = listener.count;
    listener.expected = 1280 * 720 * 2;
    EXPECT_TRUE(fake->Streaming("video1"));
    EXPECT_EQ(fake->OpenDescriptors(), 2);
    EXPECT_TRUE(panel->IsCameraOpen());
    EXPECT_EQ(panel->PictureWidth(), 1280);
    EXPECT_EQ(panel->PictureHeight(), 720);
    EXPECT_TRUE(Box()->isVisible());
    EXPECT_EQ(Box()->size(), QSize(1280, 720));
    // The listener now gets the second camera's pictures.
    fake->Produce("video1", 3);
    EXPECT_TRUE(WaitUntil(20000, [&] { return listener.count >= before + 3; }));
    EXPECT_EQ(listener.wrong, 0);
    EXPECT_EQ(WaitForQuadrants("video1"), "");

    listener.expected = 0; // none while the cameras change
    Cameras()->setCurrentIndex(0);
    EXPECT_FALSE(fake->Streaming("video1"));
    EXPECT_TRUE(fake->Streaming("video0"));
    EXPECT_EQ(Box()->size(), QSize(320, 240));
    EXPECT_EQ(panel->PictureWidth(), 320);
    listener.expected = 320 * 240 * 2;
    const int wrong = listener.wrong;
    EXPECT_EQ(WaitForQuadrants("video0"), "");
    EXPECT_EQ(listener.wrong, wrong);
    panel->SetListener(nullptr);
}

TEST_F(CameraPanelTest, ACameraThatCannotBeOpenedLeavesThePanelWithoutCamera)
{
    struct Case {
        const char* what;
        bool failingFirst; // the camera opened by the constructor fails
        bool opens;        // it opens but cannot stream
        const char* error;
    };
    const Case cases[] = {
        { "at construction", true, false, "cannot open the camera /dev/video0" },
        { "when chosen", false, false, "cannot open the camera /dev/video1" },
        { "no streaming, when chosen", false, true, "the camera /dev/video1 does not stream" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewDevice();
        FakeV4l2Device::Node good = QuadrantCamera("video0", "Good", V4L2_PIX_FMT_YUYV, 320, 240);
        FakeV4l2Device::Node bad = QuadrantCamera("video1", "Bad", V4L2_PIX_FMT_YUYV, 640, 480);
        if (c.opens)
            bad.mmapFails = true;
        else
            bad.failing[VIDIOC_G_FMT] = EIO;
        if (c.failingFirst) {
            bad.name = "video0";
            good.name = "video1";
        }
        fake->AddNode(good);
        fake->AddNode(bad);
        MakePanel();
        const QSize boxSize = c.failingFirst ? QSize(436, 281) : QSize(320, 240);
        if (!c.failingFirst) {
            ASSERT_TRUE(panel->IsCameraOpen());
            log.Clear();
            Cameras()->setCurrentIndex(1);
        }
        const std::string badNode = c.failingFirst ? "video0" : "video1";
        EXPECT_FALSE(panel->IsCameraOpen());
        EXPECT_TRUE(log.Has(LOG_ERROR, c.error));
        EXPECT_EQ(panel->PictureWidth(), 0);
        EXPECT_EQ(panel->PictureHeight(), 0);
        EXPECT_EQ(panel->PictureBits(), 0);
        EXPECT_EQ(panel->PictureCompression(), 0u);
        EXPECT_EQ(fake->OpenDescriptors(), 0);
        EXPECT_EQ(fake->Calls(VIDIOC_STREAMON), c.failingFirst ? 0 : 1);
        EXPECT_EQ(fake->MappedBuffers(), 0);
        EXPECT_EQ(Box()->size(), boxSize);
        // The controls act on nothing, the preview check box leaves the box as it is.
        const int rates = fake->Calls(VIDIOC_S_PARM);
        FrameRate()->setValue(FrameRate()->value() == 20 ? 25 : 20);
        EXPECT_EQ(fake->Calls(VIDIOC_S_PARM), rates);
        Preview()->setChecked(false);
        Preview()->setChecked(true);
        EXPECT_EQ(Box()->size(), boxSize);
        EXPECT_TRUE(Preview()->isEnabled());

        // The good camera still opens.
        Cameras()->setCurrentIndex(c.failingFirst ? 1 : 0);
        const std::string goodNode = c.failingFirst ? "video1" : "video0";
        EXPECT_TRUE(panel->IsCameraOpen());
        EXPECT_TRUE(fake->Streaming(goodNode));
        EXPECT_EQ(Box()->size(), QSize(320, 240));
        EXPECT_EQ(WaitForQuadrants(goodNode), "");
        panel.reset();
    }
}

TEST_F(CameraPanelTest, PicturesThePreviewCannotDrawAreStillRecorded)
{
    // Red, green, blue bytes: a format of its own that the preview does not draw.
    fake->AddNode(QuadrantCamera("video0", "RGB", V4L2_PIX_FMT_RGB24, 160, 120));
    fake->AddNode(QuadrantCamera("video1", "YUYV", V4L2_PIX_FMT_YUYV, 320, 240));
    MessageBoxAnswer& answer = messages;
    expectedMessages = 1;
    MakePanel();
    EXPECT_EQ(answer.seen, 1);
    EXPECT_EQ(answer.title, QString::fromUtf8("提示"));
    EXPECT_EQ(answer.text, QString::fromUtf8("无法预览，请重新安装显卡驱动！"));
    EXPECT_EQ(answer.buttons, 1);
    EXPECT_FALSE(Preview()->isEnabled());
    ASSERT_TRUE(panel->IsCameraOpen());
    EXPECT_TRUE(fake->Streaming("video0"));
    EXPECT_EQ(panel->PictureCompression(), uint32_t(V4L2_PIX_FMT_RGB24));
    EXPECT_EQ(panel->PictureBits(), 24);
    EXPECT_TRUE(Box()->isVisible());

    CountingListener listener(160 * 120 * 3);
    panel->SetListener(&listener);
    fake->Produce("video0", 5);
    EXPECT_TRUE(WaitUntil(20000, [&] { return listener.count >= 5; }));
    EXPECT_EQ(listener.wrong, 0);

    // A camera the preview can draw is drawn; the check box stays disabled.
    Cameras()->setCurrentIndex(1);
    EXPECT_EQ(answer.seen, 1);
    EXPECT_FALSE(Preview()->isEnabled());
    EXPECT_EQ(WaitForQuadrants("video1"), "");
    panel->SetListener(nullptr);
}

TEST_F(CameraPanelTest, ThePreviewCheckBoxHidesTheBoxAndBringsItBackAtThePictureSize)
{
    fake->AddNode(QuadrantCamera("video0", "Cam", V4L2_PIX_FMT_YUYV, 640, 480));
    MakePanel();
    ASSERT_TRUE(Box()->isVisible());
    Preview()->setChecked(false);
    EXPECT_FALSE(Box()->isVisible());
    EXPECT_TRUE(fake->Streaming("video0"));
    Box()->resize(300, 200);
    Preview()->setChecked(true);
    EXPECT_TRUE(Box()->isVisible());
    EXPECT_EQ(Box()->size(), QSize(640, 480));
    EXPECT_EQ(WaitForQuadrants("video0"), "");
}

TEST_F(CameraPanelTest, ShutdownStopsTheCameraAndHidesTheBox)
{
    fake->AddNode(QuadrantCamera("video0", "Cam", V4L2_PIX_FMT_YUYV, 320, 240));
    MakePanel();
    CountingListener listener(320 * 240 * 2);
    panel->SetListener(&listener);
    fake->Produce("video0", 3);
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener.count >= 3; }));

    panel->Shutdown();
    EXPECT_EQ(fake->Calls(VIDIOC_STREAMOFF), 1);
    EXPECT_FALSE(fake->Streaming("video0"));
    EXPECT_EQ(fake->OpenDescriptors(), 0);
    EXPECT_EQ(fake->MappedBuffers(), 0);
    EXPECT_FALSE(panel->IsCameraOpen());
    EXPECT_FALSE(Box()->isVisible());
    // The description of the last camera stays for the recorder.
    EXPECT_EQ(panel->PictureWidth(), 320);
    EXPECT_EQ(panel->PictureCompression(), kYUY2);
    // Nothing reaches the listener any more, and the controls act on nothing.
    const int count = listener.count;
    const int settings = fake->Calls(VIDIOC_S_CTRL) + fake->Calls(VIDIOC_S_PARM);
    fake->Produce("video0", 3);
    FrameRate()->setValue(10);
    Slider("ctlBrightness")->setValue(10);
    QCoreApplication::processEvents();
    EXPECT_EQ(listener.count, count);
    EXPECT_EQ(fake->Calls(VIDIOC_S_CTRL) + fake->Calls(VIDIOC_S_PARM), settings);
    panel->Shutdown(); // twice is harmless
    EXPECT_TRUE(log.Find(LOG_ERROR).empty());
}

TEST_F(CameraPanelTest, AnUnpluggedCameraEndsQuietlyAndAnotherCanBeChosen)
{
    fake->AddNode(QuadrantCamera("video0", "Gone", V4L2_PIX_FMT_YUYV, 320, 240));
    fake->AddNode(QuadrantCamera("video1", "Other", V4L2_PIX_FMT_YUYV, 160, 120));
    MakePanel();
    CountingListener listener(320 * 240 * 2);
    panel->SetListener(&listener);
    fake->Produce("video0", 3);
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener.count >= 3; }));

    fake->Unplug("video0");
    EXPECT_TRUE(WaitUntil(20000, [&] { return log.Has(LOG_INFO, "the camera is gone"); }));
    EXPECT_TRUE(log.Find(LOG_ERROR).empty());
    QCoreApplication::processEvents();

    Cameras()->setCurrentIndex(1);
    EXPECT_TRUE(fake->Streaming("video1"));
    EXPECT_EQ(Box()->size(), QSize(160, 120));
    EXPECT_EQ(WaitForQuadrants("video1"), "");
    panel->Shutdown();
    EXPECT_FALSE(panel->IsCameraOpen());
    panel->SetListener(nullptr);
}

TEST_F(CameraPanelTest, AnUnpluggedCameraIsClosedAndReportedOnceOnTheWindowThread)
{
    fake->AddNode(QuadrantCamera("video0", "Gone", V4L2_PIX_FMT_YUYV, 320, 240));
    MakePanel();
    int reports = 0;
    bool onWindowThread = true;
    QObject::connect(panel.get(), &CameraPanel::cameraGone, [&] {
        reports++;
        onWindowThread = onWindowThread && QThread::currentThread() == panel->thread();
        // The panel is already without its camera when it says so.
        EXPECT_FALSE(panel->IsCameraOpen());
    });
    CountingListener listener(320 * 240 * 2);
    panel->SetListener(&listener);
    fake->Produce("video0", 3);
    ASSERT_TRUE(WaitUntil(20000, [&] { return listener.count >= 3; }));

    fake->Unplug("video0");
    EXPECT_TRUE(PumpUntil(20000, [&] { return reports > 0; }));
    PumpUntil(300, [] { return false; });
    EXPECT_EQ(1, reports);
    EXPECT_TRUE(onWindowThread);
    EXPECT_FALSE(panel->IsCameraOpen());
    EXPECT_EQ(0, panel->PictureWidth());
    EXPECT_EQ(-1, Cameras()->currentIndex());
    EXPECT_EQ(1, Cameras()->count()); // it may be chosen again once plugged back
    EXPECT_EQ(0, fake->OpenDescriptors());
    panel->SetListener(nullptr);
}

TEST_F(CameraPanelTest, AFloatingPanelDoesNotKeepTheProgramRunning)
{
    fake->AddNode(QuadrantCamera("video0", "Cam", V4L2_PIX_FMT_YUYV, 320, 240));
    // The screen recorder's window and its floating camera panel.
    QWidget recorder;
    recorder.show();
    MakePanel();
    panel->show();
    EXPECT_TRUE(panel->isWindow());
    EXPECT_EQ(panel->windowTitle(), QString::fromUtf8("摄像头"));
    ASSERT_TRUE(PumpUntil(10000, [&] { return recorder.isVisible() && panel->isVisible(); }));

    // The recorder closes (shutting the panel's camera down) while the panel
    // and the box are still up: the program's event loop ends all the same.
    QTimer::singleShot(0, [&] {
        panel->Shutdown();
        recorder.close();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(20000);
    EXPECT_EQ(QApplication::exec(), 0);
    guard.stop();
}

} // namespace
