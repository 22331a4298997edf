// The tunnel component on Linux: a client of the privileged helper merlon-tunneld over its
// Unix socket (JSON lines, protocol version 1).
//
// One connection carries the requests, each with its own id, and the stage events: the client
// greets the helper ("hello") and subscribes once per connection before it sends the first
// request, so no stage change made after a request is lost. Every stage event is re-emitted as
// stageChanged(code). The connection is made on the first request. When the helper goes away
// (closes, dies, refuses this user), pending requests fail with TunnelComponentError (for a
// helper that cannot be used, the French advice of tunnel_helper_messages.h), listeners
// get stageEventsFailed(message) if events were flowing, and the next request connects again.
//
// Stage events resume by themselves: while anything listens to stageChanged and the connection
// is down (the helper died, or was not running yet), the client connects again after a delay
// that doubles from Timeouts::firstRetry up to Timeouts::maxRetry, without end while someone
// listens and not at all once nobody does. Nothing runs on a timer while the connection is up.
// Each connection made after one was lost (or failed) first asks for the stage and emits it, so
// listeners catch up with whatever happened meanwhile; a helper without a stage yet counts as
// "disconnected". A helper that refuses this user is not asked again until the next request.
//
// The tunnel's state (state()) follows the helper's stage replies and state events; when the
// connection fails or is lost, it is read from the marker the helper leaves beside its socket
// (tunnel_state_reader.h), so a helper that stopped or crashed under a tunnel still tells whether
// its protection holds traffic. stateChanged comes after stageEventsFailed and after the stage
// event of the same change.
//
// The log tells an outage once: its first failure is a warning with the reason, the attempts
// that follow say nothing, and the first connection that works again says how long it lasted.
#pragma once

#include "tunnel_component.h"

#include "deferred.h"

#include <QHash>
#include <QJsonObject>
#include <QPointer>

#include <chrono>
#include <optional>

class QTimer;

namespace merlon {

class LocalStream;

class TunnelClient : public TunnelComponent {
    Q_OBJECT
public:
    struct Timeouts {
        // Connecting to the socket plus the greeting.
        std::chrono::milliseconds connect{std::chrono::seconds(5)};
        // The helper's answer to one request (it answers at once; the tunnel comes later).
        std::chrono::milliseconds request{std::chrono::seconds(15)};
        // Reconnecting for stage listeners: the first delay after a loss, and the longest. A
        // helper that crashed is usually back (restarted by its service manager) within a second
        // or two; the screen shows its stage at most maxRetry after it listens again.
        std::chrono::milliseconds firstRetry{250};
        std::chrono::milliseconds maxRetry{std::chrono::seconds(2)};
    };

    explicit TunnelClient(QString socketPath, QObject *parent = nullptr);
    TunnelClient(QString socketPath, Timeouts timeouts, QObject *parent = nullptr);
    ~TunnelClient() override;

    const QString &socketPath() const { return m_socketPath; }
    [[nodiscard]] bool isConnected() const;

    QCoro::Task<void> initialize(QString interfaceName, QString vpnName, QString appGroup) override;
    QCoro::Task<void> start(QString providerBundleId, QString serverAddress, QString config) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<std::optional<QString>> stage() override;
    QCoro::Task<TunnelSettings> settings() override;
    QCoro::Task<TunnelSettings> changeSettings(TunnelSettingsChange change) override;
    // The settings in a reply or event of the helper (fields that are not true count as false).
    [[nodiscard]] static TunnelSettings settingsFrom(const QJsonObject &json);
    // Stops the tunnel only when this user started it (what a sign-out does: another user's
    // tunnel on the same machine is theirs). Gives the name of the user whose tunnel was left
    // running, or nothing when it was stopped or none ran.
    QCoro::Task<std::optional<QString>> stopIfOwn() override;

private:
    // Sends `op` with `fields` (connecting first) and gives the helper's successful reply.
    QCoro::Task<QJsonObject> request(QString op, QJsonObject fields);
    QCoro::Task<void> ensureReady();
    QCoro::Task<void> openConnection();
    Deferred<QJsonObject> send(const QString &op, QJsonObject fields);
    void onReadyRead();
    void handleMessage(const QJsonObject &message);
    // Ends the connection: fails pending requests and, when events were flowing, tells listeners.
    // With `retry`, listeners get their events back by a later connection (see above).
    void dropConnection(const QString &message, bool retry = true);
    [[nodiscard]] bool hasStageListeners() const;
    void scheduleRetry();
    // Connects again for the stage listeners; every failure is handled by the connection itself.
    QCoro::Task<void> reconnectForListeners();
    // The log side of an outage: the first failure is written, later ones are not.
    void noteOutage(const QString &why);
    void noteOutageOver();

    QString m_socketPath;
    Timeouts m_timeouts;
    LocalStream *m_socket = nullptr;
    std::optional<Deferred<bool>> m_ready; // set while connecting or connected
    bool m_subscribed = false;
    bool m_catchUp = false; // the next connection emits the current stage first
    bool m_speaksState = false; // the helper sent a state event on this connection
    QTimer *m_retryTimer = nullptr;
    std::chrono::milliseconds m_retryDelay;
    qint64 m_nextId = 1;
    qint64 m_helloId = 0; // the greeting's id on the current connection
    QHash<qint64, Deferred<QJsonObject>> m_pending;
    QString m_socketError;                 // the system's words for the last failed connect
    std::optional<qint64> m_outageSinceMs; // monotonic, while the helper cannot be used
};

} // namespace merlon
