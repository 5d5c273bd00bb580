// The screen cast portal (org.freedesktop.portal.ScreenCast) through QtDBus.
// Each step that may show a dialog answers through a Request object whose
// Response signal carries the outcome; we listen on the request's path before
// calling, so an early answer is never missed.
#include "ScreenCastPortal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include "OS_Log.h"
#include "PortalNames.h"

namespace {
using namespace portal;

const char* kTag = "Screen cast portal";

const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");

// Values of the portal's interface.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
// The interface versions that brought the cursor mode and the restore token.
constexpr uint32_t kVersionCursorMode = 2;
constexpr uint32_t kVersionPersist = 4;

using Failure = ScreenCastPortal::Failure;

std::string Text(const QString& s)
{
    return s.toLocal8Bit().toStdString();
}

int RemainingMs(const QDeadlineTimer& deadline)
{
    return int(deadline.remainingTime());
}

// Errors that mean nothing on the bus provides the screen cast portal.
bool MeansMissing(const QString& name)
{
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownProperty") ||
           name == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs");
}

// One pending Request: catches its Response signal.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    bool answered = false;
    uint32_t response = 2;
    QVariantMap results;

public slots:
    void OnResponse(uint code, const QVariantMap& values)
    {
        if (answered)
            return;
        answered = true;
        response = code;
        results = values;
        emit Answered();
    }

signals:
    void Answered();
};

// Reads a (ii) pair out of a variant.
bool ReadPair(const QVariant& v, int32_t* a, int32_t* b)
{
    if (!v.canConvert<QDBusArgument>())
        return false;
    const QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::StructureType)
        return false;
    int first = 0, second = 0;
    arg.beginStructure();
    arg >> first >> second;
    arg.endStructure();
    *a = first;
    *b = second;
    return true;
}

QString PathText(const QVariant& v)
{
    if (v.userType() == qMetaTypeId<QDBusObjectPath>())
        return v.value<QDBusObjectPath>().path();
    return v.toString();
}
} // namespace

ScreenCastStream::~ScreenCastStream()
{
    Reset();
}

ScreenCastStream::ScreenCastStream(ScreenCastStream&& other) noexcept
{
    *this = std::move(other);
}

ScreenCastStream& ScreenCastStream::operator=(ScreenCastStream&& other) noexcept
{
    if (this != &other) {
        Reset();
        pipeWireFd = other.pipeWireFd;
        node = other.node;
        x = other.x;
        y = other.y;
        width = other.width;
        height = other.height;
        pointerEmbedded = other.pointerEmbedded;
        restoreToken = std::move(other.restoreToken);
        other.pipeWireFd = -1;
        other.Reset();
    }
    return *this;
}

void ScreenCastStream::Reset()
{
    if (pipeWireFd >= 0)
        close(pipeWireFd);
    pipeWireFd = -1;
    node = 0;
    x = y = width = height = 0;
    pointerEmbedded = false;
    restoreToken.clear();
}

struct ScreenCastPortal::Cell {
    QString connectionName; // of a private connection; empty for the session bus
    QDBusConnection bus{QString()};
    QString session;        // the open session's object path; empty when none

    // The failure of the step that went wrong.
    Failure failure = Failure::None;
    std::string reason;

    bool Fail(Failure kind, const std::string& text)
    {
        failure = kind;
        reason = text;
        return false;
    }

    // A token for a request or session handle, unique in this process.
    static QString Token()
    {
        static std::atomic<unsigned> counter{0};
        return QStringLiteral("quorvix%1").arg(++counter);
    }

    // The path of the Request object that a call with this token creates.
    QString RequestPath(const QString& token) const
    {
        QString sender = bus.baseService();
        sender.remove(0, 1); // the leading ':'
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    }

    // Calls and waits for the answer until the deadline.
    bool Call(const QDBusMessage& call, const QDeadlineTimer& deadline, const char* what, QDBusMessage* reply)
    {
        int ms = RemainingMs(deadline);
        if (ms <= 0)
            return Fail(Failure::Failed, std::string(what) + ": the portal did not answer in time");
        QDBusPendingCall pending = bus.asyncCall(call, ms);
        if (!pending.isFinished()) {
            QDBusPendingCallWatcher watcher(pending);
            QEventLoop loop;
            QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
            // The call's own timeout ends it; this one only guards the loop.
            QTimer::singleShot(ms + 100, &loop, &QEventLoop::quit);
            loop.exec();
        }
        if (!pending.isFinished())
            return Fail(Failure::Failed, std::string(what) + ": the portal did not answer in time");
        *reply = pending.reply();
        if (reply->type() == QDBusMessage::ErrorMessage) {
            const QString name = reply->errorName();
            if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
                return Fail(Failure::Failed, std::string(what) + ": the portal did not answer in time");
            return Fail(Failure::Failed,
                        std::string(what) + ": " + Text(name) + ": " + Text(reply->errorMessage()));
        }
        return true;
    }

