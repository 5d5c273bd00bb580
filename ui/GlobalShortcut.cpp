#include "GlobalShortcut.h"

#include "OS_Log.h"

GlobalShortcut::GlobalShortcut(QObject* parent) : QObject(parent) {}

GlobalShortcut::GlobalShortcut(const QKeySequence& shortcut, QObject* parent) : QObject(parent)
{
    setShortcut(shortcut);
}

GlobalShortcut::~GlobalShortcut()
{
    Release();
}

bool GlobalShortcut::setShortcut(const QKeySequence& shortcut)
{
    Release();
    m_shortcut = shortcut;
    if (shortcut.isEmpty())
        return true;
    if (shortcut.count() != 1 || shortcut[0].key() == Qt::Key_unknown) {
        LogError(&g_log, "GlobalShortcut: \"%s\" is not a single key a program can take system-wide\n",
                 shortcut.toString(QKeySequence::PortableText).toUtf8().constData());
        return false;
    }
    if (Grab(shortcut[0]) != 0)
        return false;
    m_grabbed = true;
    return true;
}

void GlobalShortcut::Release()
{
    if (m_grabbed)
        Ungrab();
    m_grabbed = false;
}
