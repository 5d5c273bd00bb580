#include "ScreenPanel.h"

#include <QDebug>
#include <QDir>
#include <QSoundEffect>
#include <QStringList>
#include <QUrl>

#include "ChoiceStore.h"
#include "FrameRateBox.h"
#include "GetScreenSize.h"
#include "OS_Log.h"
#include "RegionLocater.h"
#include "StringConv.h"
#include "VisualOutline.h"
#include "ui_ScreenPanel.h"

ScreenPanel::ScreenPanel(QWidget* parent)
    : QFrame(parent)
    , ui(std::make_unique<Ui::ScreenPanel>())
{
    ui->setupUi(this);
    // Refuses rates outside its range where the user can see it.
    ui->ctlFrameRate->SetNote(ui->textFrameRateNote);
    connect(ui->btnRegion, &QToolButton::clicked, this, &ScreenPanel::OnSelectRegion);
    connect(ui->ctlFullScreen, &QRadioButton::clicked, this, &ScreenPanel::OnSourceMode);
    connect(ui->ctlFreeRegion, &QRadioButton::clicked, this, &ScreenPanel::OnSourceMode);
    connect(ui->chkOutline, &QCheckBox::stateChanged, this, &ScreenPanel::OnShowOutline);

    m_outline = std::make_unique<VisualOutline>();
    m_outline->show();

    // "shutter.wav" lies beside the program, which is the current directory.
    m_shutter = new QSoundEffect(this);
    m_shutter->setSource(QUrl::fromLocalFile(QDir::current().absoluteFilePath("shutter.wav")));

    m_sourceMode = FreeRegion;
    m_freeRegion = QRect(0, 0, 640, 480);
    m_region = m_freeRegion;
    m_sizes43 = {QSize(1280, 960), QSize(1024, 768), QSize(800, 600), QSize(640, 480)};
    m_sizes169 = {QSize(1280, 720), QSize(1024, 576), QSize(800, 450), QSize(640, 360)};

    connect(ui->ctlRatio, &QComboBox::currentIndexChanged, this, &ScreenPanel::OnRatioChanged);
    connect(ui->ctlResolution, &QComboBox::currentIndexChanged, this, &ScreenPanel::OnResolutionChanged);

    OnRatioChanged(0);
    RestoreChoices();
    OnSourceMode();

    connect(ui->ctlFrameRate, &QSpinBox::valueChanged, this, &ScreenPanel::SaveChoices);
    connect(ui->ctlResolution, &QComboBox::currentIndexChanged, this, &ScreenPanel::SaveChoices);
    m_ready = true;
}

namespace {

// The keys of the panel's choices in the settings file.
constexpr const char* kFrameRateKey = "video.frame_rate";
constexpr const char* kCaptureKey = "video.capture"; // "screen" or "region"
constexpr const char* kScreenSizeKey = "video.screen_size"; // "1024x576": one of the offered sizes
constexpr const char* kRegionKey = "video.region"; // "x,y,width,height" in screen pixels
constexpr const char* kOutlineKey = "video.outline"; // "1" or "0"

// A whole number written as plain decimal digits (with a minus sign for a
// negative one), or false.
bool ParseInt(const QString& text, int* value)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (ok)
        *value = v;
    return ok;
}

bool ParseFlag(const std::string& text, bool* value)
{
    if (text == "1" || text == "0") {
        *value = text == "1";
        return true;
    }
    return false;
}

} // namespace

