#include "control_server.h"

#include "host_pinner.h"

#include "request_reader.h"
#include "state_marker.h"
#include "tunnel_config.h"
#include "tunnel_manager.h"
#include "tunnel_owner.h"
#include "tunnel_resume.h"
#include "system_tools.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <vector>

namespace tunneld {

// One line per connection and per request: what a busy desktop does all day (every CLI call,
// every window), so off unless asked for with QT_LOGGING_RULES=merlon.tunneld.client.debug=true.
Q_LOGGING_CATEGORY(clientLog, "merlon.tunneld.client", QtInfoMsg)

namespace {

constexpr char kPeerUid[] = "merlonPeerUid";

TunnelOwner peerOf(const QLocalSocket *client)
{
    return TunnelOwner{static_cast<uid_t>(client->property(kPeerUid).toUInt())};
}

// Every group the user belongs to, from the group database.
QList<gid_t> groupsOfUser(uid_t uid, gid_t primary)
{
    QList<gid_t> out{primary};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return out;
    int count = 64;
    std::vector<gid_t> groups(count);
    if (getgrouplist(pw.pw_name, primary, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(pw.pw_name, primary, groups.data(), &count) < 0)
            return out;
    }
    for (int i = 0; i < count; ++i)
        out << groups[i];
    return out;
}

QJsonObject errorReply(const QJsonValue &id, const QString &message)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

const QByteArray kTooManyLine =
    QByteArrayLiteral("{\"id\":null,\"ok\":false,\"error\":\"Too many connections; try again later.\"}\n");

} // namespace

bool AccessPolicy::allows(uid_t uid, gid_t gid) const
{
    if (uid == 0 && !denyRoot)
        return true;
    if (uid != 0 && uids.contains(uid))
        return true;
    if (gids.isEmpty() || uid == 0)
        return false;
    for (gid_t g : groupsOfUser(uid, gid))
        if (gids.contains(g))
            return true;
    return false;
}

ControlServer::ControlServer(TunnelManager *manager, AccessPolicy policy, int maxClients, QObject *parent)
    : QObject(parent), m_manager(manager), m_policy(std::move(policy)), m_maxClients(maxClients),
      m_acceptRetry(new QTimer(this)), m_pinner(new HostPinner(this))
{
    connect(m_manager, &TunnelManager::heldForAlwaysRequireChanged, this, &ControlServer::publishState);
    connect(m_pinner, &HostPinner::finished, this,
            [this](const QList<PinnedAddress> &pinned, const QMap<QString, QList<PinnedAddress>> &byHost) {
        m_pinning = false;
        HelperSettings next = m_pinNext;
        next.pinned = pinned;
        next.pinnedHosts = byHost;
        const QJsonObject reply = commitSettings(m_pinId, next);
        if (m_waitingClient) {
            QLocalSocket *client = m_waitingClient;
            m_waitingClient.clear();
            send(client, reply);
            // What it sent meanwhile waited for this reply.
            QTimer::singleShot(0, client, [this, client] { onReadyRead(client); });
        }
    });
    connect(m_pinner, &HostPinner::failed, this, [this](const QString &why) {
        m_pinning = false;
        qWarning().noquote() << "settings unchanged:" << escapeForLog(why);
        if (m_waitingClient) {
            QLocalSocket *client = m_waitingClient;
            m_waitingClient.clear();
            send(client,
                 errorReply(m_pinId,
                            QStringLiteral("The settings are unchanged: %1, and \"always require the VPN\" "
                                           "would then block signing in.")
                                .arg(why)));
            QTimer::singleShot(0, client, [this, client] { onReadyRead(client); });
        }
    });
    connect(m_manager, &TunnelManager::stageChanged, this, [this](const QString &stage) {
        // The marker first: a helper killed right after a client heard of the stage still
        // leaves at least that behind.
        if (m_marker)
            m_marker->write(state(), true);
        broadcast(QJsonObject{{QStringLiteral("event"), QStringLiteral("stage")}, {QStringLiteral("stage"), stage}});
        publishState();
    });
    // The state follows with the stage "no_connection" that comes right after.
    connect(m_manager, &TunnelManager::failed, this, [this](const QString &reason) {
        m_cause = QString::fromLatin1(state_reason::tunnelFailed);
        m_causeText = reason;
        broadcast(QJsonObject{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), reason}});
    });
    connect(m_manager, &TunnelManager::factsChanged, this, &ControlServer::publishState);
    // After running out of descriptors, accepting pauses briefly instead of
    // spinning on a socket that stays readable.
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(100);
    connect(m_acceptRetry, &QTimer::timeout, this, [this] {
        if (m_acceptNotifier)
            m_acceptNotifier->setEnabled(true);
    });
    m_reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ControlServer::~ControlServer()
{
    for (auto it = m_lingering.cbegin(); it != m_lingering.cend(); ++it) {
        delete it.value();
        ::close(it.key());
    }
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_reserveFd >= 0)
        ::close(m_reserveFd);
}

