/*
 * Talks to the tunnel helper over a local stream, one JSON object per line, and turns its answers
 * and events into coroutine results and signals. A public operation goes through request(), which
 * makes sure a greeted connection exists, sends the operation under a fresh id and waits for the
 * answer that carries the same id. Incoming lines go from onReadyRead() to handleMessage(), which
 * either settles the matching entry of m_pending or handles an event. Losing the connection goes
 * through dropConnection(), which fails all waiting callers and, while somebody listens for
 * stages, arms a timer with a growing delay. Because a resumed caller or a signal handler may
 * delete the client or replace its socket, the code checks a QPointer and the socket pointer again
 * after such points.
 */
#include "tunnel_client.h"

#include <QJsonArray>

#include "local_stream.h"
#include "tunnel_helper_messages.h"
#include "tunnel_state_reader.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaMethod>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <utility>

namespace merlon {

namespace {

// Sent in the hello request. When the helper refuses that one request, the caller gets the
// "incompatible" problem text instead of the helper's own words.
constexpr int protocolVersion = 1;
// No message of the helper comes near this; more without a line end is not our protocol.
constexpr qint64 maxLineBytes = 1024 * 1024;

const QString lostText = QStringLiteral("La connexion au service de tunnel Merlon a été perdue.");
const QString refusedText = QStringLiteral("Le service de tunnel Merlon a refusé la demande.");
const QString closedClientText = QStringLiteral("Le composant tunnel a été fermé.");

} // namespace

TunnelClient::TunnelClient(QString socketPath, QObject *parent)
    : TunnelClient(std::move(socketPath), Timeouts{}, parent)
{
}

// Opens no connection: the first request does that, through ensureReady().
TunnelClient::TunnelClient(QString socketPath, Timeouts timeouts, QObject *parent)
    : TunnelComponent(parent), m_socketPath(std::move(socketPath)), m_timeouts(timeouts),
      m_retryTimer(new QTimer(this)), m_retryDelay(timeouts.firstRetry)
{
    // Single shot, because each failed attempt arms the timer again itself, with a longer delay.
    m_retryTimer->setSingleShot(true);
    // The task can be discarded: a QCoro task starts running at once, and reconnectForListeners()
    // swallows its own exceptions.
    connect(m_retryTimer, &QTimer::timeout, this, [this] { (void)reconnectForListeners(); });
}

TunnelClient::~TunnelClient()
{
    // The socket is a child object and is destroyed later, by the QObject base. Its signals must
    // be cut first, or a disconnect during that time would call into a client already half
    // destroyed.
    if (m_socket)
        m_socket->disconnect(this);
    // Waiting callers learn of the end once this object is gone, so none resumes into it.
    auto pending = std::exchange(m_pending, {});
    auto ready = std::exchange(m_ready, std::nullopt);
    if (pending.isEmpty() && !ready)
        return;
    // Posted to the application object, since a timer bound to this client would die with it. The
    // lambda owns the Deferred handles and touches no member.
    QTimer::singleShot(0, QCoreApplication::instance(), [pending, ready]() mutable {
        if (ready)
            ready->reject(TunnelComponentError(closedClientText));
        for (auto &reply : pending)
            reply.reject(TunnelComponentError(closedClientText));
    });
}

// m_subscribed is set only after the greeting, the subscription and any catch-up have succeeded,
// so a socket that is merely open does not count as connected.
bool TunnelClient::isConnected() const { return m_socket && m_subscribed; }

QCoro::Task<void> TunnelClient::initialize(QString interfaceName, QString vpnName, QString appGroup)
{
    QJsonObject fields;
    fields.insert(QLatin1String("interface"), interfaceName);
    fields.insert(QLatin1String("vpn_name"), vpnName);
    fields.insert(QLatin1String("app_group"), appGroup);
    co_await request(QString::fromLatin1("initialize"), fields);
}

QCoro::Task<void> TunnelClient::start(QString providerBundleId, QString serverAddress, QString config)
{
    QJsonObject fields;
    fields.insert(QLatin1String("provider"), providerBundleId);
    fields.insert(QLatin1String("server"), serverAddress);
    fields.insert(QLatin1String("config"), config);
    co_await request(QString::fromLatin1("start"), fields);
}

QCoro::Task<void> TunnelClient::stop() { co_await request(QString::fromUtf8("stop"), {}); }

// Asks for a stop only if this user owns the tunnel. An empty result means it was stopped;
// otherwise the result names the owner who kept it running.
QCoro::Task<std::optional<QString>> TunnelClient::stopIfOwn()
{
    QJsonObject fields;
    fields.insert(QString::fromUtf8("if_owner"), true);
    const QJsonObject reply = co_await request(QString::fromUtf8("stop"), std::move(fields));
    // A reply without a boolean "stopped" counts as stopped, so a plain ok answer is enough.
    if (reply.value(QLatin1String("stopped")).toBool(true))
        co_return std::nullopt;
    // Bounded: it is only shown to the user.
    const QString owner = reply.value(QLatin1String("owner"))
                              .toObject()
                              .value(QLatin1String("name"))
                              .toString()
                              .left(64);
    std::optional<QString> named = owner;
    // A nameless owner still needs a text here, because an empty optional would tell the caller
    // that the tunnel was stopped.
    if (owner.isEmpty())
        named = QString::fromUtf8("un autre utilisateur");
    co_return named;
}

// Besides returning the stage, this refreshes the client's whole state from the same reply. The
// result is empty when the reply has no textual stage.
QCoro::Task<std::optional<QString>> TunnelClient::stage()
{
    const QJsonObject reply = co_await request(QString::fromUtf8("stage"), {});
    setState(tunnelStateFromHelper(reply));
    const QJsonValue stage = reply.value(QLatin1String("stage"));
    if (stage.isString())
        co_return stage.toString();
    co_return std::nullopt;
}

// Used for replies and for the settings event alike. A switch that is missing or not a boolean
// reads as false.
TunnelSettings TunnelClient::settingsFrom(const QJsonObject &json)
{
    TunnelSettings out;
    out.allowLan = json.value(QLatin1String("allow_lan")).toBool(false);
    out.alwaysRequire = json.value(QLatin1String("always_require")).toBool(false);
    out.connectAtStartup = json.value(QLatin1String("connect_at_startup")).toBool(false);
    // Bounded as the helper bounds them; what is not text is left out.
    const QJsonObject pinned = json.value(QLatin1String("pinned_hosts")).toObject();
    // Keeps at most eight hosts with eight addresses each. A host whose value is not an array is
    // kept with an empty address list, and host names are stored in lower case.
    for (auto it = pinned.constBegin(); it != pinned.constEnd() && out.pinnedHosts.size() < 8; ++it) {
        QStringList addresses;
        for (const QJsonValue &a : it.value().toArray())
            if (a.isString() && addresses.size() < 8)
                addresses << a.toString();
        out.pinnedHosts.insert(it.key().toLower(), addresses);
    }
    return out;
}

QCoro::Task<TunnelSettings> TunnelClient::settings()
{
    const QJsonObject reply = co_await request(QString::fromLatin1("settings"), {});
    co_return settingsFrom(reply.value(QLatin1String("settings")).toObject());
}

// Only the fields set in the change are sent. The result is what the helper reports back, not what
// was asked for.
QCoro::Task<TunnelSettings> TunnelClient::changeSettings(TunnelSettingsChange change)
{
    QJsonObject fields;
    if (change.allowLan)
        fields.insert(QLatin1String("allow_lan"), *change.allowLan);
    if (change.connectAtStartup)
        fields.insert(QLatin1String("connect_at_startup"), *change.connectAtStartup);
    // The host list travels only together with always_require; hosts given without that switch are
    // not sent.
    if (change.alwaysRequire) {
        fields.insert(QLatin1String("always_require"), *change.alwaysRequire);
        fields.insert(QLatin1String("always_require_hosts"), QJsonArray::fromStringList(change.alwaysRequireHosts));
    }
    const QJsonObject reply = co_await request(QString::fromLatin1("set_settings"), fields);
    co_return settingsFrom(reply.value(QLatin1String("settings")).toObject());
}

// The time limit here covers only the answer; connecting has its own limits, so a first request
// can take longer than m_timeouts.request. Running out of time fails this one caller and leaves
// the connection up.
QCoro::Task<QJsonObject> TunnelClient::request(QString op, QJsonObject fields)
{
    const QPointer<TunnelClient> self(this);
    co_await ensureReady();
    if (!self)
        throw TunnelComponentError(closedClientText);
    // Copied before the wait, so that nothing after it reads a member of a client that may be
    // gone.
    const std::chrono::milliseconds limit = m_timeouts.request;
    Deferred<QJsonObject> reply = send(op, std::move(fields));
    const std::optional<QJsonObject> answer = co_await awaitWithTimeout(reply, limit);
    if (!answer) {
        const QString silent = tunnelHelperProblemText(TunnelHelperProblem::silent);
        reply.reject(TunnelComponentError(silent)); // a late answer finds it settled
        throw TunnelComponentError(silent);
    }
    co_return *answer;
}

// m_ready is set when an attempt begins and stays set until the connection drops. Callers
// therefore take the first branch both while another caller is connecting and once the connection
// stands; only without it is a new connection opened.
QCoro::Task<void> TunnelClient::ensureReady()
{
    if (m_ready) {
        // A Deferred has one waiter; every caller that joins gets its own.
        Deferred<bool> mine;
        m_ready->onSettled([mine](std::optional<bool>, std::exception_ptr error) mutable {
            if (error)
                mine.reject(error);
            else
                mine.resolve(true);
        });
        co_await mine;
        co_return;
    }
    co_await openConnection();
}

// The limit applies to each step separately: connect, hello, subscribe and the optional stage
// query. With a limit of 2 s, a slow helper could take nearly 8 s before the attempt ends.
QCoro::Task<void> TunnelClient::openConnection()
{
    const QPointer<TunnelClient> self(this);
    const std::chrono::milliseconds limit = m_timeouts.connect;
    Deferred<bool> ready;
    // Must be set before the first wait, or a second caller arriving meanwhile would open another
    // socket.
    m_ready = ready;

    auto *socket = new LocalStream(this);
    m_socket = socket;
    try {
        Deferred<bool> connected;
        connect(socket, &LocalStream::connected, this, [connected]() mutable { connected.resolve(true); });
        // Matters only until the connect step is settled; a later loss arrives through the
        // disconnected signal.
        connect(socket, &LocalStream::failed, this, [this, socket, connected](int error) mutable {
            if (connected.isSettled())
                return;
            // Kept for the log line that noteOutage() writes; the caller gets the problem text
            // instead.
            m_socketError = socket->errorString();
            connected.reject(TunnelComponentError(tunnelHelperProblemText(tunnelHelperConnectProblem(error))));
        });
        // All handlers are attached before connectTo(), so an immediate result is not missed.
        connect(socket, &LocalStream::readyRead, this, &TunnelClient::onReadyRead);
        connect(socket, &LocalStream::disconnected, this, [this] { dropConnection(lostText); });
        socket->connectTo(m_socketPath);
        if (!co_await awaitWithTimeout(connected, limit))
            throw TunnelComponentError(tunnelHelperProblemText(TunnelHelperProblem::silent));

        // Greeting and subscription go first, so every later stage change reaches us.
        QJsonObject hello;
        hello.insert(QLatin1String("version"), protocolVersion);
        const QList<std::pair<QString, QJsonObject>> greeting{
            {QString::fromLatin1("hello"), hello}, {QString::fromLatin1("subscribe"), QJsonObject()}};
        for (const auto &step : greeting) {
            // The wait before this may have let the client be deleted or its connection be dropped
            // and replaced. Comparing with the local socket pointer tells whether this attempt is
            // still the current one.
            if (!self || self->m_socket != socket)
                throw TunnelComponentError(lostText);
            const Deferred<QJsonObject> reply = self->send(step.first, step.second);
            if (!co_await awaitWithTimeout(reply, limit))
                throw TunnelComponentError(tunnelHelperProblemText(TunnelHelperProblem::silent));
        }
        if (!self || self->m_socket != socket)
            throw TunnelComponentError(lostText);
        // Changes made while no connection was up reached nobody: the stage now stands for them.
        std::optional<QString> catchUpStage;
        std::optional<TunnelState> catchUpState;
        if (m_catchUp) {
            const Deferred<QJsonObject> reply = send(QString::fromLatin1("stage"), QJsonObject());
            const std::optional<QJsonObject> answer = co_await awaitWithTimeout(reply, limit);
            if (!answer)
                throw TunnelComponentError(tunnelHelperProblemText(TunnelHelperProblem::silent));
            if (!self || self->m_socket != socket)
                throw TunnelComponentError(lostText);
            const QJsonValue stage = answer->value(QLatin1String("stage"));
            // A reply without a textual stage is passed on as "disconnected", so listeners still
            // get a value after the gap.
            catchUpStage = stage.isString() ? stage.toString() : QString::fromLatin1("disconnected");
            catchUpState = tunnelStateFromHelper(*answer);
        }
        // The bookkeeping is finished before any listener is told, so a handler that calls back
        // finds a client that is connected and has its retry delay reset.
        m_subscribed = true;
        m_catchUp = false;
        m_retryDelay = m_timeouts.firstRetry;
        noteOutageOver();
        if (catchUpStage)
            reportStage(*catchUpStage, true);
        // reportStage() can run foreign code that deletes the client or drops the connection,
        // hence the check here and again before ready is resolved.
        if (catchUpState && self && self->m_socket == socket)
            setState(*catchUpState);
        if (!self || self->m_socket != socket)
            throw TunnelComponentError(lostText);
        ready.resolve(true);
    } catch (const TunnelComponentError &error) {
        // Only the attempt that still owns the current socket may tear it down; otherwise a newer
        // connection would be closed for an old failure.
        if (self && self->m_socket == socket)
            self->dropConnection(error.message());
        ready.reject(std::current_exception());
        // The caller that started the attempt waits on this coroutine, not on ready, so it needs
        // the exception itself.
        throw;
    }
}

// Needs an open m_socket. The id and op are inserted last and replace fields of the same name; a
// stop sent with id 7 goes out as {"id":7,"op":"stop"} and a line end.
Deferred<QJsonObject> TunnelClient::send(const QString &op, QJsonObject fields)
{
    Deferred<QJsonObject> reply;
    const qint64 id = m_nextId++;
    fields.insert(QStringLiteral("id"), id);
    fields.insert(QStringLiteral("op"), op);
    if (op == QLatin1String("hello"))
        m_helloId = id;
    // Registered before the write, so the answer finds its entry however soon it comes.
    m_pending.insert(id, reply);
    m_socket->write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
    return reply;
}

void TunnelClient::onReadyRead()
{
    const QPointer<TunnelClient> self(this);
    LocalStream *socket = m_socket;
    while (self && socket && m_socket == socket) {
        // An incomplete line stays in the buffer until more data arrives. The size limit applies
        // only to such a remainder: exactly 1048576 bytes still wait, one more drops the
        // connection.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxLineBytes)
                dropConnection(tunnelHelperProblemText(TunnelHelperProblem::unreadable));
            return;
        }
        const QByteArray line = socket->readLine().trimmed();
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            qWarning().noquote() << "tunnel helper sent an unreadable line:" << QString::fromUtf8(line.left(512));
            dropConnection(tunnelHelperProblemText(TunnelHelperProblem::unreadable));
            return;
        }
        handleMessage(doc.object()); // may resume callers, which may drop or replace the socket
    }
}

