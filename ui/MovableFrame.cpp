#include "MovableFrame.h"

#include <QMouseEvent>

MovableFrame::MovableFrame(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags) {}

// The base class sees every event first and marks it ignored; a drag then
// marks it handled. Positions are kept unrounded: on a scaled screen one
// logical pixel spans several physical ones, and a rounded offset would make
// the window creep.
void MovableFrame::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        m_dragOffset = event->globalPosition() - QPointF(frameGeometry().topLeft());
        event->accept();
    }
}

void MovableFrame::mouseMoveEvent(QMouseEvent* event)
{
    QFrame::mouseMoveEvent(event);
    if ((event->buttons() & Qt::LeftButton) && m_dragging) {
        move((event->globalPosition() - m_dragOffset).toPoint());
        event->accept();
    }
}

void MovableFrame::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragging = false;
    QFrame::mouseReleaseEvent(event);
}
