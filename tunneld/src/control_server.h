// ControlServer listens on the helper's Unix socket and speaks the line
// protocol described in PROTOCOL.md: one JSON object per line in each
// direction. Each new client's peer credentials (SO_PEERCRED) are checked
// against the AccessPolicy before any request is read; a refused client gets
// one error line and is disconnected.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;
class QJsonObject;

namespace tunneld {

class TunnelManager;

struct AccessPolicy {
    QList<uid_t> uids;     // allowed users besides root
    QList<gid_t> gids;     // allowed groups (primary or supplementary)
    bool denyRoot = false; // refuse root too (used by tests)

    [[nodiscard]] bool allows(uid_t uid, gid_t gid) const;
};

class ControlServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kProtocolVersion = 1;
    static constexpr qsizetype kMaxLineBytes = 256 * 1024;

    // The interface name a client asks for is mapped into the manager's own
    // names (see InterfaceNames).
    ControlServer(TunnelManager *manager, AccessPolicy policy, QObject *parent = nullptr);

    // Listens at path (the caller has removed any stale socket). Returns an
    // error text, empty on success.
    [[nodiscard]] QString listen(const QString &path);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *client);
    void handleLine(QLocalSocket *client, const QByteArray &line);
    QJsonObject handleRequest(QLocalSocket *client, const QJsonObject &request);
    void send(QLocalSocket *client, const QJsonObject &message);
    void broadcast(const QJsonObject &event);

    TunnelManager *m_manager;
    AccessPolicy m_policy;
    QLocalServer *m_server;
    QList<QLocalSocket *> m_subscribers;
};

} // namespace tunneld
