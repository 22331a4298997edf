// The VPN screen's state: the tunnel's stage, the connection switch's flows and the tray's
// toggle.
//
// Start (start(), run by the view once it is complete): registers toggleFromTray as the tray's
// toggle handler, subscribes to the tunnel's stage events, starts the stage query without
// waiting for it, and reports its state to the tray. End (destruction): unregisters the handler,
// then cancels the stage subscription.
//
// connectVpn runs VpnConnectionService's whole chain every time (identity, registration, the
// WireGuard configuration, the tunnel), the one the command-line client runs too; a screen
// without an auth client registers with the token of the session held at that moment.
// disconnectVpn asks the tunnel service to stop. Each flow sets busy and clears the message before its first
// wait and ends with busy cleared; a failure shows its text. `stage` takes the last value written
// by the stage query, a stage event or the end of a flow. When the stage events fail (the tunnel
// helper went away), `stage` becomes noConnection until the component reports again: the
// component resumes its events by itself once the helper is back.
//
// While the tunnel is in `reconnect` the helper keeps the tunnel and its leak protection in
// place: the server went quiet, traffic is blocked until it answers again. The screen says so
// (label and notice) and the switch and the tray offer the stop that lifts the block, as when
// connected: offering "connect" there would start over a tunnel that is still up.
//
// When a tunnel fails without the user asking (or one kept across a restart of the helper cannot
// be brought back), no tunnel runs but the leak protection still holds every packet: the label
// reads disconnected, and the notice says that traffic stays blocked, why, and what lifts it. The
// switch connects again; unblock() stops, which lifts the protection. When the helper itself has
// stopped or crashed under a tunnel, its protection still holds traffic and only starting the
// service lifts it: the notice says so, and neither the switch nor the tray offers a connection
// that cannot work. Label, notice and tray line come from TunnelStatus (tunnel_status.h), over the
// stage and the tunnel's one state (tunnel_state.h) as the tunnel component reports them.
//
// Each state shows only its own lines: the outcome of the last flow (the green "secured" line, a
// failure) stays only while what the screen shows is still what that flow ended in. A reconnect,
// a block, a lost helper or a helper that comes back with another state takes it away.
//
// "Connect at start-up" (the helper's setting): the first VPN screen of the process, which the
// gate shows once the session and the consent are there, connects on its own after reading the
// stage, unless a tunnel is already up or coming up. Later screens of the process (after a
// sign-out and a new sign-in) never do.
//
// The services live in one shared bundle that a running flow keeps alive: closing the screen
// mid-flow lets the services finish their own steps, and every result that arrives after the
// screen has gone is dropped (no state change, no tray report).
#pragma once

#include "auth_client.h"
#include "desktop_tray_service.h"
#include "provisioning.h"
#include "tunnel_status.h"
#include "vpn_connection_service.h"
#include "wireguard_service.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace merlon {

class DeviceIdentityService;
class MerlonApi;
class VpnSettingsService;

class VpnScreen : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The session the gate holds: a QVariant holding an AuthSession (invalid: none).
    Q_PROPERTY(QVariant session READ session WRITE setSession NOTIFY sessionChanged)
    // The stage as the component's code ("connected", "wait_connection", ...).
    Q_PROPERTY(QString stageCode READ stageCode NOTIFY stageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY stageChanged)
    Q_PROPERTY(bool isTransitioning READ isTransitioning NOTIFY transitioningChanged)
    Q_PROPERTY(bool holdsTunnel READ holdsTunnel NOTIFY stageChanged)
    Q_PROPERTY(QString stageNotice READ stageNotice NOTIFY stageChanged)
    // No tunnel runs, yet the leak protection holds traffic (see above).
    Q_PROPERTY(bool trafficBlocked READ trafficBlocked NOTIFY stageChanged)
    // A stop lifts the block ("Débloquer le trafic").
    Q_PROPERTY(bool offersUnblock READ offersUnblock NOTIFY stageChanged)
    Q_PROPERTY(bool offersSettings READ offersSettings NOTIFY stageChanged)
    // Connecting or disconnecting can reach the helper (false while it is stopped under a block).
    Q_PROPERTY(bool toggleAvailable READ toggleAvailable NOTIFY stageChanged)
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY stageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(bool messageIsSuccess READ messageIsSuccess NOTIFY messageChanged)
    Q_PROPERTY(bool hasProvisioning READ hasProvisioning NOTIFY provisioningChanged)
    // The stage query made at the start has had its answer (or failed).
    Q_PROPERTY(bool initialStageLoaded READ initialStageLoaded NOTIFY initialStageLoadedChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY provisioningChanged)
    Q_PROPERTY(QString assignedIp READ assignedIp NOTIFY provisioningChanged)