    // Calls a ScreenCast method that answers through a Request and waits for
    // its Response until the deadline. `options` gets the handle token.
    bool Request(const QString& method, QList<QVariant> args, QVariantMap options,
                 const QDeadlineTimer& deadline, QVariantMap* results)
    {
        const std::string what = Text(method);
        const QString token = Token();
        options.insert(QStringLiteral("handle_token"), token);
        args.append(options);
        PortalRequest request;
        QString path = RequestPath(token);
        bus.connect(QString(), path, kRequest, QStringLiteral("Response"), &request,
                    SLOT(OnResponse(uint, QVariantMap)));
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
        call.setArguments(args);
        QDBusMessage reply;
        bool ok = Call(call, deadline, what.c_str(), &reply);
        if (ok && !reply.arguments().isEmpty()) {
            // A portal older than the handle token makes up its own path.
            const QString given = PathText(reply.arguments().at(0));
            if (!given.isEmpty() && given != path && !request.answered) {
                bus.disconnect(QString(), path, kRequest, QStringLiteral("Response"), &request,
                               SLOT(OnResponse(uint, QVariantMap)));
                path = given;
                bus.connect(QString(), path, kRequest, QStringLiteral("Response"), &request,
                            SLOT(OnResponse(uint, QVariantMap)));
            }
        }
        if (ok && !request.answered) {
            const int ms = RemainingMs(deadline);
            if (ms > 0) {
                QEventLoop loop;
                QObject::connect(&request, &PortalRequest::Answered, &loop, &QEventLoop::quit);
                QTimer::singleShot(ms, &loop, &QEventLoop::quit);
                loop.exec();
            }
            if (!request.answered) {
                // Withdraw the dialog that may still be shown.
                QDBusMessage close = QDBusMessage::createMethodCall(kService, path, kRequest,
                                                                    QStringLiteral("Close"));
                bus.call(close, QDBus::Block, kCloseTimeoutMs);
                ok = Fail(Failure::Failed, what + ": no answer from the portal in time");
            }
        }
        bus.disconnect(QString(), path, kRequest, QStringLiteral("Response"), &request,
                       SLOT(OnResponse(uint, QVariantMap)));
        if (!ok)
            return false;
        if (request.response == kResponseCancelled)
            return Fail(Failure::Refused, what + ": the user cancelled the screen sharing dialog");
        if (request.response != kResponseSuccess)
            return Fail(Failure::Failed, what + ": the portal refused (response " +
                                             std::to_string(request.response) + ")");
        *results = request.results;
        return true;
    }

    bool Run(const std::string& restoreToken, const QDeadlineTimer& deadline, ScreenCastStream* out);
};

