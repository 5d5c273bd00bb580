#pragma once

#include <QFrame>
#include <QRect>

class QPaintEvent;

// A transparent, always-on-top window over the whole primary screen that marks
// the free capture region on the live desktop: its border and, just above its
// top-left corner, a small box with its size.
//
// On X11 without a compositing manager a translucent window is opaque black and
// takes every click, so the window is shaped to exactly what it paints, lets
// input through to the windows below, and stays hidden while its region is
// empty (an empty shape would mean no shape at all).
class VisualOutline : public QFrame {
    Q_OBJECT

public:
    explicit VisualOutline(QWidget* parent = nullptr);

    // The region in physical pixels of the primary screen. Repaints at once and
    // reshapes the window; an empty region hides it until a region with a
    // width is given again.
    void SetRegion(const QRect& region);
    QRect Region() const { return m_region; }

    // Showing is a request: the window appears only while it has a region.
    // Every show covers the primary screen as it is now.
    void setVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool HasRegion() const { return m_region.width() > 0; }
    // The region and its label box in the window's (device-independent) coordinates.
    QRect LogicalRegion() const;
    QRect LabelBox() const;
    void UpdateShape();

    QRect m_region{0, 0, 0, 0};
    bool m_wanted = false; // the owner asked for the window to be shown
};