void ControlServer::listen(int fd)
{
    m_listenFd = fd;
    m_acceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &ControlServer::acceptClients);
}

// Says no in one line to a connection the helper will not serve, then closes it.
static void refuseRaw(int fd, const QByteArray &line)
{
    (void)!::send(fd, line.constData(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

// Closing a socket with unread input makes the peer's next write fail
// (EPIPE, ECONNRESET) before it ever reads the refusal: a client that sends
// its request right after connecting would see "connection lost" instead of
// why. So the line goes out, the write side is shut, and what the client sends
// is read and thrown away until it hangs up or the grace period ends.
void ControlServer::refuse(int fd, const QByteArray &line)
{
    if (m_lingering.size() >= kMaxLingering) {
        refuseRaw(fd, line);
        return;
    }
    (void)!::send(fd, line.constData(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_lingering.insert(fd, notifier);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd] {
        char sink[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            closeLingering(fd); // hung up, or broken
            return;
        }
    });
    QTimer::singleShot(kLingerMs, notifier, [this, fd] { closeLingering(fd); });
}

void ControlServer::closeLingering(int fd)
{
    QSocketNotifier *notifier = m_lingering.take(fd);
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    ::close(fd);
}

void ControlServer::acceptClients()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            switch (errno) {
            case EAGAIN:
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                return;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors: give up the spare one to take a waiting
                // connection and tell it so; without a spare, pause accepting
                // for a moment rather than spin on a socket that stays readable.
                if (m_reserveFd >= 0) {
                    ::close(m_reserveFd);
                    m_reserveFd = -1;
                    const int extra = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (extra >= 0) {
                        qWarning("out of file descriptors; refused a client");
                        refuseRaw(extra, kTooManyLine);
                    }
                    m_reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (extra < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        return; // nobody waiting any more
                    if (m_reserveFd >= 0)
                        continue;
                }
                m_acceptNotifier->setEnabled(false);
                m_acceptRetry->start();
                return;
            default: {
                // The listening socket itself is broken: serving on deaf is
                // worse than exiting, which lets the service manager restart us.
                const QString why = QString::fromLocal8Bit(std::strerror(errno));
                m_acceptNotifier->setEnabled(false);
                Q_EMIT listeningFailed(why);
                return;
            }
            }
        }
        if (m_clientCount >= m_maxClients) {
            qWarning().noquote() << "refused a client: already" << m_clientCount << "connections";
            refuse(fd, kTooManyLine);
            continue;
        }
        addClient(fd);
    }
}

void ControlServer::addClient(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (!known || !m_policy.allows(cred.uid, cred.gid)) {
        qWarning().noquote() << "refused a client: uid" << (known ? qint64(cred.uid) : -1) << "gid"
                             << (known ? qint64(cred.gid) : -1) << "pid" << (known ? qint64(cred.pid) : -1);
        refuse(fd, QJsonDocument(
                       errorReply(QJsonValue::Null,
                                  QStringLiteral(
                                      "Permission denied: this user may not control the tunnel.")))
                           .toJson(QJsonDocument::Compact) +
                       '\n');
        return;
    }
    auto *client = new QLocalSocket(this);
    if (!client->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete client;
        return;
    }
    ++m_clientCount;
    // Who the kernel says is at the other end: the one identity a tunnel's owner is taken from.
    client->setProperty(kPeerUid, uint(cred.uid));
    m_readers.insert(client, RequestReader(kMaxLineBytes));
    qCDebug(clientLog).noquote() << "client connected: uid" << cred.uid << "pid" << cred.pid;
    connect(client, &QLocalSocket::readyRead, this, [this, client] { onReadyRead(client); });
    connect(client, &QLocalSocket::disconnected, this, [this, client] {
        m_subscribers.removeAll(client);
        m_idleTimers.remove(client);
        if (m_readers.remove(client))
            --m_clientCount;
        client->deleteLater();
    });
    // Until it subscribes, a connection that stays silent gives its place up.
    auto *idle = new QTimer(client);
    idle->setSingleShot(true);
    idle->setInterval(m_idleTimeoutMs);
    connect(idle, &QTimer::timeout, this, [this, client] {
        qCDebug(clientLog, "closing a connection that stayed idle");
        send(client,
             errorReply(QJsonValue::Null, QStringLiteral("Idle for too long; connection closed.")));
        if (!m_readers.contains(client))
            return; // dropped while sending
        m_idleTimers.remove(client);
        m_subscribers.removeAll(client);
        disconnect(client, &QLocalSocket::readyRead, this, nullptr);
        client->disconnectFromServer();
    });
    m_idleTimers.insert(client, idle);
    idle->start();
}

void ControlServer::dropClient(QLocalSocket *client)
{
    m_subscribers.removeAll(client);
    m_idleTimers.remove(client);
    if (m_readers.remove(client))
        --m_clientCount;
    disconnect(client, nullptr, this, nullptr);
    client->abort();
    client->deleteLater();
}

void ControlServer::onReadyRead(QLocalSocket *client)
{
    auto it = m_readers.find(client);
    if (it == m_readers.end())
        return;
    QByteArray line;
    while (client->state() == QLocalSocket::ConnectedState) {
        if (client == m_waitingClient)
            return; // its next request waits for the reply under way
        const RequestReader::Status status = it->next(line);
        if (status == RequestReader::Status::Line) {
            if (QTimer *idle = m_idleTimers.value(client))
                idle->start();
            if (!line.isEmpty())
                handleLine(client, line);
            it = m_readers.find(client); // handling may have closed the client
            if (it == m_readers.end())
                return;
            continue;
        }
        if (status == RequestReader::Status::TooLong) {
            // Never cut the line into requests: say so once and hang up.
            qWarning("a client sent a request line over the limit; closing that connection");
            send(client, errorReply(QJsonValue::Null, QStringLiteral("Request line too long.")));
            m_subscribers.removeAll(client);
            disconnect(client, &QLocalSocket::readyRead, this, nullptr);
            client->disconnectFromServer();
            return;
        }
        if (client->bytesAvailable() <= 0)
            return;
        it->feed(client->read(it->room()));
    }
}

void ControlServer::handleLine(QLocalSocket *client, const QByteArray &line)
{
    const auto parsed = parseRequest(line);
    if (const auto *error = std::get_if<QString>(&parsed)) {
        send(client, errorReply(QJsonValue::Null, *error));
        return;
    }
    const QJsonObject reply = handleRequest(client, std::get<Request>(parsed).fields);
    if (!reply.isEmpty())
        send(client, reply);
}

QJsonObject ControlServer::handleRequest(QLocalSocket *client, const QJsonObject &request)
{
    const QJsonValue id = request.value(u"id");
    const QString op = request.value(u"op").toString();
    QJsonObject ok{{QStringLiteral("id"), id}, {QStringLiteral("ok"), true}};

    if (op == u"hello") {
        const QJsonValue version = request.value(u"version");
        if (version.toDouble(-1) != kProtocolVersion)
            return errorReply(id, QStringLiteral("Unsupported protocol version; this helper speaks version 1."));
        ok.insert(QStringLiteral("version"), kProtocolVersion);
        return ok;
    }
    if (op == u"initialize") {
        const QJsonValue iface = request.value(u"interface");
        if (!iface.isString() || !isValidInterfaceName(iface.toString()))
            return errorReply(id, QStringLiteral("\"interface\" must be an interface name of 1 to 15 letters, digits or _=+.-"));
        for (const char *key : {"vpn_name", "app_group"}) {
            const QJsonValue v = request.value(QLatin1String(key));
            if (!v.isUndefined() && !v.isString())
                return errorReply(id, QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
        }
        const auto mapped = m_manager->interfaceNames().map(iface.toString());
        if (const auto *refusal = std::get_if<InterfaceNames::Refusal>(&mapped))
            return errorReply(id, refusal->message);
        const QString name = std::get<QString>(mapped);
        (void)m_manager->setInterfaceName(name);
        // Client text goes to the log escaped: it must not forge log lines.
        qCDebug(clientLog).noquote() << QStringLiteral("initialised: interface %1 (asked for %2) vpn %3")
                                            .arg(name, escapeForLog(iface.toString()),
                                                 escapeForLog(request.value(u"vpn_name").toString()));
        return ok;
    }
    if (op == u"start")
        return handleStart(client, request);
    if (op == u"stop") {
        const QJsonValue ifOwner = request.value(u"if_owner");
        if (!ifOwner.isUndefined() && !ifOwner.isBool())
            return errorReply(id, QStringLiteral("\"if_owner\" must be true or false"));
        const TunnelOwner asking = peerOf(client);
        // A sign-out stops only the tunnel its own user started; a tunnel of unknown owner (kept
        // by an older helper) is nobody's to stop that way.
        if (ifOwner.toBool() && !m_startedConfig.isEmpty() && (!m_owner || *m_owner != asking)) {
            ok.insert(QStringLiteral("stopped"), false);
            if (m_owner)
                ok.insert(QStringLiteral("owner"), m_owner->toJson());
            qInfo().noquote() << "a stop for uid" << asking.uid << "left the tunnel of"
                              << (m_owner ? QString::number(m_owner->uid) : QStringLiteral("an unknown user"))
                              << "running";
            return ok;
        }
        ok.insert(QStringLiteral("stopped"), true);
        if (m_owner && *m_owner != asking && !m_startedConfig.isEmpty()) {
            ok.insert(QStringLiteral("previous_owner"), m_owner->toJson());
            qInfo().noquote() << "uid" << asking.uid << "stopped the tunnel of uid" << m_owner->uid;
        }
        m_owner.reset();
        // Answered once the tunnel is down: "disconnecting" and "disconnected" reach every
        // subscriber, this client included, before the reply does.
        if (m_resume) {
            try {
                m_resume->forget();
            } catch (const SystemError &e) {
                qWarning().noquote() << e.message();
            }
        }
        m_cause.clear();
        m_causeText.clear();
        m_startedConfig.clear();
        m_manager->stop();
        publishState(); // a stop with no tunnel changes no stage, but may lift a block
        return ok;
    }
    if (op == u"stage") {
        const auto stage = m_manager->stage();
        ok.insert(QStringLiteral("stage"), stage ? QJsonValue(*stage) : QJsonValue(QJsonValue::Null));
        ok.insert(QStringLiteral("interface"), m_manager->interfaceName());
        if (const auto pid = m_manager->wireguardPid())
            ok.insert(QStringLiteral("pid"), *pid);
        const TunnelState now = state();
        if (now.protection == Protection::Blocked)
            ok.insert(QStringLiteral("blocked"), now.message);
        if (!m_unrecovered.isEmpty())
            ok.insert(QStringLiteral("unrecovered"), QJsonArray::fromStringList(m_unrecovered));
        const QJsonObject fields = now.toJson();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            ok.insert(it.key(), it.value());
        return ok;
    }
    if (op == u"settings") {
        if (!m_settingsStore)
            return errorReply(id, QStringLiteral("This helper keeps no settings."));
        ok.insert(QStringLiteral("settings"), m_settings.toJson());
        return ok;
    }
    if (op == u"set_settings")
        return handleSetSettings(client, request);
    if (op == u"subscribe") {
        if (!m_subscribers.contains(client))
            m_subscribers << client;
        if (QTimer *idle = m_idleTimers.take(client))
            idle->deleteLater(); // a subscriber waits for events, however long
        return ok;
    }
    return errorReply(id, QStringLiteral("Unknown op \"%1\".").arg(op.left(40)));
}

QJsonObject ControlServer::handleStart(QLocalSocket *client, const QJsonObject &request)
{
    const QJsonValue id = request.value(u"id");
    const QJsonValue config = request.value(u"config");
    if (!config.isString())
        return errorReply(id, QStringLiteral("\"config\" must be the configuration text."));
    for (const char *key : {"provider", "server"}) {
        const QJsonValue v = request.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isString())
            return errorReply(id, QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    }
    TunnelConfig parsed;
    try {
        parsed = parseTunnelConfig(config.toString());
    } catch (const TunnelConfigError &e) {
        qWarning().noquote() << "start refused:" << e.message();
        return errorReply(id, QStringLiteral("Invalid configuration: ") + e.message());
    }
    qInfo().noquote() << "start accepted for server" << escapeForLog(request.value(u"server").toString());
    m_cause.clear();
    m_causeText.clear();
    QJsonObject ok{{QStringLiteral("id"), id}, {QStringLiteral("ok"), true}};
    const TunnelOwner asking = peerOf(client);
    if (m_owner && *m_owner != asking && !m_startedConfig.isEmpty()) {
        ok.insert(QStringLiteral("previous_owner"), m_owner->toJson());
        qInfo().noquote() << "uid" << asking.uid << "replaces the tunnel of uid" << m_owner->uid;
    }

    if (config.toString() == m_startedConfig && m_manager->upOrComingUp()) {
        // The same tunnel is already coming up or up, typically the one a restarted helper
        // brought back while this client was connecting. Rebuilding it would drop traffic,
        // and a "connected" the client already heard from it would stop being true. The
        // client learns the stage again after the reply, as it would after any start.
        qInfo("that tunnel is already running; it is kept");
        QTimer::singleShot(0, this, [this, client = QPointer<QLocalSocket>(client)] {
            const auto stage = m_manager->stage();
            if (client && stage && m_subscribers.contains(client.data()))
                send(client, QJsonObject{{QStringLiteral("event"), QStringLiteral("stage")},
                                         {QStringLiteral("stage"), *stage}});
        });
        return ok;
    }

    m_owner = asking;
    m_startedConfig = config.toString();
    // Answer first; the stages follow as events. Whatever the tunnel was doing stops
    // now: a start already under way must not report "connected" after this one was
    // accepted, or the client would take it for its own.
    m_manager->supersede();
    // The tunnel is kept for a restart right after wireguard-go is on its way: the kept text
    // waits for the disk (milliseconds on a busy machine), which wireguard-go's own start
    // need not wait for. A stop or another start that came first has the last word: this one
    // is then no longer the tunnel to keep.
    QTimer::singleShot(0, m_manager, [this, manager = m_manager, parsed, text = config.toString(),
                                      iface = m_manager->interfaceName(), owner = asking] {
        manager->start(parsed);
        if (!m_resume || m_startedConfig != text)
            return;
        try {
            m_resume->save(text, iface, owner);
        } catch (const SystemError &e) {
            qWarning().noquote() << e.message() << "- a restart of the helper will not bring this tunnel back";
        }
    });
    return ok;
}

void ControlServer::setSettings(SettingsStore *store, const HelperSettings &current)
{
    m_settingsStore = store;
    m_settings = current;
}

QJsonObject ControlServer::handleSetSettings(QLocalSocket *client, const QJsonObject &request)
{
    const QJsonValue id = request.value(u"id");
    if (!m_settingsStore)
        return errorReply(id, QStringLiteral("This helper keeps no settings."));
    if (m_pinning)
        return errorReply(id, QStringLiteral("Another change of the settings is under way; try again in a moment."));
    // Only the fields the protocol knows are read; each is checked on its own, and
    // nothing changes unless every one is right.
    QJsonObject fields;
    for (const char *key : {"allow_lan", "always_require", "connect_at_startup", "always_require_hosts"}) {
        const QJsonValue v = request.value(QLatin1String(key));
        if (!v.isUndefined())
            fields.insert(QLatin1String(key), v);
    }
    QJsonObject merged = m_settings.toJson();
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        merged.insert(it.key(), it.value());
    auto parsed = HelperSettings::fromJson(merged);
    if (const auto *why = std::get_if<QString>(&parsed))
        return errorReply(id, QStringLiteral("Invalid settings: %1.").arg(*why));
    HelperSettings next = std::get<HelperSettings>(parsed);
    if (!next.alwaysRequire) {
        next.pinned.clear(); // looked up again when it is turned back on
        next.pinnedHosts.clear();
        return commitSettings(id, next);
    }
    if (m_settings.alwaysRequire && next.hosts == m_settings.hosts)
        return commitSettings(id, next);
    m_pinning = true;
    m_waitingClient = client;
    m_pinId = id;
    m_pinNext = next;
    m_pinner->pin(next.hosts, kPinTimeoutMs);
    return {};
}

QJsonObject ControlServer::commitSettings(const QJsonValue &id, const HelperSettings &next)
{
    if (next != m_settings) {
        try {
            m_settingsStore->save(next);
        } catch (const SystemError &e) {
            qWarning().noquote() << e.message();
            return errorReply(id, QStringLiteral("The settings could not be kept: %1").arg(e.message()));
        }
        const HelperSettings before = m_settings;
        m_settings = next;
        qInfo().noquote() << "settings: local network" << (next.allowLan ? "allowed" : "blocked")
                          << "- always require the VPN" << (next.alwaysRequire ? "on" : "off")
                          << "- connect at start-up" << (next.connectAtStartup ? "on" : "off");
        if (trafficPolicyOf(before).allowLan != next.allowLan || before.alwaysRequire != next.alwaysRequire
            || before.pinned != next.pinned)
            m_manager->setTrafficPolicy(trafficPolicyOf(next));
        broadcast(QJsonObject{{QStringLiteral("event"), QStringLiteral("settings")},
                              {QStringLiteral("settings"), next.toJson()}});
    }
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("ok"), true}, {QStringLiteral("settings"), next.toJson()}};
}

