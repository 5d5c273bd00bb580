#pragma once

#include <QFrame>
#include <QPointF>

class QMouseEvent;

// A frame the user drags around the screen with the left mouse button.
class MovableFrame : public QFrame {
    Q_OBJECT

public:
    explicit MovableFrame(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointF m_dragOffset; // pointer position minus the window's top-left corner, frame included
    bool m_dragging = false;
};