void ScreenPanel::RestoreChoices()
{
    if (!g_choices)
        return;
    int rate = 0;
    const std::string rateText = g_choices->Get(kFrameRateKey);
    if (!rateText.empty()) {
        if (ParseInt(QString::fromStdString(rateText), &rate) && rate >= ui->ctlFrameRate->minimum() &&
            rate <= ui->ctlFrameRate->maximum())
            ui->ctlFrameRate->setValue(rate);
        else
            LogInfo(&g_log, "the remembered frame rate \"%s\" is not offered: %d stays\n", rateText.c_str(),
                    ui->ctlFrameRate->value());
    }

    const std::string sizeText = g_choices->Get(kScreenSizeKey);
    if (!sizeText.empty()) {
        const QString text = QString::fromStdString(sizeText);
        const int in169 = [&] {
            for (int i = 0; i < m_sizes169.size(); ++i)
                if (text == QString::asprintf("%dx%d", m_sizes169[i].width(), m_sizes169[i].height()))
                    return i;
            return -1;
        }();
        const int in43 = [&] {
            for (int i = 0; i < m_sizes43.size(); ++i)
                if (text == QString::asprintf("%dx%d", m_sizes43[i].width(), m_sizes43[i].height()))
                    return i;
            return -1;
        }();
        if (in169 >= 0 || in43 >= 0) {
            // The ratio box lists 16:9 first; choosing it fills the size box.
            ui->ctlRatio->setCurrentIndex(in169 >= 0 ? 0 : 1);
            OnRatioChanged(ui->ctlRatio->currentIndex());
            ui->ctlResolution->setCurrentIndex(in169 >= 0 ? in169 : in43);
        } else {
            LogInfo(&g_log, "the remembered screen size \"%s\" is not offered\n", sizeText.c_str());
        }
    }

    const std::string regionText = g_choices->Get(kRegionKey);
    if (!regionText.empty()) {
        const QStringList parts = QString::fromStdString(regionText).split(QLatin1Char(','));
        int v[4] = {};
        bool ok = parts.size() == 4;
        for (int i = 0; ok && i < 4; ++i)
            ok = ParseInt(parts[i], &v[i]);
        const QRect region(v[0], v[1], v[2], v[3]);
        // The region must still lie on the screen, with the even sides the
        // encoder takes.
        int32_t width = 0;
        int32_t height = 0;
        if (ok && !m_screenSize)
            GetScreenSize(&width, &height);
        const bool onScreen = width <= 0 || height <= 0 || QRect(0, 0, width, height).contains(region);
        if (ok && v[2] >= 2 && v[3] >= 2 && v[2] % 2 == 0 && v[3] % 2 == 0 && v[0] >= 0 && v[1] >= 0 && onScreen) {
            m_freeRegion = region;
            m_region = region;
        } else {
            LogInfo(&g_log, "the remembered region \"%s\" does not lie on the screen (%dx%d): the default region\n",
                    regionText.c_str(), int(width), int(height));
        }
    }

    bool outline = false;
    if (ParseFlag(g_choices->Get(kOutlineKey), &outline)) {
        const QSignalBlocker quiet(ui->chkOutline);
        ui->chkOutline->setChecked(outline);
    }
    const std::string capture = g_choices->Get(kCaptureKey);
    if (capture == "screen")
        ui->ctlFullScreen->setChecked(true);
    else if (capture == "region")
        ui->ctlFreeRegion->setChecked(true);
}

void ScreenPanel::SaveChoices()
{
    if (!g_choices || !m_ready)
        return;
    g_choices->Set({
        {kFrameRateKey, std::to_string(ui->ctlFrameRate->value())},
        {kCaptureKey, m_sourceMode == WholeScreen ? "screen" : "region"},
        {kScreenSizeKey, ui->ctlResolution->currentText().toStdString()},
        {kRegionKey, QString::asprintf("%d,%d,%d,%d", m_freeRegion.x(), m_freeRegion.y(), m_freeRegion.width(),
                                       m_freeRegion.height())
                         .toStdString()},
        {kOutlineKey, ui->chkOutline->isChecked() ? "1" : "0"},
    });
}

ScreenPanel::~ScreenPanel() = default;

void ScreenPanel::SetOwner(QWidget* owner)
{
    m_owner = owner;
}

