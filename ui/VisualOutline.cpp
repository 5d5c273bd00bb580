#include "VisualOutline.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>

#include "StringConv.h"

namespace {
const QColor kRegionColour(30, 30, 30, 255);
const QColor kTextColour(255, 255, 255, 255);
const QColor kBackground(0, 0, 0, 0);
constexpr int kLabelWidth = 50;
constexpr int kLabelHeight = 16;

QRect PrimaryGeometry()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect();
}

// The primary screen in the window's coordinates (the window covers it).
QRect ScreenArea()
{
    return QRect(QPoint(0, 0), PrimaryGeometry().size());
}
} // namespace

VisualOutline::VisualOutline(QWidget* parent)
    : QFrame(parent, Qt::WindowFlags())
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setWindowTitle(ToQString("抓屏区域轮廓"));
    // Full screen without asking for the focus, which this window never takes.
    setWindowState(Qt::WindowFullScreen);
    show();
}

void VisualOutline::setVisible(bool visible)
{
    m_wanted = visible;
    if (visible) {
        // Without a window manager a full-screen state alone moves nothing.
        const QRect screen = PrimaryGeometry();
        if (!screen.isEmpty() && geometry() != screen)
            setGeometry(screen);
    }
    QFrame::setVisible(visible && !Shape().isEmpty());
    // Mapped again, a window keeps its old place among the others: without a
    // window manager to keep it on top, windows opened since would cover it.
    if (isVisible())
        raise();
}

void VisualOutline::SetRegion(const QRect& region)
{
    m_region = region;
    UpdateShape();
    const bool shown = m_wanted && !Shape().isEmpty();
    if (isVisible() != shown)
        setVisible(m_wanted);
    if (isVisible())
        repaint();
}

QRect VisualOutline::LogicalRegion() const
{
    const qreal dpr = devicePixelRatioF();
    if (dpr == 1.0)
        return m_region;
    return QRectF(m_region.x() / dpr, m_region.y() / dpr, m_region.width() / dpr, m_region.height() / dpr)
        .toAlignedRect();
}

QRegion VisualOutline::Frame() const
{
    const QRect r = LogicalRegion();
    return QRegion(r.adjusted(-1, -1, 1, 1)) - QRegion(r);
}

QRect VisualOutline::LabelBox() const
{
    const QRect r = LogicalRegion();
    // Above the frame's top row, else below its bottom row.
    const QRect above(r.left() - 1, r.top() - 1 - kLabelHeight, kLabelWidth, kLabelHeight);
    if (above.top() >= 0)
        return above;
    const QRect below(r.left() - 1, r.bottom() + 2, kLabelWidth, kLabelHeight);
    if (below.bottom() < ScreenArea().height())
        return below;
    return QRect();
}

QRegion VisualOutline::Shape() const
{
    if (!HasRegion())
        return QRegion();
    QRegion shape = Frame();
    const QRect box = LabelBox();
    if (!box.isNull())
        shape += box;
    return shape & ScreenArea();
}

void VisualOutline::UpdateShape()
{
    const QRegion shape = Shape();
    if (shape.isEmpty())
        clearMask();
    else
        setMask(shape);
}

void VisualOutline::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(kBackground, Qt::SolidPattern));
    painter.drawRect(rect());
    if (!HasRegion())
        return;
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const QRect& band : Frame())
        painter.fillRect(band, kRegionColour);
    const QRect box = LabelBox();
    if (box.isNull())
        return;
    painter.fillRect(box, kRegionColour);
    painter.setPen(kTextColour);
    painter.drawText(box, Qt::AlignCenter, QString::asprintf("%dx%d", m_region.width(), m_region.height()));
}
