#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

class QMouseEvent;
class QPaintEvent;
class QPixmap;
class QSoundEffect;

// The full-screen picker of the free capture region: over a frozen picture of
// the desktop it draws a crosshair that follows the mouse, and the user drags
// the region from its top-left to its bottom-right corner. Escape cancels.
//
// Points and the picked region are in physical pixels of the primary screen.
class RegionLocater : public QDialog {
    Q_OBJECT

public:
    // The whole picking procedure: hides `owner` (may be null), waits a second
    // for it to leave the screen, freezes the desktop, runs the picker and shows
    // the owner again. true when a region was accepted and written to `region`;
    // false when the user cancelled (`region` is then untouched). `shutter`
    // (may be null) is played on acceptance; it belongs to a longer-lived
    // window so that the sound is not cut off when the picker goes.
    static bool Pick(QWidget* owner, QRect& region, QSoundEffect* shutter = nullptr);

    // `background` is not owned and must outlive the picker.
    RegionLocater(QPixmap* background, QWidget* parent = nullptr, QSoundEffect* shutter = nullptr);

    // The accepted region; empty until the dialog was accepted.
    QRect Region() const { return m_region; }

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

    QPixmap* m_background = nullptr;   // not owned
    QSoundEffect* m_shutter = nullptr; // not owned
    QPoint m_pressPoint;
    QPoint m_releasePoint;
    QPoint m_cursorPoint;
    bool m_pressed = false;
    QRect m_region;
};
