// The global shortcuts portal (org.freedesktop.portal.GlobalShortcuts)
// through QtDBus. CreateSession and BindShortcuts answer through a Request
// object whose Response signal carries the outcome; we listen on the
// request's path before calling, so an early answer is never missed. Every
// answer of the portal is checked for its form: one that makes no sense ends
// the binding with a reason, an activation that makes none is ignored.
#include "GlobalShortcutsPortal.h"

#include <atomic>
#include <functional>
#include <map>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QList>
#include <QVariantMap>

#include "OS_Log.h"
#include "PortalNames.h"

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcutEntry {
    QString id;
    QVariantMap values;
};
Q_DECLARE_METATYPE(PortalShortcutEntry)

QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcutEntry& entry)
{
    arg.beginStructure();
    arg << entry.id << entry.values;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcutEntry& entry)
{
    arg.beginStructure();
    arg >> entry.id >> entry.values;
    arg.endStructure();
    return arg;
}

namespace {
using namespace portal;

const char* kTag = "Global shortcuts portal";

const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// A plain call the portal answers at once (the user's part comes later, in
// the Response signal).
constexpr int kCallTimeoutMs = 10000;

QByteArray Text(const QString& s)
{
    return s.toUtf8();
}

// An object path sent as 'o' or, as some portals send session handles, 's'.
QString PathText(const QVariant& v)
{
    if (v.userType() == qMetaTypeId<QDBusObjectPath>())
        return v.value<QDBusObjectPath>().path();
    if (v.userType() == QMetaType::QString)
        return v.toString();
    return QString();
}

// An a{sv} argument as a map; false when it is something else.
bool ReadMap(const QVariant& v, QVariantMap* out)
{
    if (v.userType() == QMetaType::QVariantMap) {
        *out = v.toMap();
        return true;
    }
    if (v.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    const QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{sv}"))
        return false;
    arg >> *out;
    return true;
}

// An a(sa{sv}) shortcut list; false when it is something else.
bool ReadShortcutList(const QVariant& v, QList<PortalShortcutEntry>* out)
{
    if (v.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    const QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(sa{sv})"))
        return false;
    arg >> *out;
    return true;
}

// A token for a request or session handle, unique in this process.
QString Token()
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("quorvix_keys%1").arg(++counter);
}
} // namespace

// The conversation with the portal: one session, its requests, its signals.
class ShortcutsPortalLink : public QObject {
    Q_OBJECT

public:
    enum class Step { kIdle, kVersion, kCreateSession, kBindShortcuts, kBound, kFailed };

    ShortcutsPortalLink() : m_bus(QDBusConnection::sessionBus()) {}

    ~ShortcutsPortalLink() override
    {
        StopListening();
        CloseSession();
    }

    int Start(const std::vector<GlobalShortcutsPortal::Shortcut>& shortcuts)
    {
        if (m_step != Step::kIdle) {
            m_failure = QStringLiteral("the shortcuts were asked for already");
            return -1;
        }
        if (shortcuts.empty()) {
            m_failure = QStringLiteral("no shortcut to bind");
            return -1;
        }
        if (!m_bus.isConnected()) {
            m_failure = QStringLiteral("no session bus: ") + m_bus.lastError().message();
            m_step = Step::kFailed;
            return -1;
        }
        m_wanted = shortcuts;
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<QList<PortalShortcutEntry>>();

        // Whether the portal offers global shortcuts at all: an error here
        // means no portal, or one without them.
        QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
        get.setArguments({kShortcuts, QStringLiteral("version")});
        m_step = Step::kVersion;
        Send(get, [this](const QDBusMessage& reply) { OnVersion(reply); });
        return 0;
    }

    Step m_step = Step::kIdle;
    QString m_failure;
    QStringList m_bound;
    std::map<QString, QString> m_triggers;

signals:
    void Bound(const QStringList& ids);
    void Failed(const QString& reason);
    void Activated(const QString& id);

private slots:
    void OnResponse(const QDBusMessage& message)
    {
        if (message.path() != m_requestPath)
            return;
        StopListeningTo(m_requestPath);
        m_requestPath.clear();
        const QList<QVariant> args = message.arguments();
        bool ok = args.size() >= 2 && args.at(0).userType() == QMetaType::UInt;
        QVariantMap results;
        ok = ok && ReadMap(args.at(1), &results);
        const char* what = m_step == Step::kCreateSession ? "CreateSession" : "BindShortcuts";
        if (!ok) {
            Fail(QStringLiteral("%1: the portal's answer makes no sense (signature %2)")
                     .arg(QLatin1String(what), message.signature()));
            return;
        }
        const uint32_t response = args.at(0).toUInt();
        if (response == kResponseCancelled) {
            Fail(QStringLiteral("%1: the user cancelled (response 1)").arg(QLatin1String(what)));
            return;
        }
        if (response != kResponseSuccess) {
            Fail(QStringLiteral("%1: the portal refused (response %2)").arg(QLatin1String(what)).arg(response));
            return;
        }
        if (m_step == Step::kCreateSession)
            OnSessionCreated(results);
        else if (m_step == Step::kBindShortcuts)
            OnShortcutsBound(results);
    }

