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
// All work runs on the event loop's thread and never waits on it for long:
// name look-ups, the control socket and the routing batch are awaited through
// signals, so `stage` and `stop` are served while a start is under way. Only
// single UAPI requests and netlink messages (answered at once) are synchronous.
//
// The manager touches only interfaces that are its own: the name comes from
// the administrator's InterfaceNames, and an existing interface of that name
// is removed only when the state store recorded it or it is a tun device whose
// wireguard-go control socket is stale; anything else fails the start and is
// left alone. Every change (interface, policy rules, resolver file) is recorded
// in the StateStore before it is made, and recover() undoes what a killed
// helper left.
#pragma once

#include "dns/dns_backend.h"
#include "firewall.h"
#include "health.h"
#include "interface_names.h"
#include "routing_plan.h"
#include "system_tools.h"
#include "tunnel_config.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace tunneld {

class CommandQueue;
class EndpointResolver;
class LinkWatcher;
class SocketWaiter;
class StateStore;
class NetworkChangeWatcher;
class SleepWatcher;
class ResolverFileWatcher;
class NetworkManagerBackend;
class PendingDnsUndo;

struct TunnelOptions {
    QString wireguardGo = QStringLiteral("/usr/bin/wireguard-go");
    QString wgTool;                                       // `wg`, for the kernel's WireGuard; empty: wireguard-go only
    // The link kind asked of the kernel. Tests on machines without the module
    // give another kind to walk the kernel path's failures.
    QString kernelLinkKind = QStringLiteral("wireguard");
    QString uapiDir = QStringLiteral("/var/run/wireguard"); // where wireguard-go puts NAME.sock
    QString resolvDir;                                    // resolver file folder, overrides the netns folder
    QString nftables = QString::fromLatin1(NftablesSession::kLibrary); // leak protection (firewall.h)
    DnsTools dns;                                         // the machine's resolver, outside a test namespace
    int handshakeTimeoutMs = 30000;
    int handshakePollMs = 50;
    int socketTimeoutMs = 5000;
    int resolveTimeoutMs = 10000; // all endpoint host names together
    int dnsTimeoutMs = 10000;     // each resolvectl or resolvconf run
    HealthThresholds health;
};

class TunnelManager : public QObject {
    Q_OBJECT
public:
    static constexpr uint32_t kFwmark = RoutingPlan::kFwmark;
    static constexpr uint32_t kTable = RoutingPlan::kTable;

    // `store` must be open and outlive the manager.
    TunnelManager(TunnelOptions options, InterfaceNames names, StateStore *store, QObject *parent = nullptr);
    ~TunnelManager() override;

    // The last stage reported, or nothing before the first start.
    [[nodiscard]] std::optional<QString> stage() const { return m_stage; }
    // PID of the running wireguard-go child, if any.
    [[nodiscard]] std::optional<qint64> wireguardPid() const;
    [[nodiscard]] QString interfaceName() const { return m_ifname; }
    // A tunnel is coming up or up, on the interface name a start would use now. One whose
    // server has gone quiet ("reconnect") does not count: a new start resolves the endpoint
    // again, which is what a user asking to connect then may need.
    [[nodiscard]] bool upOrComingUp() const;
    // What the tunnel's state is made of (see tunnel_state.h): a tunnel runs or is being set
    // up; the leak protection table is in force (as this helper last put it, removed it or
    // found it); the tunnel has been connecting past the handshake bound. Changes of these
    // come as factsChanged(), of the stage as stageChanged().
    [[nodiscard]] bool tunnelRunning() const;
    [[nodiscard]] bool tableInForce() const { return m_tableInForce; }
    // Asks nftables again, after someone else put a table in place (the start-up's early
    // protection of a kept tunnel, "always require" before the service counts as started).
    void refreshTableInForce() { setTableInForce(m_firewall.present()); }
    [[nodiscard]] bool handshakeLate() const { return m_handshakeLate; }
    // shutdown() has begun: the helper is on its way out.
    [[nodiscard]] bool shuttingDown() const { return m_shuttingDown; }
    [[nodiscard]] const InterfaceNames &interfaceNames() const { return m_names; }
    // Takes effect at the next start. Returns false (and changes nothing) for a
    // name outside the helper's own names.
    [[nodiscard]] bool setInterfaceName(const QString &name);

    // Undoes what the state store says an earlier run of the helper left on
    // the system (it was killed before it could clean up): its policy rules,
    // its interface when still provably its own, the files it changed. Call
    // once at start-up, before serving clients. Returns what was done, for the
    // log; what could not be undone goes to `problems` (and stays recorded
    // where trying again makes sense). Never throws.
    QStringList recover(QStringList *problems = nullptr);