// A message with a textual "event" is never taken as a reply, and unknown events are ignored. Once
// a state event has come, blocked events no longer change anything until the connection drops and
// m_speaksState is cleared.
void TunnelClient::handleMessage(const QJsonObject &message)
{
    const QJsonValue event = message.value(QLatin1String("event"));
    if (event.isString()) {
        if (event.toString() == QLatin1String("state")) {
            // The whole state, whenever it changes: from now on it alone says what the state is.
            m_speaksState = true;
            setState(tunnelStateFromHelper(message));
        } else if (event.toString() == QLatin1String("stage")) {
            const QJsonValue stage = message.value(QLatin1String("stage"));
            if (stage.isString())
                reportStage(stage.toString().left(64), m_speaksState);
        } else if (event.toString() == QLatin1String("blocked")) {
            const QString reason = message.value(QLatin1String("message")).toString().left(1024);
            if (!reason.isEmpty() && !m_speaksState)
                setBlockedReason(reason);
        } else if (event.toString() == QLatin1String("settings")) {
            Q_EMIT settingsChanged(settingsFrom(message.value(QLatin1String("settings")).toObject()));
        } else if (event.toString() == QLatin1String("error")) {
            qWarning().noquote() << "merlon-tunneld:" << message.value(QLatin1String("error")).toString();
        }
        return;
    }

    const bool ok = message.value(QLatin1String("ok")).toBool(false);
    const QString errorText = message.value(QLatin1String("error")).toString();
    const QJsonValue id = message.value(QLatin1String("id"));
    // A missing id, a text or a fraction such as 3.5 all count as belonging to no request.
    if (!id.isDouble() || std::floor(id.toDouble()) != id.toDouble()) {
        // An error that belongs to no request is about the connection itself: before the
        // greeting is through, this user is refused; later, a line was not understood. The
        // helper closes the connection after this line. A refused user would only be refused
        // again: the stage listeners are not reconnected for it.
        if (!ok) {
            qWarning().noquote() << "tunnel helper:" << errorText.left(512);
            dropConnection(m_subscribed ? refusedText : tunnelHelperProblemText(TunnelHelperProblem::notAllowed),
                           m_subscribed);
        }
        return;
    }
    const qint64 requestId = qint64(id.toDouble());
    if (!m_pending.contains(requestId))
        return;
    // Taken out before it is settled, since the resumed caller may send another request and change
    // m_pending.
    Deferred<QJsonObject> reply = m_pending.take(requestId);
    if (ok) {
        reply.resolve(message);
    } else if (requestId == m_helloId) {
        // The greeting refused: the helper speaks another version of the protocol.
        qWarning().noquote() << "tunnel helper refused the greeting:" << errorText.left(512);
        reply.reject(TunnelComponentError(tunnelHelperProblemText(TunnelHelperProblem::incompatible)));
    } else {
        reply.reject(TunnelComponentError(errorText.isEmpty() ? refusedText : errorText));
    }
}

