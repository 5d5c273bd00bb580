// A desktop portal for tests of the global shortcuts: owns
// org.freedesktop.portal.Desktop on the bus of $DBUS_SESSION_BUS_ADDRESS (a
// private bus the test started), offers org.freedesktop.portal.GlobalShortcuts
// there, and hands every other call on the portal's objects to the real portal
// on another bus (the test desktop's), so that screen sharing works through it
// as on the desktop itself.
//
//   test_portal [--forward=ADDRESS] [--without-shortcuts] [--bind-response=N]
//               [--session-handle=none|path]
//
//   --forward=ADDRESS     the bus of the real portal; without it other calls fail
//   --without-shortcuts   no GlobalShortcuts interface (as Debian 12's portal)
//   --bind-response=N     BindShortcuts answers with response N (0 by default;
//                         1 the user cancelled, 2 refused)
//   --session-handle=...  CreateSession's session_handle: a string (default,
//                         as the portal sends it), an object path, or none
//
// Prints "ready" once it owns the name, then a line for each call of the
// shortcuts interface: "session PATH", "bind ID DESCRIPTION TRIGGER",
// "closed PATH". The test drives it through org.quorvix.TestPortal on the same
// object: Activate(s session, s id) and Deactivate(s session, s id) emit the
// signals for the newest session ("" as session) or for any other path;
// Malformed() emits an Activated whose arguments make no sense.

#include <cstdio>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QMap>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

struct ShortcutEntry {
    QString id;
    QVariantMap values;
};
Q_DECLARE_METATYPE(ShortcutEntry)

QDBusArgument& operator<<(QDBusArgument& arg, const ShortcutEntry& entry)
{
    arg.beginStructure();
    arg << entry.id << entry.values;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, ShortcutEntry& entry)
{
    arg.beginStructure();
    arg >> entry.id >> entry.values;
    arg.endStructure();
    return arg;
}

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kControl = QStringLiteral("org.quorvix.TestPortal");
const QString kRequestPrefix = QStringLiteral("/org/freedesktop/portal/desktop/request/");

void Say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// ":1.42" as it stands in a request or session path: "1_42".
QString PathElement(const QString& uniqueName)
{
    QString s = uniqueName.mid(1);
    s.replace(QLatin1Char('.'), QLatin1Char('_'));
    return s;
}

QVariantMap MapOf(const QVariant& v)
{
    return qdbus_cast<QVariantMap>(v);
}

struct Options {
    QString forward;
    bool shortcuts = true;
    uint bindResponse = 0;
    QString sessionHandle = QStringLiteral("string");
};

class TestPortal : public QDBusVirtualObject {
    Q_OBJECT

public:
    TestPortal(const QDBusConnection& bus, const Options& options)
        : m_bus(bus), m_options(options), m_upstream(QString())
    {
        if (options.forward.isEmpty())
            return;
        m_upstream = QDBusConnection::connectToBus(options.forward, QStringLiteral("upstream"));
        m_upstream.connect(kService, QString(), kRequest, QStringLiteral("Response"), this,
                           SLOT(OnUpstreamResponse(QDBusMessage)));
        m_upstream.connect(kService, QString(), kSession, QStringLiteral("Closed"), this,
                           SLOT(OnUpstreamClosed(QDBusMessage)));
    }

    bool UpstreamReady() const { return m_options.forward.isEmpty() || m_upstream.isConnected(); }

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        const QString iface = message.interface();
        const QList<QVariant> args = message.arguments();
        if (iface == kProperties && args.value(0).toString() == kShortcuts) {
            if (!m_options.shortcuts)
                Error(message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                      QStringLiteral("No such interface \"org.freedesktop.portal.GlobalShortcuts\""));
            else if (message.member() == QLatin1String("GetAll"))
                m_bus.send(message.createReply(QVariant::fromValue(QVariantMap{{QStringLiteral("version"), 1u}})));
            else
                m_bus.send(message.createReply(QVariant::fromValue(QDBusVariant(1u))));
            return true;
        }
        if (iface == kShortcuts && m_options.shortcuts) {
            Shortcuts(message);
            return true;
        }
        if (iface == kSession && m_sessions.contains(message.path())) {
            Say(QStringLiteral("closed ") + message.path());
            m_sessions.remove(message.path());
            m_bus.send(message.createReply());
            return true;
        }
        if (iface == kControl) {
            Control(message);
            return true;
        }
        if (!m_options.forward.isEmpty()) {
            Forward(message);
            return true;
        }
        Error(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("not here"));
        return true;
    }