bool ScreenCastPortal::Cell::Run(const std::string& restoreToken, const QDeadlineTimer& deadline,
                                 ScreenCastStream* out)
{
    if (!bus.isConnected())
        return Fail(Failure::Missing, "no session bus: " + Text(bus.lastError().message()));
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
        return Fail(Failure::Failed, "the session bus cannot pass file descriptors");

    // What the portal offers. An error here means there is no portal (or no
    // screen cast portal) to talk to.
    QDBusMessage props = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("GetAll"));
    props.setArguments({kScreenCast});
    QDBusMessage reply;
    if (!Call(props, deadline, "properties", &reply)) {
        if (MeansMissing(reply.errorName()))
            failure = Failure::Missing;
        return false;
    }
    const QVariantMap offered = qdbus_cast<QVariantMap>(reply.arguments().value(0));
    const uint32_t version = offered.value(QStringLiteral("version")).toUInt();
    const uint32_t sources = offered.value(QStringLiteral("AvailableSourceTypes")).toUInt();
    const uint32_t cursors = offered.value(QStringLiteral("AvailableCursorModes")).toUInt();
    if (!(sources & kSourceMonitor))
        return Fail(Failure::Missing, "the portal cannot share a monitor (source types " +
                                          std::to_string(sources) + ")");

    QVariantMap results;
    if (!Request(QStringLiteral("CreateSession"), {},
                 {{QStringLiteral("session_handle_token"), Token()}}, deadline, &results))
        return false;
    session = PathText(results.value(QStringLiteral("session_handle")));
    if (session.isEmpty())
        return Fail(Failure::Failed, "CreateSession: the portal gave no session");

    QVariantMap select{{QStringLiteral("types"), kSourceMonitor}, {QStringLiteral("multiple"), false}};
    uint32_t cursorMode = 0;
    if (version >= kVersionCursorMode) {
        if (cursors & kCursorEmbedded)
            cursorMode = kCursorEmbedded;
        else if (cursors & kCursorHidden)
            cursorMode = kCursorHidden;
        if (cursorMode)
            select.insert(QStringLiteral("cursor_mode"), cursorMode);
    }
    if (version >= kVersionPersist) {
        select.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!restoreToken.empty())
            select.insert(QStringLiteral("restore_token"), QString::fromStdString(restoreToken));
    }
    const QVariant sessionPath = QVariant::fromValue(QDBusObjectPath(session));
    if (!Request(QStringLiteral("SelectSources"), {sessionPath}, select, deadline, &results)) {
        if (failure != Failure::Failed || !select.contains(QStringLiteral("restore_token")))
            return false;
        // A saved token the portal rejects (it checks its form) must not keep
        // the user from sharing: ask again without it.
        LogWarning(&g_log, "%s: the portal refused the saved restore token (%s); asking the user again\n",
                   kTag, reason.c_str());
        select.remove(QStringLiteral("restore_token"));
        if (!Request(QStringLiteral("SelectSources"), {sessionPath}, select, deadline, &results))
            return false;
    }

    if (!Request(QStringLiteral("Start"), {sessionPath, QString()}, {}, deadline, &results))
        return false;
    bool found = false;
    const QVariant streamsValue = results.value(QStringLiteral("streams"));
    if (streamsValue.canConvert<QDBusArgument>()) {
        const QDBusArgument streams = streamsValue.value<QDBusArgument>();
        streams.beginArray();
        while (!streams.atEnd()) {
            uint node = 0;
            QVariantMap values;
            streams.beginStructure();
            streams >> node >> values;
            streams.endStructure();
            if (found)
                continue; // one monitor was asked for; take the first
            found = true;
            out->node = node;
            ReadPair(values.value(QStringLiteral("position")), &out->x, &out->y);
            ReadPair(values.value(QStringLiteral("size")), &out->width, &out->height);
        }
        streams.endArray();
    }
    if (!found)
        return Fail(Failure::Failed, "Start: the portal gave no stream");
    out->pointerEmbedded = cursorMode == kCursorEmbedded;
    out->restoreToken = Text(results.value(QStringLiteral("restore_token")).toString());

    QDBusMessage open = QDBusMessage::createMethodCall(kService, kPath, kScreenCast,
                                                       QStringLiteral("OpenPipeWireRemote"));
    open.setArguments({sessionPath, QVariantMap()});
    if (!Call(open, deadline, "OpenPipeWireRemote", &reply))
        return false;
    const QDBusUnixFileDescriptor fd = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().value(0));
    if (!fd.isValid())
        return Fail(Failure::Failed, "OpenPipeWireRemote: the portal gave no descriptor");
    // The descriptor object closes its own copy.
    out->pipeWireFd = fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (out->pipeWireFd < 0)
        return Fail(Failure::Failed, std::string("OpenPipeWireRemote: cannot keep the descriptor: ") +
                                         strerror(errno));
    return true;
}

ScreenCastPortal::ScreenCastPortal(const std::string& busAddress) : m_cell(new Cell)
{
    if (busAddress.empty()) {
        m_cell->bus = QDBusConnection::sessionBus();
        return;
    }
    static std::atomic<unsigned> counter{0};
    m_cell->connectionName = QStringLiteral("quorvix-screencast-%1").arg(++counter);
    m_cell->bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), m_cell->connectionName);
}

ScreenCastPortal::~ScreenCastPortal()
{
    Close();
    if (!m_cell->connectionName.isEmpty()) {
        m_cell->bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(m_cell->connectionName);
    }
}

int ScreenCastPortal::Open(const std::string& restoreToken, int timeoutMs, ScreenCastStream* out,
                           std::string* reason)
{
    Close();
    m_failure = Failure::None;
    if (!out)
        return -1;
    out->Reset();
    const QDeadlineTimer deadline(timeoutMs > 0 ? timeoutMs : 0);
    m_cell->failure = Failure::None;
    m_cell->reason.clear();
    bool ok;
    if (!QCoreApplication::instance())
        ok = m_cell->Fail(Failure::Failed, "no application object to wait for the portal in");
    else
        ok = m_cell->Run(restoreToken, deadline, out);
    if (ok) {
        LogInfo(&g_log, "%s: sharing node %u (%dx%d at %d,%d), pointer %s, %s restore token\n", kTag, out->node,
                out->width, out->height, out->x, out->y, out->pointerEmbedded ? "embedded" : "not shown",
                out->restoreToken.empty() ? "no" : "a");
        return 0;
    }
    m_failure = m_cell->failure == Failure::None ? Failure::Failed : m_cell->failure;
    LogError(&g_log, "%s: %s\n", kTag, m_cell->reason.c_str());
    if (reason)
        *reason = m_cell->reason;
    out->Reset();
    Close();
    return -1;
}

void ScreenCastPortal::Close()
{
    if (m_cell->session.isEmpty())
        return;
    QDBusMessage close = QDBusMessage::createMethodCall(kService, m_cell->session, kSession, QStringLiteral("Close"));
    const QDBusMessage reply = m_cell->bus.call(close, QDBus::Block, kCloseTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        LogWarning(&g_log, "%s: closing the session: %s\n", kTag, Text(reply.errorMessage()).c_str());
    m_cell->session.clear();
}

bool ScreenCastPortal::IsOpen() const
{
    return !m_cell->session.isEmpty();
}

#include "ScreenCastPortal_portal.moc"
