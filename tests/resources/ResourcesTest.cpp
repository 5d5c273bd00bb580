// The compiled-in images, the style sheet and the shutter sound as the program meets them:
// every image the windows load is there at its size, the style sheet parses, styles the
// roles the windows use and finds every image it names, and the sound is a short click.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QStringList>
#include <QTabWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

QStringList g_messages;

void CollectMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_messages << text;
}

QApplication& App()
{
    static int argc = 1;
    static char name[] = "resources_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

QString BesideExecutable(const char* name)
{
    return QCoreApplication::applicationDirPath() + "/" + name;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace

TEST(Resources, EveryImageTheWindowsLoadIsCompiledInAtItsSize)
{
    App();
    struct Case {
        const char* path;
        int width, height; // 0: only "about 400 to 500 pixels wide"
    };
    const Case cases[] = {
        {":/image/screen.png", 64, 64},
        {":/image/camera.png", 64, 64},
        {":/image/icon/record.png", 32, 32},
        {":/image/icon/stop.png", 32, 32},
        {":/image/icon/clock.png", 32, 32},
        {":/image/icon/timer.png", 32, 32},
        {":/image/icon/camera.png", 32, 32},
        {":/image/icon/folder.png", 32, 32},
        {":/image/icon/settings.png", 32, 32},
        {":/image/icon/hand.png", 20, 20},
        {":/image/icon/stereo_24.png", 24, 24},
        {":/image/icon/microphone_24.png", 24, 24},
        {":/image/sysaudio.jpg", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QImage image(c.path);
        ASSERT_FALSE(image.isNull());
        if (c.width) {
            EXPECT_EQ(image.width(), c.width);
            EXPECT_EQ(image.height(), c.height);
            // drawn, not empty: some pixels opaque, the corners clear
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    opaque += qAlpha(image.pixel(x, y)) > 200;
            EXPECT_GT(opaque, image.width() * image.height() / 8);
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        } else {
            EXPECT_GE(image.width(), 400);
            EXPECT_LE(image.width(), 500);
            EXPECT_GT(image.height(), 200);
        }
    }
}

TEST(Resources, StyleSheetParsesFindsItsImagesAndStylesTheRoles)
{
    App();
    const QByteArray bytes = ReadAll(BesideExecutable("default.skin"));
    ASSERT_FALSE(bytes.isEmpty()) << "default.skin is not beside the executable";
    const QString skin = QString::fromUtf8(bytes);
    ASSERT_EQ(skin.toUtf8(), bytes) << "default.skin is not valid UTF-8";

    // every image the sheet names exists
    QRegularExpression url("url\\(([^)]*)\\)");
    int urls = 0;
    for (auto it = url.globalMatch(skin); it.hasNext(); ++urls) {
        const QString path = it.next().captured(1).trimmed();
        EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
    }
    EXPECT_GT(urls, 0);

    g_messages.clear();
    QtMessageHandler previous = qInstallMessageHandler(CollectMessages);
    qApp->setStyleSheet(skin);

    // a window with every kind of control the windows use, addressed as they address them
    QDialog window;
    window.setObjectName("QuorvixClass");
    auto* layout = new QVBoxLayout(&window);
    auto* function = new QToolButton;
    function->setObjectName("btnScreen");
    function->setWhatsThis("function");
    function->setText("录制屏幕");
    function->setIcon(QIcon(":/image/screen.png"));
    function->setIconSize(QSize(64, 64));
    function->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    function->setMinimumSize(300, 70);
    layout->addWidget(function);
    auto* toolbar = new QFrame;
    toolbar->setWhatsThis("toolbar");
    auto* bar = new QHBoxLayout(toolbar);
    auto* start = new QToolButton;
    start->setWhatsThis("toolbar");
    start->setText("录制");
    bar->addWidget(start);
    auto* timer = new QLabel("00:00:00");
    timer->setWhatsThis("timer");
    bar->addWidget(timer);
    auto* help = new QToolButton;
    help->setPopupMode(QToolButton::MenuButtonPopup);
    QMenu menu;
    menu.addAction("查看帮助");
    help->setMenu(&menu);
    bar->addWidget(help);
    layout->addWidget(toolbar);
    auto* group = new QGroupBox("屏幕区域");
    auto* inner = new QVBoxLayout(group);
    auto* combo = new QComboBox;
    combo->addItems({"16:9", "4:3"});
    inner->addWidget(combo);
    auto* spin = new QSpinBox;
    spin->setRange(10, 25);
    inner->addWidget(spin);
    inner->addWidget(new QSlider(Qt::Horizontal));
    inner->addWidget(new QCheckBox("预览"));
    inner->addWidget(new QRadioButton("全屏"));
    inner->addWidget(new QProgressBar);
    auto* edit = new QLineEdit("/tmp/");
    edit->setReadOnly(true);
    inner->addWidget(edit);
    inner->addWidget(new QPushButton("确定"));
    layout->addWidget(group);
    auto* tabs = new QTabWidget;
    tabs->addTab(new QTextBrowser, "常规设置");
    layout->addWidget(tabs);

    QCursor::setPos(QPoint(4000, 4000)); // no hover on the controls
    window.move(0, 0);
    window.show();
    const QImage shot = window.grab().toImage();
    menu.grab();
    QCoreApplication::processEvents();
    const QFont timerFont = timer->font();
    const QFont buttonFont = start->font();
    qInstallMessageHandler(previous);
    qApp->setStyleSheet(QString());

    EXPECT_TRUE(g_messages.isEmpty()) << g_messages.join("\n").toStdString();

    // the sheet took effect on the roles: the big choice button is a white card on the
    // tinted window, and the timer is bold and larger than ordinary labels
    const QPoint inside = function->geometry().topLeft() + QPoint(6, function->height() / 2);
    const QPoint around = function->geometry().topLeft() - QPoint(4, 0) + QPoint(0, function->height() / 2);
    EXPECT_EQ(QColor(shot.pixel(inside)), QColor("#ffffff"));
    EXPECT_EQ(QColor(shot.pixel(around)), QColor("#eef2f6"));
    EXPECT_TRUE(timerFont.bold());
    EXPECT_GT(timerFont.pointSizeF(), buttonFont.pointSizeF());
}

TEST(Resources, ShutterSoundIsAShortClickBesideTheExecutable)
{
    App();
    const QByteArray wav = ReadAll(BesideExecutable("shutter.wav"));
    ASSERT_GT(wav.size(), 44) << "shutter.wav is missing or cut short";
    const char* d = wav.constData();
    auto u16 = [&](int at) { return uint16_t(uint8_t(d[at]) | uint8_t(d[at + 1]) << 8); };
    auto u32 = [&](int at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    ASSERT_EQ(std::memcmp(d, "RIFF", 4), 0);
    ASSERT_EQ(std::memcmp(d + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u16(20), 1);     // PCM
    EXPECT_EQ(u16(22), 1);     // mono
    EXPECT_EQ(u32(24), 44100u);
    EXPECT_EQ(u16(34), 16);
    ASSERT_EQ(std::memcmp(d + 36, "data", 4), 0);
    const uint32_t bytes = u32(40);
    ASSERT_LE(44 + bytes, uint32_t(wav.size()));
    const int frames = int(bytes / 2);
    const double seconds = frames / 44100.0;
    EXPECT_GE(seconds, 0.15);
    EXPECT_LE(seconds, 0.40);

    // two loud onsets (opening and closing) with a quieter gap, never clipped
    std::vector<double> rms; // per 10 ms
    int peak = 0;
    for (int start = 0; start + 441 <= frames; start += 441) {
        double sum = 0;
        for (int i = start; i < start + 441; ++i) {
            const int s = int16_t(u16(44 + 2 * i));
            peak = std::max(peak, std::abs(s));
            sum += double(s) * s;
        }
        rms.push_back(std::sqrt(sum / 441));
    }
    EXPECT_GT(peak, 16000);
    EXPECT_LT(peak, 32767);
    int onsets = 0;
    for (size_t i = 1; i < rms.size(); ++i)
        onsets += rms[i] > 2000 && rms[i] > 4 * rms[i - 1];
    onsets += !rms.empty() && rms[0] > 2000;
    EXPECT_EQ(onsets, 2);
}