// Safe to reach twice for one loss: the second call finds no socket and returns. The connection's
// members are reset before anyone is told, so a handler or resumed caller that sends a new request
// starts from a clean state.
void TunnelClient::dropConnection(const QString &message, bool retry)
{
    if (!m_socket)
        return;
    noteOutage(message);
    m_catchUp = true;
    // The signals are cut before abort(), which could otherwise report a disconnect and lead back
    // here. Deletion is deferred because this may be running inside one of the socket's own
    // signals.
    LocalStream *socket = std::exchange(m_socket, nullptr);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    const bool eventsWereFlowing = std::exchange(m_subscribed, false);
    // Moved into locals because the signal below may delete the client; the waiting callers can
    // still be rejected then.
    auto ready = std::exchange(m_ready, std::nullopt);
    auto pending = std::exchange(m_pending, {});
    m_speaksState = false;

    const QPointer<TunnelClient> self(this);
    // Listeners hear of a failure only if events had been flowing, so repeated failed attempts do
    // not signal it again.
    if (eventsWereFlowing)
        Q_EMIT stageEventsFailed(message);
    // Without the helper, what it left behind says whether its protection still holds traffic.
    // A helper that refused this user (no retry) still runs: nothing is known of its state.
    if (self)
        setState(retry ? tunnelStateWithoutHelper(readTunnelMarker(tunnelMarkerPath(m_socketPath)))
                       : TunnelState());
    if (ready)
        ready->reject(TunnelComponentError(message));
    for (auto &reply : pending)
        reply.reject(TunnelComponentError(message));
    if (retry && self)
        scheduleRetry();
}

