// The App library's only road to the tunnel component.
//
// WireGuardService initialises the process-wide tunnel component once per instance, has the
// host activate the network system extension before every start (channel
// "merlon_vpn/system_extension", method "activate"), starts the tunnel from a WireGuard
// configuration text and waits until the component reports it up, stops it, and gives the
// component's stage as a TunnelStage, on request and as a stream of changes.
//
// Every screen that drives the tunnel owns its own instance. The tunnel lives in the component,
// not in the service: destroying a service (or its screen) stops nothing. A service destroyed
// while one of its operations waits is safe: the operation finishes on its own state.
#pragma once

#include "errors.h"
#include "tunnel_state.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace merlon {

namespace engine {
class BinaryMessenger;
}
class TunnelComponent;

// The stage of the tunnel as the component reports it, in the component's declaration order.
enum class TunnelStage {
    connected,
    connecting,
    disconnecting,
    disconnected,   // the stage assumed whenever none is known
    waitingConnection,
    authenticating,
    reconnect,
    noConnection,   // also stands for any unrecognised stage event
    preparing,
    denied,         // only a stage query yields it
    exiting,
};

// The component's code of `stage` ("wait_connection" for waitingConnection, "prepare" for
// preparing, and so on).
[[nodiscard]] QString tunnelStageCode(TunnelStage stage);
// The answer of a stage query: no value or an unknown code gives disconnected; "denied" gives
// denied; every other known code gives its stage.
[[nodiscard]] TunnelStage tunnelStageFromQuery(const std::optional<QString> &code);
// A stage event: "denied" gives disconnected; an unknown code gives noConnection; every other
// known code gives its stage.
[[nodiscard]] TunnelStage tunnelStageFromEvent(const QString &code);

// An error the tunnel service raises with a French message for the user.
class WireGuardConfigException : public MerlonError {
public:
    using MerlonError::MerlonError;
};

// One subscriber's stream of stage events: emits stage() for every stage event of the
// component from its creation until cancel() or its destruction, and failed() when the
// component's stage events fail (the stream then stays open: the component may report again
// once it is reachable). Subscriptions are independent of each other and of the service that
// made them.
class TunnelStageSubscription : public QObject {
    Q_OBJECT
public:
    explicit TunnelStageSubscription(TunnelComponent *tunnel, QObject *parent = nullptr);
    ~TunnelStageSubscription() override;

    // Stops the stream; no signal is emitted afterwards. Calling it again does nothing.
    void cancel();
    [[nodiscard]] bool isActive() const { return m_active; }

Q_SIGNALS:
    void stage(merlon::TunnelStage stage);
    void failed(const QString &message);
    // The leak protection started or stopped holding traffic while no tunnel runs.
    void blocked(bool held);
    // The tunnel's one state changed (after the stage event of the same change, if any).
    void state(const merlon::TunnelState &state);

private:
    bool m_active = false;
    QMetaObject::Connection m_stageConnection;
    QMetaObject::Connection m_failureConnection;
    QMetaObject::Connection m_blockedConnection;
    QMetaObject::Connection m_stateConnection;
};

// Time limits of WireGuardService; tests shorten them.
struct WireGuardTimeouts {
    // The longest wait for the host's answer to "activate".
    std::chrono::milliseconds activation{std::chrono::seconds(120)};
    // The longest wait for the stage connected, counted from the completion of the start request.
    std::chrono::milliseconds connected{std::chrono::seconds(30)};
};

class WireGuardService {
public:
    using Timeouts = WireGuardTimeouts;

    static constexpr const char *interfaceName = "wgmerlon";
    static constexpr const char *vpnName = "Merlon-vpn";
    static constexpr const char *appGroup = "group.com.varnel.merlonVpn";
    static constexpr const char *providerBundleIdentifier = "com.varnel.merlonVpn.WGExtension";

    // `tunnel` and `messenger` are not owned; they default to the process-wide ones.
    explicit WireGuardService(TunnelComponent *tunnel = nullptr,
                              engine::BinaryMessenger *messenger = nullptr,
                              Timeouts timeouts = {});
    WireGuardService(const WireGuardService &) = delete;
    WireGuardService &operator=(const WireGuardService &) = delete;
    ~WireGuardService();

    // Initialises the component once per instance; a failure leaves the instance uninitialised
    // so the next operation tries again. Throws the component's error.
    QCoro::Task<void> initialize();

    // Activates the system extension, initialises, starts the tunnel from `config` and completes
    // once the component reports connected. Throws WireGuardConfigException with the user's
    // message, or the unchanged error of a step (component, channel without handler, failed
    // stage events).
    QCoro::Task<void> connect(QString config);

    // Initialises, then asks the component to stop; completes once the request is accepted (by
    // the helper: once the tunnel is down and its last stage events have been delivered).
    QCoro::Task<void> disconnect();

    // Initialises, then stops the tunnel only when this user started it (the helper decides by
    // who asks). Gives the name of the user whose tunnel stays up, or nothing when it was stopped
    // or none ran. Throws the component's error.
    QCoro::Task<std::optional<QString>> disconnectOwn();

    // Initialises, then the stage the component reports now (query conversion).
    QCoro::Task<TunnelStage> currentStage();

    // A new, independent stream of stage events from now on (event conversion). The caller owns
    // it; destroy or cancel() it to stop.
    [[nodiscard]] std::unique_ptr<TunnelStageSubscription> stageStream() const;

    // Whether the leak protection holds traffic while no tunnel runs, as the component last
    // learnt (from a stage query or its events).
    [[nodiscard]] bool trafficBlocked() const;
    // The tunnel's one state as the component last learnt it (from the helper, or from the
    // marker it left while it does not answer).
    [[nodiscard]] TunnelState tunnelState() const;

    // The value of the first line that begins with "endpoint" (any letter case), everything
    // after its first "=", trimmed. Throws WireGuardConfigException when there is no such line or
    // its value is empty.
    [[nodiscard]] static QString serverAddressFromConfig(const QString &config);

    [[nodiscard]] bool isInitialized() const;

private:
    struct State;
    static QCoro::Task<void> initializeState(std::shared_ptr<State> state);
    static QCoro::Task<void> activateState(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace merlon

Q_DECLARE_METATYPE(merlon::TunnelStage)
