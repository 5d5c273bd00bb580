#pragma once

#include <functional>

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QRect>

class QMouseEvent;
class QPaintEvent;
class QPixmap;
class QSoundEffect;

// Where the picker's frozen desktop comes from when the toolkit cannot grab
// the screen: a Wayland desktop lets a program see it only through the screen
// cast portal, in the shared stream's pixels.
struct ScreenStill {
    // Asked before the owner is hidden: makes the screen readable (this may
    // ask the user). false cancels the pick.
    std::function<bool()> ready;
    // Once the owner has left the screen: the screen as it is now, in the
    // pixels regions are measured in. A null image cancels the pick.
    std::function<QImage()> take;
};

// The full-screen picker of the free capture region: over a frozen picture of
// the desktop it draws a crosshair that follows the mouse, and the user drags
// the region from its top-left to its bottom-right corner. While dragging, a
// frame just outside the region that a release would pick, and its size, are
// shown. Escape cancels.
//
// Points and the picked region are in physical pixels of the primary screen,
// or, over a still given by a ScreenStill, in that picture's pixels (the
// picture is shown scaled to the screen, whatever the scale factors).
class RegionLocater : public QDialog {
    Q_OBJECT

public:
    // The whole picking procedure: hides `owner` (may be null), waits a second
    // for it to leave the screen, freezes the desktop, runs the picker and shows
    // the owner again where it was. true when a region was accepted and written to `region`;
    // false when the user cancelled (`region` is then untouched). `shutter`
    // (may be null) is played on acceptance; it belongs to a longer-lived
    // window so that the sound is not cut off when the picker goes. With
    // `still` (may be null) the frozen desktop is its picture instead of the
    // toolkit's grab of the screen.
    static bool Pick(QWidget* owner, QRect& region, QSoundEffect* shutter = nullptr,
                     const ScreenStill* still = nullptr);

    // `background` is not owned and must outlive the picker. `pictureScale`
    // (0: the screen's device pixel ratio) is how many of the picture's
    // pixels one of the window's device-independent pixels spans: points and
    // the region are in the picture's pixels.
    RegionLocater(QPixmap* background, QWidget* parent = nullptr, QSoundEffect* shutter = nullptr,
                  qreal pictureScale = 0);

    // The accepted region; empty until the dialog was accepted.
    QRect Region() const { return m_region; }

    // The region a drag from `press` to `release` (the last column and row
    // dragged over) picks: every edge goes down to a multiple of 4 (right and
    // bottom: the edges just past that column and row), so that width and
    // height are even, as the encoder needs, and the region stays within
    // what was dragged over. Empty when the drag goes left or up.
    static QRect Snap(const QPoint& press, const QPoint& release);

    // How long Pick waits for the owner window to disappear.
    static constexpr int kHideDelayMs = 1000;
    // A drag must be longer than this in both directions (in physical pixels).
    static constexpr int kMinDrag = 16;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPoint Physical(const QMouseEvent* event) const;
    // Picture pixels per device-independent pixel of the window.
    qreal Scale() const;

    QPixmap* m_background = nullptr;   // not owned
    QSoundEffect* m_shutter = nullptr; // not owned
    qreal m_pictureScale = 0;
    QPoint m_pressPoint;
    QPoint m_releasePoint;
    QPoint m_cursorPoint;
    bool m_pressed = false;
    QRect m_region;
};
