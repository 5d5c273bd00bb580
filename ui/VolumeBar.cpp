#include "VolumeBar.h"

#include <QPainter>
#include <QPolygon>

VolumeBar::VolumeBar(QWidget* parent)
    : QFrame(parent)
{
}

void VolumeBar::SetLevel(int level_)
{
    level = level_ > 100 ? 100 : level_;
    repaint();
}

void VolumeBar::SetInactive(bool inactive_)
{
    inactive = inactive_;
    repaint();
}

QSize VolumeBar::sizeHint() const
{
    return QSize(24, 120);
}

void VolumeBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    const QRect r = rect().adjusted(1, 1, -1, -1);
    const int w = r.width();
    const int h = r.height();

    // The trough, with a highlight along its right edge.
    const QRect bar(r.left() + (w - 20) / 2, r.top(), 8, h);
    painter.setPen(QColor(176, 176, 176));
    painter.setBrush(QColor(230, 234, 235));
    painter.drawRect(bar);
    painter.setPen(Qt::white);
    painter.drawLine(bar.topRight(), bar.bottomRight());

    // The level, filled from the bottom.
    const QColor fill = inactive ? QColor(195, 197, 196) : QColor(52, 192, 57);
    QRect inner = bar.adjusted(1, 1, -1, -1);
    inner.setTop(inner.bottom() - inner.height() * level / 100);
    if (level > 0) {
        QColor outline = fill;
        outline.setAlpha(120);
        painter.setPen(outline);
        painter.setBrush(fill);
        painter.drawRect(inner);
    }

    // The scale: three ticks and a wedge narrowing downwards.
    const QRect s(bar.right(), bar.top(), 12, h);
    painter.setPen(QPen(QColor(214, 223, 230, 150), 2));
    int y = s.top() + 2;
    painter.drawLine(s.left(), y, s.right() + 4, y);
    y += h / 2;
    painter.drawLine(s.left(), y, s.right() + 4, y);
    y += h / 2 - 4;
    painter.drawLine(s.left(), y, s.right() + 4, y);

    QPolygon wedge;
    wedge << QPoint(s.left(), s.top()) << QPoint(s.right(), s.top()) << QPoint(s.left() + 2, s.bottom())
          << QPoint(s.left(), s.bottom());
    painter.setPen(QColor(255, 255, 255, 150));
    painter.setBrush(QColor(214, 223, 230, 150));
    painter.drawPolygon(wedge, Qt::OddEvenFill);
}
