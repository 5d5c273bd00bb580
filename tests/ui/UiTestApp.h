#pragma once

#include <QApplication>

// The one application object of a widget test, on the test X server.
inline QApplication& UiTestApp()
{
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}
