#include "control_server.h"

#include "tunnel_config.h"
#include "tunnel_manager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtDebug>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <vector>

namespace tunneld {

namespace {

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

ControlServer::ControlServer(TunnelManager *manager, AccessPolicy policy, QObject *parent)
    : QObject(parent), m_manager(manager), m_policy(std::move(policy)),
      m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &ControlServer::onNewConnection);
    connect(m_manager, &TunnelManager::stageChanged, this, [this](const QString &stage) {
        broadcast(QJsonObject{{QStringLiteral("event"), QStringLiteral("stage")}, {QStringLiteral("stage"), stage}});
    });
    connect(m_manager, &TunnelManager::failed, this, [this](const QString &reason) {
        broadcast(QJsonObject{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), reason}});
    });
}

QString ControlServer::listen(const QString &path)
{
    if (!m_server->listen(path))
        return m_server->errorString();
    return {};
}

void ControlServer::onNewConnection()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        ucred cred{};
        socklen_t len = sizeof cred;
        const int fd = static_cast<int>(client->socketDescriptor());
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        if (!known || !m_policy.allows(cred.uid, cred.gid)) {
            qWarning().noquote() << "refused a client: uid" << (known ? qint64(cred.uid) : -1) << "gid"
                                 << (known ? qint64(cred.gid) : -1) << "pid" << (known ? qint64(cred.pid) : -1);
            send(client, errorReply(QJsonValue::Null, QStringLiteral("Permission denied: this user may not control the tunnel.")));
            client->disconnectFromServer();
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            if (client->state() == QLocalSocket::UnconnectedState)
                client->deleteLater();
            continue;
        }
        qInfo().noquote() << "client connected: uid" << cred.uid << "pid" << cred.pid;
        connect(client, &QLocalSocket::readyRead, this, [this, client] { onReadyRead(client); });
        connect(client, &QLocalSocket::disconnected, this, [this, client] {
            m_subscribers.removeAll(client);
            client->deleteLater();
        });
    }
}

void ControlServer::onReadyRead(QLocalSocket *client)
{
    while (client->state() == QLocalSocket::ConnectedState) {
        if (!client->canReadLine()) {
            if (client->bytesAvailable() > kMaxLineBytes) {
                send(client, errorReply(QJsonValue::Null, QStringLiteral("Request line too long.")));
                m_subscribers.removeAll(client);
                client->disconnectFromServer();
            }
            return;
        }
        const QByteArray line = client->readLine(kMaxLineBytes + 1).trimmed();
        if (!line.isEmpty())
            handleLine(client, line);
    }
}

void ControlServer::handleLine(QLocalSocket *client, const QByteArray &line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        send(client, errorReply(QJsonValue::Null, QStringLiteral("Request is not a JSON object.")));
        return;
    }
    const QJsonObject request = doc.object();
    const QJsonValue id = request.value(u"id");
    if (!id.isDouble() || std::floor(id.toDouble()) != id.toDouble()) {
        send(client, errorReply(QJsonValue::Null, QStringLiteral("Request needs an integer \"id\".")));
        return;
    }
    send(client, handleRequest(client, request));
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
        qInfo().noquote() << "initialised: interface" << name << "(asked for" << iface.toString() << ")"
                          << "vpn" << request.value(u"vpn_name").toString();
        return ok;
    }
    if (op == u"start") {
        const QJsonValue config = request.value(u"config");
        if (!config.isString())
            return errorReply(id, QStringLiteral("\"config\" must be the configuration text."));
        for (const char *key : {"provider", "server"}) {
            const QJsonValue v = request.value(QLatin1String(key));
            if (!v.isUndefined() && !v.isString())
                return errorReply(id, QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
        }
        try {
            const TunnelConfig parsed = parseTunnelConfig(config.toString());
            qInfo().noquote() << "start accepted for server" << request.value(u"server").toString();
            // Answer first; the stages follow as events.
            QTimer::singleShot(0, m_manager, [manager = m_manager, parsed] { manager->start(parsed); });
        } catch (const TunnelConfigError &e) {
            qWarning().noquote() << "start refused:" << e.message();
            return errorReply(id, QStringLiteral("Invalid configuration: ") + e.message());
        }
        return ok;
    }
    if (op == u"stop") {
        // Answered once the tunnel is down: "disconnecting" and "disconnected" reach every
        // subscriber, this client included, before the reply does.
        m_manager->stop();
        return ok;
    }
    if (op == u"stage") {
        const auto stage = m_manager->stage();
        ok.insert(QStringLiteral("stage"), stage ? QJsonValue(*stage) : QJsonValue(QJsonValue::Null));
        ok.insert(QStringLiteral("interface"), m_manager->interfaceName());
        if (const auto pid = m_manager->wireguardPid())
            ok.insert(QStringLiteral("pid"), *pid);
        return ok;
    }
    if (op == u"subscribe") {
        if (!m_subscribers.contains(client))
            m_subscribers << client;
        return ok;
    }
    return errorReply(id, QStringLiteral("Unknown op \"%1\".").arg(op.left(40)));
}

void ControlServer::send(QLocalSocket *client, const QJsonObject &message)
{
    client->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    client->flush();
}

void ControlServer::broadcast(const QJsonObject &event)
{
    for (QLocalSocket *client : std::as_const(m_subscribers))
        send(client, event);
}

} // namespace tunneld
