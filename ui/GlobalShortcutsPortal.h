#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

class ShortcutsPortalLink;

// Keys that work system-wide on a Wayland desktop whose portal offers global
// shortcuts (org.freedesktop.portal.GlobalShortcuts on the session bus): the
// program names each shortcut and the key it would like, the desktop binds
// them (it may ask the user, who may choose other keys or refuse) and reports
// each press as activated(id), whichever window has the focus.
//
// Everything runs asynchronously on the thread that owns the application
// object: Bind returns at once, and bound() or failed() follow once the portal
// answered. Until then, and after a failure, no key is held here.
class GlobalShortcutsPortal : public QObject {
    Q_OBJECT

public:
    struct Shortcut {
        QString id;               // what activated() reports, e.g. "start"
        QString description;      // what the desktop shows the user
        QString preferredTrigger; // the key asked for, e.g. "F3"
    };

    explicit GlobalShortcutsPortal(QObject* parent = nullptr);
    ~GlobalShortcutsPortal() override; // ends the portal session
    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    // Asks the portal for `shortcuts`: checks that it offers global shortcuts
    // (its version property), opens a session and binds them. 0 when the
    // request is under way, -1 when it cannot even start (no session bus, no
    // shortcut, a second call): the reason is in Failure() then, and no signal
    // follows.
    int Bind(const std::vector<Shortcut>& shortcuts);

    // The ids the desktop bound (after bound()).
    QStringList BoundIds() const;
    // The desktop's words for the key of a bound shortcut ("F3", "Press F3"…);
    // empty when it said none.
    QString TriggerOf(const QString& id) const;
    // Why binding failed or the shortcuts were lost, for the log.
    QString Failure() const;

signals:
    // The desktop bound the shortcuts with these ids (a desktop may leave out
    // some it was asked for).
    void bound(const QStringList& ids);
    // Nothing is bound: the portal offers no global shortcuts, refused, the
    // user cancelled, an answer made no sense, or the desktop ended the
    // session later. The reason is in Failure() as well.
    void failed(const QString& reason);
    // The key of a bound shortcut of this session was pressed.
    void activated(const QString& id);

private:
    std::unique_ptr<ShortcutsPortalLink> m_link;
};
