#include "RegionLocater.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSoundEffect>

#include "OS_Log.h"

namespace {
const QColor kCrossFirst(60, 60, 60, 150);
const QColor kCrossSecond(160, 160, 160, 150);
const QColor kRegionColour(30, 30, 30, 255);
const QColor kTextColour(255, 255, 255, 255);
constexpr int kLabelWidth = 50;
constexpr int kLabelHeight = 16;
// Region edges lie on multiples of this.
constexpr int kEdgeStep = 4;

int SnapDown(int v)
{
    const int rest = v % kEdgeStep;
    return rest < 0 ? v - rest - kEdgeStep : v - rest;
}

// Lets the hidden window leave the screen: the window thread keeps repainting
// its other windows (the ones the owner uncovers) but takes no user input.
void WaitForScreen(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        const int left = static_cast<int>(deadline.remainingTime());
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, left > 0 ? left : 1);
    }
}
} // namespace

bool RegionLocater::Pick(QWidget* owner, QRect& region, QSoundEffect* shutter, const ScreenStill* still)
{
    if (still && still->ready && !still->ready())
        return false;
    // Where the owner stands on the screen (its client area, which a window
    // manager's frame does not change): a dialog shown again is otherwise
    // placed anew, as if it had never been moved.
    const QRect ownerArea = owner ? owner->geometry() : QRect();
    if (owner)
        owner->hide();
    WaitForScreen(kHideDelayMs);

    bool picked = false;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        LogError(&g_log, "no screen to pick a region on\n");
    } else {
        QPixmap background;
        qreal scale = 0;
        if (still) {
            const QImage picture = still->take ? still->take() : QImage();
            if (!picture.isNull()) {
                background = QPixmap::fromImage(picture);
                // The picture covers the whole screen the picker covers.
                const QRect area = screen->geometry();
                scale = area.width() > 0 ? qreal(picture.width()) / area.width() : 1;
            }
        } else {
            background = screen->grabWindow(0);
        }
        if (background.isNull())
            LogError(&g_log, "could not grab the screen for the region picker\n");
        if (!still || !background.isNull()) {
            RegionLocater picker(&background, owner, shutter, scale);
            if (picker.exec() == QDialog::Accepted) {
                region = picker.Region();
                picked = true;
            }
        }
    }

    if (owner) {
        owner->setGeometry(ownerArea);
        owner->showNormal();
    }
    return picked;
}

RegionLocater::RegionLocater(QPixmap* background, QWidget* parent, QSoundEffect* shutter, qreal pictureScale)
    : QDialog(parent)
    , m_background(background)
    , m_shutter(shutter)
    , m_pictureScale(pictureScale)
{
    setMouseTracking(true);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_QuitOnClose, false);
    // Without a window manager the full-screen state alone moves nothing.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(screen->geometry());
    showFullScreen();
    if (!m_shutter || QMediaDevices::defaultAudioOutput().isNull())
        qDebug("sound system not available!\n");
}

QRect RegionLocater::Snap(const QPoint& press, const QPoint& release)
{
    const int left = SnapDown(press.x());
    const int top = SnapDown(press.y());
    const int right = SnapDown(release.x() + 1); // exclusive
    const int bottom = SnapDown(release.y() + 1);
    if (right <= left || bottom <= top)
        return QRect();
    return QRect(left, top, right - left, bottom - top);
}

qreal RegionLocater::Scale() const
{
    return m_pictureScale > 0 ? m_pictureScale : devicePixelRatioF();
}

QPoint RegionLocater::Physical(const QMouseEvent* event) const
{
    return (event->position() * Scale()).toPoint();
}

void RegionLocater::mousePressEvent(QMouseEvent* event)
{
    m_pressed = true;
    m_pressPoint = Physical(event);
}

void RegionLocater::mouseMoveEvent(QMouseEvent* event)
{
    m_cursorPoint = Physical(event);
    repaint();
}

void RegionLocater::mouseReleaseEvent(QMouseEvent* event)
{
    m_releasePoint = Physical(event);
    m_pressed = false;
    repaint();
    if (m_releasePoint.x() > m_pressPoint.x() + kMinDrag && m_releasePoint.y() > m_pressPoint.y() + kMinDrag) {
        if (m_shutter)
            m_shutter->play();
        m_region = Snap(m_pressPoint, m_releasePoint);
        accept();
    }
}

void RegionLocater::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    QPainter painter(this);
    if (m_background && !m_background->isNull())
        painter.drawPixmap(rect(), *m_background, m_background->rect());

    // Lines and the rectangle are drawn in physical pixels.
    const qreal dpr = Scale();
    const int width = qRound(this->width() * dpr);
    const int height = qRound(this->height() * dpr);
    const int cx = m_cursorPoint.x() - 1;
    const int cy = m_cursorPoint.y() - 1;
    painter.save();
    painter.scale(1 / dpr, 1 / dpr);
    for (const QColor& colour : {kCrossFirst, kCrossSecond}) {
        painter.setPen(QPen(colour, 1));
        painter.drawLine(0, cy, width, cy);
        painter.drawLine(cx, 0, cx, height);
    }
    if (!m_pressed) {
        painter.restore();
        return;
    }
    // What a release at the cursor would pick, framed just outside, so that
    // the frame covers none of it; a drag that picks nothing shows only its
    // rectangle.
    const QRect r = Snap(m_pressPoint, m_cursorPoint);
    painter.setPen(QPen(kRegionColour, 1));
    painter.setBrush(Qt::NoBrush);
    if (r.isEmpty()) {
        painter.drawRect(QRect(m_pressPoint, QPoint(cx, cy)).normalized());
        painter.restore();
        return;
    }
    // A 1-pixel pen strokes a rectangle one pixel wider and taller than its size.
    painter.drawRect(r.x() - 1, r.y() - 1, r.width() + 1, r.height() + 1);
    painter.restore();

    // The size label keeps its size in device-independent pixels.
    QRect box(0, 0, kLabelWidth, kLabelHeight);
    box.moveCenter((QPointF(r.center()) / dpr).toPoint());
    painter.setPen(kRegionColour);
    painter.setBrush(kRegionColour);
    painter.drawRect(box);
    painter.setPen(kTextColour);
    painter.drawText(box, Qt::AlignCenter, QString::asprintf("%dx%d", r.width(), r.height()));
}
