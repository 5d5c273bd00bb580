#pragma once

#include <QPoint>
#include <QRect>

// Where a window whose frame (title bar and border included) is `frame` goes
// so that it lies wholly on `area`, a screen's free part; one larger than the
// area keeps its top-left corner, and so its title bar, on it.
inline QPoint FitOnScreen(const QRect& frame, const QRect& area)
{
    return QPoint(qMax(area.left(), qMin(frame.left(), area.right() + 1 - frame.width())),
                  qMax(area.top(), qMin(frame.top(), area.bottom() + 1 - frame.height())));
}
