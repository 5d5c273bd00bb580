#pragma once

class QWidget;

// Brings a top-level window of the program to the front and gives it the
// keyboard, as a click on it in the taskbar would: for a request that comes
// from outside the window (a second start of the program), where the
// toolkit's own activation may be turned down as focus stealing.
class WindowRaiser {
public:
    // Shows `window` (restored when minimized), raises it and activates it.
    static void BringForward(QWidget* window);

private:
    // The platform's part, once the window is shown: asks the window
    // manager to activate it, or, without one, raises it and gives it the
    // input focus. -1 when the platform offers no way, 0 otherwise.
    static int Activate(QWidget* window);
};