void ControlServer::resumeTunnel(const QString &config, const QString &interface,
                                 std::optional<TunnelOwner> owner)
{
    m_owner = owner;
    if (!interface.isEmpty() && !m_manager->setInterfaceName(interface))
        qWarning().noquote() << "the interface" << escapeForLog(interface)
                             << "is no longer among this helper's names; using"
                             << m_manager->interfaceName();
    try {
        const TunnelConfig parsed = parseTunnelConfig(config);
        qInfo("bringing back the tunnel that ran before this helper restarted");
        m_cause.clear();
        m_causeText.clear();
        m_startedConfig = config;
        QTimer::singleShot(0, m_manager, [manager = m_manager, parsed] { manager->start(parsed); });
    } catch (const TunnelConfigError &e) {
        QString aside;
        if (m_resume) {
            try {
                aside = QStringLiteral("; moved to %1").arg(m_resume->setAside());
            } catch (const SystemError &moveError) {
                qWarning().noquote() << moveError.message();
            }
        }
        qWarning().noquote() << "the tunnel that ran before this helper restarted cannot be started again:"
                             << e.message() + aside;
        setCause(QString::fromLatin1(state_reason::keptTunnelFailed),
                 QStringLiteral("the tunnel that ran before the restart cannot be started again: ") + e.message());
    }
}

