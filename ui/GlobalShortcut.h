#pragma once

#include <QKeySequence>
#include <QObject>

// A key combination that works system-wide, whichever window has the focus:
// pressing it emits activated(). The key is taken from every other program
// while the object lives (on X11: a passive grab on the root window, with and
// without Num Lock and Caps Lock). Use it from the GUI thread only, while the
// application object exists.
class GlobalShortcut : public QObject {
    Q_OBJECT

public:
    explicit GlobalShortcut(QObject* parent = nullptr);
    explicit GlobalShortcut(const QKeySequence& shortcut, QObject* parent = nullptr);
    ~GlobalShortcut() override;
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    QKeySequence shortcut() const { return m_shortcut; }
    // Lets the previous key go and takes `shortcut` (one key with its
    // modifiers; an empty sequence takes none). false, with an error line in
    // the log, when the key has no counterpart on this keyboard or another
    // program holds it: the shortcut stays disabled then.
    bool setShortcut(const QKeySequence& shortcut);

    // True while the key is held and activations are passed on.
    bool isEnabled() const { return m_enabled && m_grabbed; }
    // A disabled shortcut keeps its key but emits nothing.
    void setEnabled(bool enabled = true) { m_enabled = enabled; }
    void setDisabled(bool disabled = true) { m_enabled = !disabled; }

signals:
    void activated();

private:
    friend class GlobalShortcutFilter;

    // The platform's part: takes the key of `key` for this shortcut (0) or
    // logs why it cannot (-1); lets it go again.
    int Grab(QKeyCombination key);
    void Ungrab();
    void Release();

    QKeySequence m_shortcut;
    bool m_enabled = true;
    bool m_grabbed = false;
    // The platform's key code and modifier mask of the held key, and the mask
    // of the lock modifier that was taken with it.
    quint32 m_nativeKey = 0;
    quint32 m_nativeMods = 0;
    quint32 m_nativeNumLock = 0;
};
