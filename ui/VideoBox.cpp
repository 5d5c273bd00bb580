#include "VideoBox.h"

#include <QAction>
#include <QMenu>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include "ScreenFit.h"
#include "StringConv.h"
#include "ui_VideoBox.h"

VideoBox::VideoBox(QWidget* parent)
    : MovableFrame(parent, Qt::Window)
    , ui(std::make_unique<Ui::VideoBox>())
{
    ui->setupUi(this);
    // Closing the box only hides it, and it never keeps the program running.
    setAttribute(Qt::WA_QuitOnClose, false);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &VideoBox::OnContextMenu);

    actShowBorder = new QAction(ToQString("显示边框"), this);
    actStayOnTop = new QAction(ToQString("总在最前"), this);
    actHide = new QAction(ToQString("隐藏本窗口"), this);
    actOriginalSize = new QAction(ToQString("原始大小"), this);
    actShowBorder->setCheckable(true);
    actShowBorder->setChecked(true);
    actStayOnTop->setCheckable(true);
    actStayOnTop->setChecked(false);

    connect(actShowBorder, &QAction::toggled, this, &VideoBox::OnModifyStyle);
    connect(actStayOnTop, &QAction::toggled, this, &VideoBox::OnModifyStyle);
    connect(actHide, &QAction::triggered, this, &VideoBox::OnHideWindow);
    connect(actOriginalSize, &QAction::triggered, this, &VideoBox::OnRestoreSize);
}

VideoBox::~VideoBox() = default;

void VideoBox::SetVideoSize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    videoWidth = width;
    videoHeight = height;
    ResizeToVideo();
}

QWidget* VideoBox::VideoWindow() const
{
    return ui->videoBox;
}

int VideoBox::OnContextMenu(QPoint pt)
{
    QMenu menu;
    menu.addAction(actShowBorder);
    menu.addAction(actStayOnTop);
    menu.addAction(actOriginalSize);
    menu.addAction(actHide);
    menu.exec(mapToGlobal(pt));
    return 0;
}

void VideoBox::OnModifyStyle(bool)
{
    Qt::WindowFlags flags = Qt::Window;
    if (!actShowBorder->isChecked())
        flags |= Qt::FramelessWindowHint;
    if (actStayOnTop->isChecked())
        flags |= Qt::WindowStaysOnTopHint;
    // New flags hide the window and make a new one; it comes back with its
    // outer corner where it was, also where the user put it partly off the
    // screen.
    const QPoint corner = frameGeometry().topLeft();
    restyling = true;
    setWindowFlags(flags);
    move(corner);
    show();
    restyling = false;
    if (flags & Qt::WindowStaysOnTopHint)
        ConfirmStayOnTop();
}

// A window manager that is still taking down the old window when the new one
// is mapped may drop the new one's on-top state. Once the new window is on
// the screen, the state is asked for again in place, which cannot race.
void VideoBox::ConfirmStayOnTop()
{
    auto* timer = new QTimer(this);
    timer->setInterval(50);
    int turns = 0;
    connect(timer, &QTimer::timeout, this, [this, timer, turns]() mutable {
        QWindow* window = windowHandle();
        const Qt::WindowFlags flags = windowFlags();
        if (!(flags & Qt::WindowStaysOnTopHint) || !isVisible() || ++turns > 200) {
            timer->deleteLater();
            return;
        }
        if (!window || !window->isExposed())
            return;
        window->setFlags(flags & ~Qt::WindowStaysOnTopHint);
        window->setFlags(flags);
        timer->deleteLater();
    });
    timer->start();
}

void VideoBox::showEvent(QShowEvent* event)
{
    MovableFrame::showEvent(event);
    if (event->spontaneous() || restyling)
        return;
    KeepOnScreen();
    KeepOnScreenWhenPlaced();
}

void VideoBox::KeepOnScreen()
{
    QScreen* screen = this->screen();
    if (!screen)
        return;
    const QRect frame = frameGeometry();
    const QPoint corner = FitOnScreen(frame, screen->availableGeometry());
    if (corner != frame.topLeft())
        move(corner);
}

// The window manager's frame is known, and its placement done, only once the
// window is on the screen.
void VideoBox::KeepOnScreenWhenPlaced()
{
    auto* timer = new QTimer(this);
    timer->setInterval(50);
    int turns = 0;
    connect(timer, &QTimer::timeout, this, [this, timer, turns]() mutable {
        QWindow* window = windowHandle();
        if (!isVisible() || ++turns > 100) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (!window || !window->isExposed())
            return;
        timer->stop();
        timer->deleteLater();
        KeepOnScreen();
    });
    timer->start();
}

void VideoBox::OnHideWindow()
{
    hide();
}

void VideoBox::OnRestoreSize()
{
    ResizeToVideo();
}

// Picture sizes are in the screen's pixels; the toolkit's window sizes are
// scaled by the device pixel ratio on high-density screens.
void VideoBox::ResizeToVideo()
{
    if (videoWidth <= 0 || videoHeight <= 0)
        return;
    const qreal ratio = devicePixelRatioF();
    resize(qMax(1, qRound(videoWidth / ratio)), qMax(1, qRound(videoHeight / ratio)));
    if (isVisible())
        KeepOnScreen();
}