public:
    // The screen's own services. A bundle is shared with the flows that run on it.
    struct Services {
        std::unique_ptr<MerlonApi> api;
        std::unique_ptr<DeviceIdentityService> identity;
        std::unique_ptr<WireGuardService> wireGuard;
        // The helper's settings, for "connect at start-up"; without it the screen never
        // connects on its own.
        std::unique_ptr<VpnSettingsService> vpnSettings;
        // Gives the access token to send, fresh. Without one, the session's token is sent as
        // it stands (a screen made by a test that has no client).
        QPointer<AuthClient> auth;
        Services();
        Services(Services &&) noexcept;
        ~Services();
    };
    using ServicesFactory = std::function<Services()>;

    // The flow's outcomes, shared with the command-line client.
    static inline const QString &connectedMessage = VpnConnectionService::connectedMessage;
    static inline const QString &disconnectedMessage = VpnConnectionService::disconnectedMessage;
    static inline const QString blockedNotice =
        QStringLiteral("Le tunnel s\u2019est arr\u00eat\u00e9, mais la protection contre les fuites bloque "
                       "toujours le trafic. Reconnectez le VPN, ou d\u00e9bloquez le trafic.");
    static inline const QString settingsPage =
        QStringLiteral("qrc:/Merlon/src/screens/SettingsScreenView.qml");

    // Services from the factory when one is set, otherwise the defaults: the build's provisioning
    // API, the process-wide secure store and tunnel component.
    explicit VpnScreen(QObject *parent = nullptr);
    VpnScreen(Services services, QObject *parent = nullptr);
    ~VpnScreen() override;

    // What new screens made without services get; empty restores the defaults. For tests.
    static void setServicesFactory(ServicesFactory factory);
    // Replaces how openSettings shows the settings page (default: Navigator push). For tests.
    using PagePusher = std::function<void(const QString &url, const QVariantMap &properties)>;
    static void setPagePusher(PagePusher pusher);

    // The screen start; runs once, later calls do nothing.
    Q_INVOKABLE void start();
    [[nodiscard]] bool isStarted() const { return m_started; }

    [[nodiscard]] QVariant session() const;
    void setSession(const QVariant &session);
    void setSession(const std::optional<AuthSession> &session);

    [[nodiscard]] TunnelStage stage() const { return m_stage; }
    [[nodiscard]] QString stageCode() const { return tunnelStageCode(m_stage); }
    [[nodiscard]] bool busy() const { return m_busy; }
    // Connected as the surfaces show it: not while the helper holds traffic on its way out.
    [[nodiscard]] bool connected() const { return m_stage == TunnelStage::connected && status().holdsTunnel; }
    [[nodiscard]] bool isTransitioning() const;
    // The helper holds the tunnel up (connected, or reconnecting with traffic blocked): a tap
    // stops it.
    [[nodiscard]] bool holdsTunnel() const { return status().holdsTunnel; }
    [[nodiscard]] QString statusLabel() const { return status().label; }
    [[nodiscard]] QString stageNotice() const { return status().notice; }
    [[nodiscard]] bool trafficBlocked() const
    {
        const TunnelStatus shown = status();
        return shown.trafficBlocked && !shown.holdsTunnel;
    }
    [[nodiscard]] bool offersUnblock() const { return status().offersUnblock; }
    [[nodiscard]] bool offersSettings() const { return status().offersSettings; }
    [[nodiscard]] bool toggleAvailable() const { return status().toggleAvailable; }
    // What the screen shows of the tunnel now.
    [[nodiscard]] TunnelStatus status() const { return TunnelStatus::from(m_stage, m_tunnelState); }
    [[nodiscard]] const TunnelState &tunnelState() const { return m_tunnelState; }
    [[nodiscard]] QString message() const { return m_message.value_or(QString()); }
    [[nodiscard]] bool hasMessage() const { return m_message.has_value(); }
    [[nodiscard]] bool messageIsSuccess() const;
    [[nodiscard]] const std::optional<Provisioning> &provisioning() const { return m_provisioning; }
    [[nodiscard]] bool hasProvisioning() const { return m_provisioning.has_value(); }
    [[nodiscard]] bool initialStageLoaded() const { return m_initialStageLoaded; }
    [[nodiscard]] QString deviceName() const;
    [[nodiscard]] QString assignedIp() const;

    [[nodiscard]] static QString statusLabelFor(TunnelStage stage) { return TunnelStatus::labelFor(stage); }
    // What the user must know beyond the label: for `reconnect`, that traffic is blocked and how
    // to lift the block; empty otherwise.
    [[nodiscard]] static QString stageNoticeFor(TunnelStage stage) { return TunnelStatus::noticeFor(stage); }
    [[nodiscard]] static bool holdsTunnelIn(TunnelStage stage) { return TunnelStatus::holdsTunnelIn(stage); }

    // The switch: nothing while in transition; otherwise starts connectVpn (wanted) or
    // disconnectVpn (not wanted) without waiting.
    Q_INVOKABLE void toggle(bool wanted);
    // The tray's toggle item: toggle(!holdsTunnel).
    Q_INVOKABLE void toggleFromTray();
    // Lifts a block left by a failed tunnel: a stop, as the switch gives when connected.
    Q_INVOKABLE void unblock();
    // The flows. A call while busy does nothing.
    QCoro::Task<void> connectVpn();
    QCoro::Task<void> disconnectVpn();
    // Reports the held tunnel, in-transition and reconnecting to the tray, without waiting.
    void syncTrayMenu();
    // Shows the settings page for the held session's user above this screen.
    Q_INVOKABLE void openSettings();
    // Reads the tunnel's stage once; a failure counts as disconnected. The first screen of the
    // process then connects on its own when "connect at start-up" is on and no tunnel is up or
    // coming up (the helper may have brought one back at boot): the screen exists only once a
    // session and the consent are there.
    QCoro::Task<void> loadInitialStage();
    // The next screen made connects at start-up again, as the first of a process does. For tests.
    static void resetStartupConnection();

    // The handler registered with the tray while the screen lives.
    [[nodiscard]] const DesktopTrayService::ToggleHandler &trayHandler() const { return m_trayHandler; }

    void classBegin() override {}
    void componentComplete() override { start(); }

Q_SIGNALS:
    void sessionChanged();
    void stageChanged();
    void busyChanged();
    void transitioningChanged();
    void messageChanged();
    void provisioningChanged();
    void initialStageLoadedChanged();

private:
    void setStage(TunnelStage stage);
    void setTunnelState(const TunnelState &state);
    // Drops the last flow's outcome once what is shown is no longer what it was written for.
    void dropStaleMessage();
    [[nodiscard]] QString shownKey() const;
    void setBusy(bool busy);
    void setMessage(std::optional<QString> message);

    std::shared_ptr<Services> m_services;
    std::unique_ptr<TunnelStageSubscription> m_stageSubscription;
    DesktopTrayService::ToggleHandler m_trayHandler;
    std::optional<AuthSession> m_session;
    std::optional<Provisioning> m_provisioning;
    TunnelStage m_stage = TunnelStage::disconnected;
    TunnelState m_tunnelState;
    bool m_busy = false;
    std::optional<QString> m_message;
    QString m_messageKey; // shownKey() when the message was written
    bool m_started = false;
    bool m_initialStageLoaded = false;
};

} // namespace merlon
