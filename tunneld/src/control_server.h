// ControlServer listens on the helper's Unix socket and speaks the line
// protocol described in PROTOCOL.md: one JSON object per line in each
// direction. Each new client's peer credentials (SO_PEERCRED) are checked
// against the AccessPolicy before any request is read; a refused client gets
// one error line and is disconnected.
//
// The server bounds what clients can make it hold: at most maxClients
// connections (a further one gets "Too many connections; try again later."
// and is closed), at most kMaxLineBytes per request line (a longer line gets
// "Request line too long." once and the connection is closed, the line is
// never cut into requests). Running out of file descriptors pauses accepting
// for a moment; a listening socket that breaks for good is reported through
// listeningFailed() so the process can exit and be restarted.
#pragma once

#include "request_reader.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalSocket;
class QJsonObject;
class QSocketNotifier;
class QTimer;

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
    static constexpr int kDefaultMaxClients = 32;

    // The interface name a client asks for is mapped into the manager's own
    // names (see InterfaceNames).
    ControlServer(TunnelManager *manager, AccessPolicy policy, int maxClients = kDefaultMaxClients,
                  QObject *parent = nullptr);
    ~ControlServer() override;

    // Serves clients of an already listening socket (see listen_socket.h); the
    // server owns the descriptor from now on.
    void listen(int listeningFd);

Q_SIGNALS:
    // accept() failed in a way that will not pass; nobody can connect any more.
    void listeningFailed(const QString &reason);

private:
    void acceptClients();
    void addClient(int fd);
    void onReadyRead(QLocalSocket *client);
    void handleLine(QLocalSocket *client, const QByteArray &line);
    QJsonObject handleRequest(QLocalSocket *client, const QJsonObject &request);
    void send(QLocalSocket *client, const QJsonObject &message);
    void broadcast(const QJsonObject &event);

    TunnelManager *m_manager;
    AccessPolicy m_policy;
    int m_maxClients;
    int m_listenFd = -1;
    int m_reserveFd = -1; // spare descriptor, given up to refuse a client when none is left
    int m_clientCount = 0;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer *m_acceptRetry;
    QHash<QLocalSocket *, RequestReader> m_readers;
    QList<QLocalSocket *> m_subscribers;
};

} // namespace tunneld