// Logs only the first failure of an outage; failed retries after it stay silent until
// noteOutageOver().
void TunnelClient::noteOutage(const QString &why)
{
    // Taken even when nothing is logged, so that an old socket error is not attached to a later
    // outage.
    const QString detail = std::exchange(m_socketError, QString());
    if (m_outageSinceMs)
        return;
    // A monotonic clock in milliseconds, so changing the system time does not distort the measured
    // length.
    m_outageSinceMs = QDeadlineTimer::current().deadline();
    if (detail.isEmpty())
        qWarning().noquote() << "tunnel helper unavailable:" << why;
    else
        qWarning().noquote() << "tunnel helper unavailable:" << why << "(" + detail + ")";
}

void TunnelClient::noteOutageOver()
{
    if (!m_outageSinceMs)
        return;
    const qint64 lastedMs = QDeadlineTimer::current().deadline() - *m_outageSinceMs;
    m_outageSinceMs.reset();
    qInfo().noquote() << "tunnel helper available again after" << lastedMs << "ms";
}

// Counts connections to stageChanged alone; listeners to other signals do not keep the client
// reconnecting.
bool TunnelClient::hasStageListeners() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&TunnelComponent::stageChanged));
}

// The delay doubles up to the maximum: with a first delay of 1 s and a maximum of 5 s, the waits
// are 1, 2, 4, 5 and 5 s. A call while the timer runs neither restarts it nor lengthens the delay.
void TunnelClient::scheduleRetry()
{
    if (m_retryTimer->isActive() || !hasStageListeners())
        return;
    m_retryTimer->start(m_retryDelay);
    m_retryDelay = std::min(m_retryDelay * 2, m_timeouts.maxRetry);
}

// Runs when the retry timer fires. With no listener left it stops the chain and resets the delay,
// so nothing reconnects until a request does or a later drop finds listeners again.
QCoro::Task<void> TunnelClient::reconnectForListeners()
{
    if (m_ready || !hasStageListeners()) {
        // Connected again by a request meanwhile, or nobody listens any more.
        if (!m_ready)
            m_retryDelay = m_timeouts.firstRetry;
        co_return;
    }
    try {
        co_await ensureReady();
    } catch (...) {
        // A failed attempt has scheduled the next one (dropConnection); nobody waits for this.
    }
}

} // namespace merlon
