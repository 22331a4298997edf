// TunnelManager owns the one WireGuard tunnel of the helper: the wireguard-go
// child process, the interface's addresses, routes and policy rules, and the
// resolver file. It reports its progress as stage codes.
//
// Stages: none until the first start; "prepare" while the interface is being set
// up; "connecting" once it is configured and waiting for the first handshake;
// "connected" when a handshake has completed; "reconnect" while the server has
// gone quiet under a connected tunnel, and "connected" again once it answers
// (HealthWatcher decides); "disconnecting" then "disconnected" on stop. Anything that ends the tunnel without a stop request
// (wireguard-go exiting, the interface vanishing, a failed setup step) tears
// down what is left and reports "no_connection", after a failed() signal that
// carries the reason.
//
// All work runs on the event loop's thread. Short steps (ip commands, UAPI
// requests) are synchronous; the waits for the control socket and for the
// handshake are timer-driven so clients keep being served.
#pragma once

#include "firewall.h"
#include "health.h"
#include "tunnel_config.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <optional>

namespace tunneld {

class LinkWatcher;

struct TunnelOptions {
    QString wireguardGo = QStringLiteral("/usr/bin/wireguard-go");
    QString ipTool;                                       // absolute path to `ip`
    QString uapiDir = QStringLiteral("/var/run/wireguard"); // where wireguard-go puts NAME.sock
    QString resolvDir;                                    // resolver file folder, overrides the netns folder
    QString nft = QStringLiteral("/usr/sbin/nft");        // leak protection (see firewall.h)
    int handshakeTimeoutMs = 30000;
    int handshakePollMs = 50;
    int socketTimeoutMs = 5000;
    HealthThresholds health;
};

class TunnelManager : public QObject {
    Q_OBJECT
public:
    static constexpr uint32_t kFwmark = 51820;
    static constexpr uint32_t kTable = 51820;

    explicit TunnelManager(TunnelOptions options, QObject *parent = nullptr);
    ~TunnelManager() override;

    // The last stage reported, or nothing before the first start.
    [[nodiscard]] std::optional<QString> stage() const { return m_stage; }
    // PID of the running wireguard-go child, if any.
    [[nodiscard]] std::optional<qint64> wireguardPid() const;
    [[nodiscard]] QString interfaceName() const { return m_ifname; }
    // Takes effect at the next start. The name must pass isValidInterfaceName().
    void setInterfaceName(const QString &name) { m_ifname = name; }

    // Replaces any running tunnel with one built from config. Returns at once;
    // progress follows as stageChanged.
    void start(const TunnelConfig &config);
    // Tears the tunnel down (synchronously), lifts the leak protection and
    // reports disconnecting/disconnected. Only this lifts the protection: a
    // failed tunnel, a helper that exits or dies keep it in force.
    void stop();
    // Tears down for process exit and reports "exiting"; the protection stays.
    void shutdown();

Q_SIGNALS:
    void stageChanged(const QString &stage);
    // The tunnel ended or could not be set up without a stop request.
    void failed(const QString &reason);

private:
    void setStage(const QString &stage);
    [[nodiscard]] bool active() const;
    void fail(const QString &reason);
    void teardown();
    void removeLeftovers();
    void removePolicyRules();
    [[nodiscard]] QStringList resolveEndpoints() const;
    void launchWireGuard();
    void waitForControlSocket(int generation);
    void configureInterface();
    void setKeepalives(bool restoreConfigured);
    void pollHandshake(int generation);
    void writeResolverFile();
    void restoreResolverFile();
    void ip(const QStringList &args);
    [[nodiscard]] QString uapiSocketPath() const;
    void onProcessFinished(int exitCode, QProcess::ExitStatus status);
    void onLinkRemoved(int ifindex);
    void onAnsweringChanged(bool answering);

    TunnelOptions m_options;
    QString m_ifname = QStringLiteral("wgmerlon");
    std::optional<QString> m_stage;
    int m_generation = 0;

    // What the current run has set up (for teardown).
    std::optional<TunnelConfig> m_config;
    QStringList m_endpoints; // resolved once per start, before DNS is held to the tunnel
    QString m_runIfname;
    int m_ifindex = 0;
    QPointer<QProcess> m_process;
    bool m_rulesV4 = false;
    bool m_rulesV6 = false;
    QString m_resolvFile;
    std::optional<QByteArray> m_resolvBackup;
    bool m_tearingDown = false;
    bool m_shuttingDown = false;
    Firewall m_firewall;

    QElapsedTimer m_waitClock;
    int m_pollDelayMs = 0;
    LinkWatcher *m_linkWatcher = nullptr;
    HealthWatcher *m_health = nullptr;
};

} // namespace tunneld