    // Replaces any running tunnel with one built from config. Returns at once;
    // progress follows as stageChanged.
    void start(const TunnelConfig &config);
    // Stops a start in progress where it stands, so none of its later steps (and no
    // "connected" of its own) comes between a newer start being accepted and that start
    // running; the newer start tears down what it had set up.
    void supersede();
    // Tears the tunnel down (synchronously), lifts the leak protection and
    // reports disconnecting/disconnected. Only this lifts the protection: a
    // failed tunnel, a helper that exits or dies keep it in force.
    void stop();
    // Tears down for process exit and reports "exiting". The protection stays (a restart, a
    // crash-like exit, the machine going down; with "always require", the blocking table
    // replaces the tunnel's) or is lifted (a deliberate stop of the service); the kept tunnel
    // stays either way (it is the control server's to forget).
    enum class ExitProtection { Keep, Lift };
    void shutdown(ExitProtection protection = ExitProtection::Keep);
    // The user has chosen to always require the VPN: no stop of the service lifts the
    // protection then, and traffic stays blocked while the helper is not running.
    [[nodiscard]] bool alwaysRequireVpn() const { return m_policy.alwaysRequire; }

    // The owner's choices about traffic outside the tunnel, in force at once: a
    // tunnel's protection is replaced by one that allows the local network, or
    // no longer does; while no tunnel runs, "always require" puts the blocking
    // table in force, and turned off lifts the one it had put there (a table
    // left by a failed tunnel stays until a start or a stop).
    void setTrafficPolicy(const TrafficPolicy &policy);
    [[nodiscard]] const TrafficPolicy &trafficPolicy() const { return m_policy; }
    // The blocking table of "always require" is what holds traffic now.
    [[nodiscard]] bool heldForAlwaysRequire() const { return m_heldIdle; }

Q_SIGNALS:
    void stageChanged(const QString &stage);
    // The tunnel ended or could not be set up without a stop request.
    void failed(const QString &reason);
    // heldForAlwaysRequire() changed.
    void heldForAlwaysRequireChanged(bool held);
    void factsChanged();

private:
    void setStage(const QString &stage);
    // Puts the blocking table of "always require" in force (once nft has it,
    // heldForAlwaysRequire() becomes true).
    void holdWhileIdle();
    void setHeldIdle(bool held);
    [[nodiscard]] FirewallPlan tunnelPlan() const;
    void setTableInForce(bool inForce);
    void setHandshakeLate(bool late);
    // Drops the session keys and starts a new handshake at once (after a resume, or when the
    // health watcher asks whether the server still answers).
    void renewSession();
    // Retires the session keys for sending and starts a handshake at once, keeping the peers
    // and what they have queued: the health watcher's question whether the server answers.
    void askForHandshake();
    [[nodiscard]] bool active() const;
    void fail(const QString &reason);
    // Gives the network back at once (policy rules, the device's routes, the routes they had
    // replaced, the resolver); the device and wireguard-go go after it (removeDevices()).
    void teardown();
    // What teardown() leaves: wireguard-go ended and reaped, the device gone, its record
    // cleared. In the background (`now` false) or before returning (the process's end).
    void removeDevices(bool now);
    // What teardown() left for the disk (StateStore::settle()); failures are logged.
    void settleRecords();
    void deviceGone(int serial);
    // The interface part of a start: wireguard-go (or the kernel's device) and the wait for
    // its control socket. Runs once the previous tunnel's device is gone.
    void launchInterface();
    // Moves a start on as far as what has arrived allows (endpoints, control socket, routes,
    // leak protection): each step waits only for what it needs.
    void advance(int generation);
    void removeLeftovers();
    // settleLater: the record goes at the next StateStore::settle() (a teardown's undo).
    void removeRecordedRules(bool settleLater = false);
    void forgetInterface();
    [[nodiscard]] bool isResolverFilePath(const QString &path) const;
    [[nodiscard]] bool provablyOurs(const QString &name, int ifindex) const;
    void onEndpointsResolved(const QStringList &endpoints);
    [[nodiscard]] bool tryKernelWireGuard();
    [[nodiscard]] QByteArray deviceRequest(const QByteArray &request) const;
    void launchWireGuard();
    void onControlSocketReady();
    void addRules(const QList<PolicyRule> &rules);
    // The routes the tunnel's batch will replace, as the kernel describes them; recorded (on
    // disk before any is replaced) so that a helper killed meanwhile still puts them back.
    [[nodiscard]] QJsonArray displacedRoutes(const QList<RouteDestination> &destinations) const;
    QStringList restoreDisplacedRoutes(bool settleLater = false);
    void setKeepalives(bool restoreConfigured);
    void pollHandshake(int generation);
    void applyDns(int generation);
    // Through the machine's resolver of that kind: the resolver file itself, or
    // a backend whose programs run from the queue; `done` once in force.
    void applyDnsWith(DnsBackendKind kind, const DnsDone &done);
    // As NetworkManager's global DNS; the fallback kind when NetworkManager refuses.
    // watchFile: NetworkManager writes the servers themselves into the file.
    void applyNetworkManagerDns(bool watchFile, DnsBackendKind fallback, const DnsDone &done);
    // The resolver file, in the test's folder, the namespace's or the machine's.
    void writeResolverFile();
    void restoreResolverFile();
    [[nodiscard]] QString uapiSocketPath() const;
    void onProcessFinished(int exitCode, QProcess::ExitStatus status);
    void onLinkRemoved(int ifindex);
    void onAnsweringChanged(bool answering);
    void onNetworkChanged();
    // The machine woke up: the server has long dropped our session keys, so ours are dropped
    // too and a new handshake starts at once.
    void onResumed();
    // Someone replaced the resolver file we wrote (a network manager's DHCP renewal): theirs
    // becomes the machine's own to put back at the end, and ours goes in again.
    void onResolverFileOverwritten(const QByteArray &theirs);
    // NetworkManager came on the bus while the tunnel's DNS is in the machine's file.
    void handDnsToNetworkManager(int attempt);