void ScreenPanel::UseScreenSource(const ScreenStill& still, std::function<QSize()> size)
{
    m_still = still;
    m_hasStill = true;
    m_screenSize = std::move(size);
    {
        // Not the user's choice: the one kept for X11 stays as it is.
        const QSignalBlocker quiet(ui->chkOutline);
        ui->chkOutline->setChecked(false);
    }
    ui->chkOutline->setToolTip(ToQString("这个桌面（Wayland）不允许程序把窗口放到屏幕上的指定位置，无法显示区域轮廓。"));
    m_outline->hide();
    OnSourceMode();
}

int ScreenPanel::OnSelectRegion()
{
    // The desktop snapshot is taken without the outline.
    m_outline->hide();
    QRect picked;
    m_picking = true;
    const bool accepted = RegionLocater::Pick(m_owner, picked, m_shutter, m_hasStill ? &m_still : nullptr);
    m_picking = false;
    if (!accepted)
        return 0;
    // The picker gives the region as it is recorded: edges on multiples of 4,
    // width and height even. The outline marks it.
    m_freeRegion = picked;
    m_outline->SetRegion(m_freeRegion);
    if (ui->chkOutline->isChecked())
        m_outline->show();
    if (m_owner)
        m_owner->showNormal();
    // The button shows the new region at once (a recording started now takes it).
    ShowFreeRegion();
    SaveChoices();
    return 0;
}

int ScreenPanel::OnSourceMode()
{
    qDebug("on source mode!...");
    if (ui->ctlFullScreen->isChecked()) {
        m_sourceMode = WholeScreen;
        m_outline->hide();
    } else {
        m_sourceMode = FreeRegion;
        if (ui->chkOutline->isChecked()) {
            m_outline->SetRegion(m_freeRegion);
            m_outline->show(); // it covers the whole screen by itself
        }
    }
    const bool free = m_sourceMode == FreeRegion;
    ui->ctlResolution->setEnabled(!free);
    ui->ctlRatio->setEnabled(!free);
    ui->chkOutline->setEnabled(free && !m_hasStill);
    ui->btnRegion->setEnabled(free);
    ShowFreeRegion();
    SaveChoices();
    return 0;
}

void ScreenPanel::ShowFreeRegion()
{
    ui->btnRegion->setText(QString::asprintf("(%d,%d,%d,%d)", m_freeRegion.x(), m_freeRegion.y(),
                                             m_freeRegion.width(), m_freeRegion.height()));
}

int ScreenPanel::OnShowOutline()
{
    if (ui->chkOutline->isChecked()) {
        m_outline->SetRegion(m_freeRegion);
        m_outline->show();
    } else {
        m_outline->hide();
    }
    SaveChoices();
    return 0;
}

int ScreenPanel::OnRatioChanged(int index)
{
    const QVector<QSize>& sizes = index != 0 ? m_sizes43 : m_sizes169;
    ui->ctlResolution->clear();
    for (const QSize& size : sizes)
        ui->ctlResolution->addItem(QString::asprintf("%dx%d", size.width(), size.height()));
    ui->ctlResolution->setCurrentIndex(1);
    return 0;
}

int ScreenPanel::OnResolutionChanged(int)
{
    return 0;
}

int ScreenPanel::Apply()
{
    // A rate still being typed counts as typed to the end.
    ui->ctlFrameRate->Commit();
    m_frameRate = ui->ctlFrameRate->value();
    if (m_sourceMode == FreeRegion) {
        m_region = m_freeRegion;
        m_outputSize = m_region.size();
        return 0;
    }
    int32_t width = 0;
    int32_t height = 0;
    if (m_screenSize) {
        const QSize size = m_screenSize();
        width = size.width();
        height = size.height();
    } else {
        GetScreenSize(&width, &height);
    }
    // The free region stays as it is for the next free-region recording.
    m_region = QRect(0, 0, width, height);
    m_outputSize = QSize(640, 480);
    const QVector<QSize>& sizes = ui->ctlRatio->currentIndex() == 0 ? m_sizes169 : m_sizes43;
    const int index = ui->ctlResolution->currentIndex();
    if (index >= 0 && index < sizes.size())
        m_outputSize = sizes[index];
    return 0;
}

void ScreenPanel::HideOutline()
{
    m_outline->hide();
}
