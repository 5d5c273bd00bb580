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
    QFrame::setVisible(visible && HasRegion());
}

void VisualOutline::SetRegion(const QRect& region)
{
    m_region = region;
    UpdateShape();
    if (isVisible() != (m_wanted && HasRegion()))
        QFrame::setVisible(m_wanted && HasRegion());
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

QRect VisualOutline::LabelBox() const
{
    const QRect r = LogicalRegion();
    return QRect(r.left(), r.top() - kLabelHeight, kLabelWidth, kLabelHeight);
}

void VisualOutline::UpdateShape()
{
    if (!HasRegion()) {
        clearMask();
        return;
    }
    // A 1-pixel pen strokes a rectangle one pixel wider and taller than its size.
    const QRect r = LogicalRegion();
    QRegion shape = QRegion(r.x(), r.y(), r.width() + 1, r.height() + 1);
    if (r.width() > 1 && r.height() > 1)
        shape -= QRegion(r.x() + 1, r.y() + 1, r.width() - 1, r.height() - 1);
    shape += LabelBox();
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
    painter.setPen(QPen(kRegionColour, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(LogicalRegion());
    const QRect box = LabelBox();
    painter.fillRect(box, kRegionColour);
    painter.setPen(kTextColour);
    painter.drawText(box, Qt::AlignCenter, QString::asprintf("%dx%d", m_region.width(), m_region.height()));
}
