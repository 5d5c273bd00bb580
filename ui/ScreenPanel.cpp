#include "ScreenPanel.h"

#include <QDebug>
#include <QDir>
#include <QSoundEffect>
#include <QUrl>

#include "FrameRateBox.h"
#include "GetScreenSize.h"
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
    OnSourceMode();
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
    ui->chkOutline->setChecked(false);
    ui->chkOutline->setToolTip(ToQString("这个桌面 (Wayland) 不允许程序把窗口放到屏幕上的指定位置，无法显示区域轮廓。"));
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