    TunnelOptions m_options;
    InterfaceNames m_names;
    StateStore *m_store;
    QString m_ifname;
    std::optional<QString> m_stage;
    int m_generation = 0;

    // What the current run has set up (for teardown).
    std::optional<TunnelConfig> m_config;
    QString m_runIfname;
    int m_ifindex = 0;
    QPointer<QProcess> m_process;
    bool m_kernel = false; // the kernel's WireGuard, not wireguard-go
    bool m_noKernelWireGuard = false; // the kernel said it has no WireGuard
    QStringList m_endpoints; // resolved, one per peer
    QString m_resolvFile;
    std::unique_ptr<DnsBackend> m_systemDns;
    NetworkManagerBackend *m_networkManagerDns =
        nullptr;                        // m_systemDns, when that is NetworkManager
    std::unique_ptr<NetworkManagerBackend> m_lateDns; // an apply NetworkManager may carry out late
    CommandQueue *m_dnsQueue = nullptr; // every resolver program, in order
    int m_dnsRun = 0;                   // counts applies, so an old revert keeps a newer record
    bool m_tearingDown = false;
    bool m_shuttingDown = false;
    // Where the start under way stands.
    struct Progress {
        bool endpoints = false;  // resolved
        bool socket = false;     // wireguard-go answers (or the kernel's device exists)
        bool device = false;     // keys, peers and fwmark set
        bool routes = false;     // addresses and routes in place
        bool rules = false;      // policy rules in place
        bool protection = false; // leak protection in force
        bool dns = false;        // DNS under way
    };
    Progress m_progress;
    // Devices of earlier tunnels still going away; a start waits for them (same name).
    struct Going {
        int serial = 0;
        QPointer<QProcess> process;
        QString ifname;
        int ifindex = 0;
        QString uapiSocket;
    };
    QList<Going> m_going;
    int m_goingSerial = 0;
    std::optional<int> m_waitingStart; // the generation of a start waiting for m_going
    bool m_liftAtExit = false;
    Firewall m_firewall;
    TrafficPolicy m_policy;
    bool m_heldIdle = false;

    QElapsedTimer m_waitClock;
    QElapsedTimer m_startClock; // since the start under way was accepted
    int m_pollDelayMs = 0;
    bool m_handshakeLate = false;
    bool m_tableInForce = false;
    bool m_replacing = false; // start() is tearing down what it replaces
    LinkWatcher *m_linkWatcher = nullptr;
    EndpointResolver *m_resolver = nullptr;
    SocketWaiter *m_socketWaiter = nullptr;
    HealthWatcher *m_health = nullptr;
    NetworkChangeWatcher *m_networkWatcher = nullptr;
    SleepWatcher *m_sleepWatcher = nullptr;
    ResolverFileWatcher *m_resolvWatcher = nullptr;
    PendingDnsUndo *m_pendingDns = nullptr;
    QByteArray m_resolvText; // what we wrote to m_resolvFile
};

} // namespace tunneld
