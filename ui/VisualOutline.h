#pragma once

#include <QFrame>
#include <QRect>

class QPaintEvent;
class QRegion;

// A transparent, always-on-top window over the whole primary screen that marks
// the free capture region on the live desktop: a frame just outside it and,
// above the frame's top-left corner (below its bottom-left corner where the
// screen has no room above), a small box with its size. Nothing of it lies on
// the region itself, so a recording of the region never shows it.
//
// On X11 without a compositing manager a translucent window is opaque black and
// takes every click, so the window is shaped to exactly what it paints, lets
// input through to the windows below, and stays hidden while it has nothing
// to show on the screen (an empty shape would mean no shape at all).
class VisualOutline : public QFrame {
    Q_OBJECT

public:
    explicit VisualOutline(QWidget* parent = nullptr);

    // The region in physical pixels of the primary screen. Repaints at once and
    // reshapes the window; an empty region (or one whose frame and size box
    // all lie off the screen) hides it until a region it can mark is given.
    void SetRegion(const QRect& region);
    QRect Region() const { return m_region; }

    // Showing is a request: the window appears only while it has a region.
    // Every show covers the primary screen as it is now.
    void setVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool HasRegion() const { return m_region.width() > 0; }
    // In the window's (device-independent) coordinates: the smallest
    // rectangle holding every pixel of the region, the frame's bands around
    // it, the size box (null where it has no room), and all that the window
    // shows on the screen.
    QRect LogicalRegion() const;
    QRegion Frame() const;
    QRect LabelBox() const;
    QRegion Shape() const;
    void UpdateShape();

    QRect m_region{0, 0, 0, 0};
    bool m_wanted = false; // the owner asked for the window to be shown
};