    void OnActivatedSignal(const QDBusMessage& message)
    {
        const QList<QVariant> args = message.arguments();
        const QString session = args.isEmpty() ? QString() : PathText(args.at(0));
        if (args.size() < 2 || session.isEmpty() || args.at(1).userType() != QMetaType::QString) {
            LogWarning(&g_log, "%s: ignored an activation that makes no sense (signature %s)\n", kTag,
                       Text(message.signature()).constData());
            return;
        }
        const QString id = args.at(1).toString();
        if (m_step != Step::kBound || session != m_session) {
            LogInfo(&g_log, "%s: ignored the activation of \"%s\" for another session (%s)\n", kTag,
                    Text(id).constData(), Text(session).constData());
            return;
        }
        if (!m_bound.contains(id)) {
            LogWarning(&g_log, "%s: ignored the activation of an unknown shortcut \"%s\"\n", kTag,
                       Text(id).constData());
            return;
        }
        LogDebug(&g_log, "%s: \"%s\" activated\n", kTag, Text(id).constData());
        emit Activated(id);
    }

    void OnSessionClosed(const QDBusMessage& message)
    {
        if (message.path() != m_session || m_session.isEmpty())
            return;
        StopListeningTo(m_session);
        m_session.clear();
        Fail(QStringLiteral("the desktop ended the shortcuts' session"));
    }

private:
    // Calls asynchronously; `handler` gets the reply or the error.
    void Send(const QDBusMessage& call, std::function<void(const QDBusMessage&)> handler)
    {
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, handler] {
            watcher->deleteLater();
            handler(watcher->reply());
        });
    }

    // The path of the Request object that a call with this token creates.
    QString RequestPath(const QString& token) const
    {
        QString sender = m_bus.baseService();
        sender.remove(0, 1); // the leading ':'
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    }

    void ListenToRequest(const QString& path)
    {
        m_requestPath = path;
        m_bus.connect(QString(), path, kRequest, QStringLiteral("Response"), this,
                      SLOT(OnResponse(QDBusMessage)));
    }

    void StopListeningTo(const QString& path)
    {
        if (path.isEmpty())
            return;
        if (path == m_session)
            m_bus.disconnect(QString(), path, kSession, QStringLiteral("Closed"), this,
                             SLOT(OnSessionClosed(QDBusMessage)));
        else
            m_bus.disconnect(QString(), path, kRequest, QStringLiteral("Response"), this,
                             SLOT(OnResponse(QDBusMessage)));
    }

    void StopListening()
    {
        StopListeningTo(m_requestPath);
        m_requestPath.clear();
        if (m_listening)
            m_bus.disconnect(kService, kPath, kShortcuts, QStringLiteral("Activated"), this,
                             SLOT(OnActivatedSignal(QDBusMessage)));
        m_listening = false;
        StopListeningTo(m_session);
    }

    // Calls a method that answers through a Request: its Response goes to
    // OnResponse.
    void CallRequest(const QString& method, QList<QVariant> args, QVariantMap options)
    {
        const QString token = Token();
        options.insert(QStringLiteral("handle_token"), token);
        args.append(options);
        const QString path = RequestPath(token);
        ListenToRequest(path);
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcuts, method);
        call.setArguments(args);
        Send(call, [this, method, path](const QDBusMessage& reply) { OnRequestCalled(method, path, reply); });
    }

    void OnRequestCalled(const QString& method, const QString& path, const QDBusMessage& reply)
    {
        // Its Response came already (and the next step may be under way).
        if (m_requestPath != path)
            return;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            Fail(QStringLiteral("%1: %2: %3").arg(method, reply.errorName(), reply.errorMessage()));
            return;
        }
        // A portal older than the handle token makes up its own path.
        const QString given = reply.arguments().isEmpty() ? QString() : PathText(reply.arguments().at(0));
        if (!given.isEmpty() && given != path) {
            StopListeningTo(path);
            ListenToRequest(given);
        }
    }

    void OnVersion(const QDBusMessage& reply)
    {
        if (reply.type() == QDBusMessage::ErrorMessage) {
            Fail(QStringLiteral("the desktop's portal offers no global shortcuts (%1: %2)")
                     .arg(reply.errorName(), reply.errorMessage()));
            return;
        }
        QVariant value = reply.arguments().value(0);
        if (value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        const uint32_t version = value.userType() == QMetaType::UInt ? value.toUInt() : 0;
        if (version == 0) {
            Fail(QStringLiteral("the desktop's portal gives no version of its global shortcuts"));
            return;
        }
        LogInfo(&g_log, "%s: version %u; binding %zu shortcuts\n", kTag, version, m_wanted.size());
        m_listening = m_bus.connect(kService, kPath, kShortcuts, QStringLiteral("Activated"), this,
                                    SLOT(OnActivatedSignal(QDBusMessage)));
        m_step = Step::kCreateSession;
        CallRequest(QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), Token()}});
    }

    void OnSessionCreated(const QVariantMap& results)
    {
        m_session = PathText(results.value(QStringLiteral("session_handle")));
        if (m_session.isEmpty()) {
            Fail(QStringLiteral("CreateSession: the portal gave no session"));
            return;
        }
        m_bus.connect(QString(), m_session, kSession, QStringLiteral("Closed"), this,
                      SLOT(OnSessionClosed(QDBusMessage)));
        QList<PortalShortcutEntry> list;
        for (const GlobalShortcutsPortal::Shortcut& s : m_wanted) {
            QVariantMap values{{QStringLiteral("description"), s.description}};
            if (!s.preferredTrigger.isEmpty())
                values.insert(QStringLiteral("preferred_trigger"), s.preferredTrigger);
            list.append({s.id, values});
        }
        m_step = Step::kBindShortcuts;
        CallRequest(QStringLiteral("BindShortcuts"),
                    {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(list), QString()}, {});
    }

    void OnShortcutsBound(const QVariantMap& results)
    {
        QList<PortalShortcutEntry> given;
        const bool listed = results.contains(QStringLiteral("shortcuts"));
        if (listed && !ReadShortcutList(results.value(QStringLiteral("shortcuts")), &given)) {
            Fail(QStringLiteral("BindShortcuts: the portal's list of shortcuts makes no sense"));
            return;
        }
        m_bound.clear();
        for (const GlobalShortcutsPortal::Shortcut& s : m_wanted) {
            if (!listed) {
                // A portal that lists nothing bound what it was given.
                m_bound.append(s.id);
                continue;
            }
            for (const PortalShortcutEntry& entry : given) {
                if (entry.id != s.id)
                    continue;
                m_bound.append(s.id);
                m_triggers[s.id] = entry.values.value(QStringLiteral("trigger_description")).toString();
                break;
            }
            if (!m_bound.contains(s.id))
                LogWarning(&g_log, "%s: the desktop did not bind \"%s\"\n", kTag, Text(s.id).constData());
        }
        if (m_bound.isEmpty()) {
            Fail(QStringLiteral("BindShortcuts: the desktop bound none of the shortcuts"));
            return;
        }
        m_step = Step::kBound;
        emit Bound(m_bound);
    }

    void Fail(const QString& reason)
    {
        m_step = Step::kFailed;
        m_failure = reason;
        m_bound.clear();
        StopListening();
        CloseSession();
        emit Failed(reason);
    }

    void CloseSession()
    {
        if (m_session.isEmpty())
            return;
        StopListeningTo(m_session);
        QDBusMessage close = QDBusMessage::createMethodCall(kService, m_session, kSession, QStringLiteral("Close"));
        const QDBusMessage reply = m_bus.call(close, QDBus::Block, kCloseTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage)
            LogWarning(&g_log, "%s: closing the session: %s\n", kTag, Text(reply.errorMessage()).constData());
        m_session.clear();
    }

    QDBusConnection m_bus;
    std::vector<GlobalShortcutsPortal::Shortcut> m_wanted;
    QString m_requestPath; // of the request whose Response is awaited
    QString m_session;
    bool m_listening = false;
};

GlobalShortcutsPortal::GlobalShortcutsPortal(QObject* parent)
    : QObject(parent), m_link(new ShortcutsPortalLink)
{
    connect(m_link.get(), &ShortcutsPortalLink::Bound, this, &GlobalShortcutsPortal::bound);
    connect(m_link.get(), &ShortcutsPortalLink::Failed, this, &GlobalShortcutsPortal::failed);
    connect(m_link.get(), &ShortcutsPortalLink::Activated, this, &GlobalShortcutsPortal::activated);
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() = default;

int GlobalShortcutsPortal::Bind(const std::vector<Shortcut>& shortcuts)
{
    return m_link->Start(shortcuts);
}

QStringList GlobalShortcutsPortal::BoundIds() const
{
    return m_link->m_bound;
}

QString GlobalShortcutsPortal::TriggerOf(const QString& id) const
{
    const auto it = m_link->m_triggers.find(id);
    return it == m_link->m_triggers.end() ? QString() : it->second;
}

QString GlobalShortcutsPortal::Failure() const
{
    return m_link->m_failure;
}

#include "GlobalShortcutsPortal_portal.moc"
