#include "WindowRaiser.h"

#include <QWidget>

void WindowRaiser::BringForward(QWidget* window)
{
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    if (Activate(window) < 0)
        window->activateWindow();
}
