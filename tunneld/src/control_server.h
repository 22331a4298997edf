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
// never cut into requests), at most kMaxPendingOutput of replies and events
// waiting for a client that does not read them (it is dropped beyond that),
// and an idle time-out for connections that are not subscribed, so that idle
// connections cannot hold every place. A refused client always gets its one
// line: the connection is kept open, its input drained, until it hangs up or a
// short grace period ends. Running out of file descriptors pauses accepting
// for a moment; a listening socket that breaks for good is reported through
// listeningFailed() so the process can exit and be restarted.
#pragma once

#include "helper_settings.h"
#include "request_reader.h"
#include "tunnel_state.h"
#include "tunnel_owner.h"

#include <QHash>
#include <QList>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <sys/types.h>

class QLocalSocket;
class QJsonObject;
class QSocketNotifier;
class QTimer;

namespace tunneld {

class HostPinner;
class StateMarker;
class TunnelManager;
class TunnelResume;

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
    static constexpr qint64 kMaxPendingOutput = 1024 * 1024;
    static constexpr int kDefaultIdleTimeoutMs = 30000;
    // Refused connections kept open at once so their line reaches them, and
    // for how long at most.
    static constexpr int kMaxLingering = 64;
    static constexpr int kLingerMs = 2000;

    // The interface name a client asks for is mapped into the manager's own
    // names (see InterfaceNames).
    ControlServer(TunnelManager *manager, AccessPolicy policy, int maxClients = kDefaultMaxClients,
                  QObject *parent = nullptr);
    ~ControlServer() override;

    // Serves clients of an already listening socket (see listen_socket.h); the
    // server owns the descriptor from now on.
    void listen(int listeningFd);
    // A connection that has not subscribed and sent nothing for this long is
    // closed (after one line saying so).
    void setIdleTimeout(int ms) { m_idleTimeoutMs = ms; }

    // Where accepted starts are kept so that a restart brings them back; a
    // user's stop forgets them. Optional (nothing is kept without it).
    void setResume(TunnelResume *resume) { m_resume = resume; }
    // Starts again the tunnel an earlier run kept (see TunnelResume), as an
    // accepted start would; a text that no longer passes leaves the leak
    // protection in force and says so to every client.
    // `owner`: who started it, when the kept tunnel says.
    void resumeTunnel(const QString &config, const QString &interface,
                      std::optional<TunnelOwner> owner = std::nullopt);
    // Why no tunnel runs although one was asked for (a state_reason code and its text), until
    // a start or a stop. Whether traffic is then blocked is the kernel's say: only with the
    // leak protection table in force does every client learn it is (see tunnel_state.h).
    void setCause(const QString &code, const QString &text);
    // Where the state is kept for clients to read when the helper does not answer; written at
    // once and on every change.
    void setMarker(StateMarker *marker);
    // The tunnel's state now, as every reply and event gives it.
    [[nodiscard]] TunnelState state() const;
    // Where the owner's choices are kept, and what they are now (already given
    // to the manager). Without it the settings calls are refused.
    void setSettings(SettingsStore *store, const HelperSettings &current);
    // How long the hosts of "always require" may take to resolve, all together.
    static constexpr int kPinTimeoutMs = 10000;
    // What recovery after an unclean exit could not undo, reported to every
    // client's `stage` so it is not only in the log.
    void setUnrecovered(const QStringList &problems) { m_unrecovered = problems; }

Q_SIGNALS:
    // accept() failed in a way that will not pass; nobody can connect any more.
    void listeningFailed(const QString &reason);

private:
    void acceptClients();
    void addClient(int fd);
    void onReadyRead(QLocalSocket *client);
    void handleLine(QLocalSocket *client, const QByteArray &line);
    QJsonObject handleRequest(QLocalSocket *client, const QJsonObject &request);
    QJsonObject handleStart(QLocalSocket *client, const QJsonObject &request);
    // Empty when the reply comes later (the hosts are being resolved); the
    // client's further requests wait for it, so replies keep their order.
    QJsonObject handleSetSettings(QLocalSocket *client, const QJsonObject &request);
    QJsonObject commitSettings(const QJsonValue &id, const HelperSettings &next);
    void send(QLocalSocket *client, const QJsonObject &message);
    void broadcast(const QJsonObject &event);
    void dropClient(QLocalSocket *client);
    void refuse(int fd, const QByteArray &line);
    void closeLingering(int fd);
    // Tells subscribers and the marker of a change of the state (nothing when unchanged).
    void publishState();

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
    QHash<QLocalSocket *, QTimer *> m_idleTimers;
    QHash<int, QSocketNotifier *> m_lingering; // refused, draining until the peer hangs up
    int m_idleTimeoutMs = kDefaultIdleTimeoutMs;
    TunnelResume *m_resume = nullptr;
    QString m_cause;
    QString m_causeText;
    StateMarker *m_marker = nullptr;
    std::optional<TunnelState> m_published;
    QString m_startedConfig; // the text of the last accepted start, until a stop
    std::optional<TunnelOwner> m_owner; // who started that tunnel, when known
    QStringList m_unrecovered;
    SettingsStore *m_settingsStore = nullptr;
    HelperSettings m_settings;
    HostPinner *m_pinner;
    // A set_settings whose hosts are being resolved: who asked, its id, what it asked for.
    bool m_pinning = false;
    QPointer<QLocalSocket> m_waitingClient;
    QJsonValue m_pinId;
    HelperSettings m_pinNext;
};

} // namespace tunneld