void ControlServer::setCause(const QString &code, const QString &text)
{
    m_cause = code;
    m_causeText = text;
    publishState();
}

void ControlServer::setMarker(StateMarker *marker)
{
    m_marker = marker;
    if (m_marker)
        m_marker->write(state(), true);
    publishState();
}

TunnelState ControlServer::state() const
{
    TunnelFacts facts;
    facts.stage = m_manager->stage();
    facts.tableInForce = m_manager->tableInForce();
    facts.tunnelRunning = m_manager->tunnelRunning();
    facts.handshakeLate = m_manager->handshakeLate();
    facts.helperStopping = m_manager->shuttingDown();
    facts.alwaysRequire = m_manager->trafficPolicy().alwaysRequire || m_manager->heldForAlwaysRequire();
    facts.cause = m_cause;
    facts.causeText = m_causeText;
    if (m_owner && !m_startedConfig.isEmpty())
        facts.owner = TunnelStateOwner{uint(m_owner->uid), m_owner->name()};
    return decideTunnelState(facts);
}

void ControlServer::publishState()
{
    const TunnelState now = state();
    if (m_published == now)
        return;
    const bool newlyBlocked = now.protection == Protection::Blocked
        && (!m_published || m_published->protection != Protection::Blocked || m_published->message != now.message);
    m_published = now;
    if (newlyBlocked) {
        qWarning().noquote() << now.message;
        // For clients that know only this event.
        QJsonObject blocked{{QStringLiteral("event"), QStringLiteral("blocked")},
                            {QStringLiteral("message"), now.message}};
        if (!now.reason.isEmpty())
            blocked.insert(QStringLiteral("reason"), now.reason);
        broadcast(blocked);
    }
    QJsonObject event = now.toJson();
    event.insert(QStringLiteral("event"), QStringLiteral("state"));
    broadcast(event);
    if (m_marker)
        m_marker->write(now, true);
}

void ControlServer::send(QLocalSocket *client, const QJsonObject &message)
{
    client->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    client->flush();
    // What the kernel could not take waits in the helper's memory: a client
    // that sends without reading would grow it without end.
    if (client->bytesToWrite() > kMaxPendingOutput) {
        qWarning("dropped a client that does not read its replies");
        dropClient(client);
    }
}

void ControlServer::broadcast(const QJsonObject &event)
{
    const QList<QLocalSocket *> subscribers = m_subscribers; // sending may drop one
    for (QLocalSocket *client : subscribers)
        send(client, event);
}

} // namespace tunneld