private slots:
    // The real portal answered a request it made for us: the client listens
    // on the path with its own name.
    void OnUpstreamResponse(const QDBusMessage& signal)
    {
        const QString prefix = kRequestPrefix + PathElement(m_upstream.baseService()) + QLatin1Char('/');
        if (!signal.path().startsWith(prefix))
            return;
        const QString token = signal.path().mid(prefix.size());
        const QString client = m_clients.value(token);
        if (client.isEmpty())
            return;
        QDBusMessage out = QDBusMessage::createSignal(kRequestPrefix + PathElement(client) + QLatin1Char('/') + token,
                                                      kRequest, QStringLiteral("Response"));
        out.setArguments(signal.arguments());
        m_bus.send(out);
    }

    void OnUpstreamClosed(const QDBusMessage& signal)
    {
        QDBusMessage out = QDBusMessage::createSignal(signal.path(), kSession, QStringLiteral("Closed"));
        out.setArguments(signal.arguments());
        m_bus.send(out);
    }

private:
    void Error(const QDBusMessage& message, const QString& name, const QString& text)
    {
        m_bus.send(message.createErrorReply(name, text));
    }

    // Answers a call with its Request object's path, then sends the Response.
    void Answer(const QDBusMessage& message, const QVariantMap& options, uint response, const QVariantMap& results)
    {
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        const QString path = kRequestPrefix + PathElement(message.service()) + QLatin1Char('/') + token;
        m_bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        QDBusMessage signal = QDBusMessage::createSignal(path, kRequest, QStringLiteral("Response"));
        signal << response << QVariant::fromValue(results);
        m_bus.send(signal);
    }

    void Shortcuts(const QDBusMessage& message)
    {
        const QList<QVariant> args = message.arguments();
        const QString member = message.member();
        if (member == QLatin1String("CreateSession")) {
            const QVariantMap options = MapOf(args.value(0));
            const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                        .arg(PathElement(message.service()),
                                             options.value(QStringLiteral("session_handle_token")).toString());
            m_sessions.insert(session, {});
            m_newest = session;
            Say(QStringLiteral("session ") + session);
            QVariantMap results;
            if (m_options.sessionHandle == QLatin1String("string"))
                results.insert(QStringLiteral("session_handle"), session);
            else if (m_options.sessionHandle == QLatin1String("path"))
                results.insert(QStringLiteral("session_handle"), QVariant::fromValue(QDBusObjectPath(session)));
            Answer(message, options, 0, results);
        } else if (member == QLatin1String("BindShortcuts") && args.size() == 4) {
            const QString session = qdbus_cast<QDBusObjectPath>(args.at(0)).path();
            const QList<ShortcutEntry> asked = qdbus_cast<QList<ShortcutEntry>>(args.at(1));
            QList<ShortcutEntry> bound;
            for (const ShortcutEntry& e : asked) {
                const QString description = e.values.value(QStringLiteral("description")).toString();
                const QString trigger = e.values.value(QStringLiteral("preferred_trigger")).toString();
                Say(QStringLiteral("bind %1 %2 %3").arg(e.id, description, trigger));
                bound.append({e.id, {{QStringLiteral("description"), description},
                                     {QStringLiteral("trigger_description"), trigger}}});
            }
            if (m_options.bindResponse == 0 && m_sessions.contains(session))
                m_sessions[session] = bound;
            Answer(message, MapOf(args.at(3)), m_options.bindResponse,
                   {{QStringLiteral("shortcuts"), QVariant::fromValue(bound)}});
        } else if (member == QLatin1String("ListShortcuts") && args.size() == 2) {
            const QString session = qdbus_cast<QDBusObjectPath>(args.at(0)).path();
            Answer(message, MapOf(args.at(1)), 0,
                   {{QStringLiteral("shortcuts"), QVariant::fromValue(m_sessions.value(session))}});
        } else {
            Error(message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), QStringLiteral("bad call"));
        }
    }

    void Control(const QDBusMessage& message)
    {
        const QList<QVariant> args = message.arguments();
        const QString member = message.member();
        if ((member == QLatin1String("Activate") || member == QLatin1String("Deactivate")) && args.size() == 2) {
            const QString session = args.at(0).toString().isEmpty() ? m_newest : args.at(0).toString();
            QDBusMessage signal = QDBusMessage::createSignal(
                kPath, kShortcuts, member == QLatin1String("Activate") ? QStringLiteral("Activated")
                                                                       : QStringLiteral("Deactivated"));
            signal << QVariant::fromValue(QDBusObjectPath(session)) << args.at(1).toString()
                   << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariant::fromValue(QVariantMap());
            m_bus.send(signal);
            m_bus.send(message.createReply());
        } else if (member == QLatin1String("Malformed")) {
            QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, QStringLiteral("Activated"));
            signal << 7u << QStringLiteral("start");
            m_bus.send(signal);
            m_bus.send(message.createReply());
        } else {
            Error(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
        }
    }

    // Hands the call to the real portal and its answer back; a request's
    // token is remembered with the client's name for the Response.
    void Forward(const QDBusMessage& message)
    {
        for (const QVariant& arg : message.arguments()) {
            if (arg.userType() != qMetaTypeId<QDBusArgument>() ||
                arg.value<QDBusArgument>().currentSignature() != QLatin1String("a{sv}"))
                continue;
            const QString token = MapOf(arg).value(QStringLiteral("handle_token")).toString();
            if (!token.isEmpty())
                m_clients.insert(token, message.service());
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kService, message.path(), message.interface(),
                                                           message.member());
        call.setArguments(message.arguments());
        message.setDelayedReply(true);
        auto* watcher = new QDBusPendingCallWatcher(m_upstream.asyncCall(call, 300000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, message] {
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            if (reply.type() == QDBusMessage::ErrorMessage) {
                m_bus.send(message.createErrorReply(reply.errorName(), reply.errorMessage()));
                return;
            }
            QList<QVariant> args = reply.arguments();
            const QString prefix = kRequestPrefix + PathElement(m_upstream.baseService()) + QLatin1Char('/');
            if (!args.isEmpty() && args.at(0).userType() == qMetaTypeId<QDBusObjectPath>()) {
                const QString path = args.at(0).value<QDBusObjectPath>().path();
                if (path.startsWith(prefix))
                    args[0] = QVariant::fromValue(QDBusObjectPath(kRequestPrefix + PathElement(message.service()) +
                                                                  QLatin1Char('/') + path.mid(prefix.size())));
            }
            m_bus.send(message.createReply(args));
        });
    }

    QDBusConnection m_bus;
    Options m_options;
    QDBusConnection m_upstream;
    QMap<QString, QList<ShortcutEntry>> m_sessions; // what each session bound
    QString m_newest;
    QMap<QString, QString> m_clients; // request token -> client's bus name
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<ShortcutEntry>();
    qDBusRegisterMetaType<QList<ShortcutEntry>>();
    Options options;
    for (const QString& arg : app.arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("--forward=")))
            options.forward = arg.mid(10);
        else if (arg == QLatin1String("--without-shortcuts"))
            options.shortcuts = false;
        else if (arg.startsWith(QLatin1String("--bind-response=")))
            options.bindResponse = arg.mid(16).toUInt();
        else if (arg.startsWith(QLatin1String("--session-handle=")))
            options.sessionHandle = arg.mid(17);
        else {
            std::fprintf(stderr, "test_portal: unknown option %s\n", arg.toUtf8().constData());
            return 2;
        }
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "test_portal: no bus: %s\n", bus.lastError().message().toUtf8().constData());
        return 1;
    }
    TestPortal portal(bus, options);
    if (!portal.UpstreamReady()) {
        std::fprintf(stderr, "test_portal: cannot reach the portal's bus %s\n", options.forward.toUtf8().constData());
        return 1;
    }
    if (!bus.registerVirtualObject(kPath, &portal, QDBusConnection::SubPath) || !bus.registerService(kService)) {
        std::fprintf(stderr, "test_portal: cannot take %s: %s\n", kService.toUtf8().constData(),
                     bus.lastError().message().toUtf8().constData());
        return 1;
    }
    Say(QStringLiteral("ready"));
    return app.exec();
}

#include "test_portal.moc"
