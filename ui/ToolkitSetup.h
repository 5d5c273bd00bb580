#pragma once

class QCoreApplication;

// What the program sets on the toolkit once its application object exists,
// before the first window.

// The toolkit's own texts (the buttons of message boxes, the folder chooser,
// the context menus of text fields) in simplified Chinese, like the rest of
// the program, whatever the session's language: Qt's translations, which
// Debian ships in qt6-translations-l10n. 0, or -1 with the cause in the log
// when they are not installed (the toolkit's texts then stay English).
// The translator belongs to `app`.
int LoadToolkitTranslations(QCoreApplication* app);

// The program's name and icon as the desktop shows them. The application name
// is the class of every window (WM_CLASS "Quorvix", the StartupWMClass of
// quorvix.desktop), the desktop file name is that entry's ("quorvix"; a
// Wayland desktop takes it as the windows' application id), and the icon,
// drawn from the same picture as the installed one, is on every window.
void SetApplicationIdentity();
