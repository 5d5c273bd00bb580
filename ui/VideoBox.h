#pragma once

#include <memory>

#include <QPoint>

#include "MovableFrame.h"

class QAction;

namespace Ui {
class VideoBox;
}

// The floating camera box: a small top-level window showing the live camera
// picture. Its right-button menu takes the border away, keeps it above other
// windows, hides it and gives it back the picture's own size; it can be
// dragged anywhere with the left button. Lying on the desktop, it is part of
// every screen recording.
class VideoBox : public MovableFrame {
    Q_OBJECT

public:
    explicit VideoBox(QWidget* parent = nullptr);
    ~VideoBox() override;

    // Remembers the picture size and gives the box that size, in physical
    // pixels. A size that is not positive is ignored.
    void SetVideoSize(int width, int height);
    // The picture area the preview is drawn into.
    QWidget* VideoWindow() const;

protected:
    // A box that is shown lies on the screen (one shown again with new window
    // flags stays where it was).
    void showEvent(QShowEvent* event) override;

public slots:
    int OnContextMenu(QPoint pt);
    void OnModifyStyle(bool toggled);
    void OnHideWindow();
    void OnRestoreSize();

private:
    void ResizeToVideo();
    void ConfirmStayOnTop();
    // Moves the box, frame and title bar included, onto the screen's free
    // area (without panels and docks) where it lies partly outside it; one
    // larger than the area keeps its top-left corner there.
    void KeepOnScreen();
    // The same once the window manager has framed and placed the window.
    void KeepOnScreenWhenPlaced();

    std::unique_ptr<Ui::VideoBox> ui;
    QAction* actShowBorder = nullptr;
    QAction* actStayOnTop = nullptr;
    QAction* actHide = nullptr;
    QAction* actOriginalSize = nullptr;
    int videoWidth = 0;
    int videoHeight = 0;
    bool restyling = false; // shown again with new window flags
};
