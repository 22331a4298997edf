#include "tunnel_manager.h"

#include "async_command.h"
#include "endpoint_resolver.h"
#include "kernel_wireguard.h"
#include "link_watcher.h"
#include "network_change_watcher.h"
#include "request_reader.h"
#include "rtnetlink.h"
#include "socket_waiter.h"
#include "state_store.h"
#include "sleep_watcher.h"
#include "dns/networkmanager_backend.h"
#include "dns/pending_dns_undo.h"
#include "dns/resolver_file_watcher.h"
#include "system_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QtDebug>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>

namespace tunneld {

// A mark at each step of a start and a stop, for the benchmarks' ledger of the connect path
// (bench/tunnel_bench.sh turns them on with QT_LOGGING_RULES and times them); off otherwise.
Q_LOGGING_CATEGORY(phaseLog, "merlon.tunneld.phase", QtInfoMsg)

namespace {

const QString kPrepare = QStringLiteral("prepare");
const QString kConnecting = QStringLiteral("connecting");
const QString kConnected = QStringLiteral("connected");
const QString kReconnect = QStringLiteral("reconnect");
const QString kDisconnecting = QStringLiteral("disconnecting");
const QString kDisconnected = QStringLiteral("disconnected");
const QString kNoConnection = QStringLiteral("no_connection");
const QString kExiting = QStringLiteral("exiting");
const QByteArray kResolvMarker = "# written by merlon-tunneld for ";
// Names of this manager's records in the state store.
const QString kInterfaceRecord = QStringLiteral("interface");
const QString kRulesRecord = QStringLiteral("policy_rules");
const QString kDnsRecord = QStringLiteral("dns");
const QString kDisplacedRecord = QStringLiteral("displaced_routes");
// NetworkManager's global DNS set by an apply it did not answer in time (see
// NetworkManagerBackend::mayHaveApplied()).
const QString kLateDnsRecord = QStringLiteral("dns_late");
// At most as many routes as a configuration can route, each a small message.
constexpr qsizetype kMaxDisplaced = 4096;

// The kernel's name for this boot. Records that name interfaces by index (the interface itself,
// displaced routes) carry it: after a reboot the kernel has none of them and the system has set
// up its own routes, so displaced routes of another boot are forgotten rather than replayed
// onto whatever now has that index (each route also carries its interface's name, checked
// against the index, for the same reason within a boot).
const QString &bootId()
{
    static const QString id = [] {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.read(64)).trimmed() : QString();
    }();
    return id;
}

QJsonObject ofThisBoot(QJsonObject record)
{
    if (!bootId().isEmpty())
        record.insert(QStringLiteral("boot"), bootId());
    return record;
}

// A record of NetworkManager's global DNS that says what to put back.
bool isPendingNetworkManagerRecord(const QJsonObject &record)
{
    return record.value(u"backend").toString() == QLatin1String(NetworkManagerBackend::kRecordName)
        && record.contains(u"previous");
}

// Recorded in another boot than this one (records of older helpers say nothing: this boot).
bool fromEarlierBoot(const QJsonObject &record)
{
    const QString boot = record.value(u"boot").toString();
    return !boot.isEmpty() && !bootId().isEmpty() && boot != bootId();
}

} // namespace

TunnelManager::TunnelManager(TunnelOptions options, InterfaceNames names, StateStore *store, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_names(std::move(names)), m_store(store),
      m_ifname(m_names.fixedName()), m_firewall(m_options.nftables)
{
    // A table an earlier run left holds traffic until a tunnel replaces it or a stop lifts it;
    // what happens to it is logged once the helper knows (see main).
    m_tableInForce = m_firewall.present();
    m_linkWatcher = new LinkWatcher(this);
    connect(m_linkWatcher, &LinkWatcher::linkRemoved, this, &TunnelManager::onLinkRemoved);
    m_health = new HealthWatcher(m_options.health, this);
    connect(m_health, &HealthWatcher::answeringChanged, this, &TunnelManager::onAnsweringChanged);
    connect(m_health, &HealthWatcher::unreadable, this, [this](const QString &reason) {
        if (active() && !m_tearingDown)
            fail(reason);
    });
    m_resolver = new EndpointResolver(this);
    connect(m_resolver, &EndpointResolver::finished, this, &TunnelManager::onEndpointsResolved);
    connect(m_resolver, &EndpointResolver::failed, this, &TunnelManager::fail);
    m_socketWaiter = new SocketWaiter(this);
    connect(m_socketWaiter, &SocketWaiter::ready, this, &TunnelManager::onControlSocketReady);
    connect(m_socketWaiter, &SocketWaiter::timedOut, this, [this] {
        fail(QStringLiteral("wireguard-go did not open its control socket %1 in time").arg(uapiSocketPath()));
    });
    m_dnsQueue = new CommandQueue(m_options.dnsTimeoutMs, this);
    m_networkWatcher = new NetworkChangeWatcher([this](int ifindex) { return ifindex == m_ifindex; }, this);
    connect(m_networkWatcher, &NetworkChangeWatcher::changed, this, &TunnelManager::onNetworkChanged);
    m_sleepWatcher = new SleepWatcher(this);
    connect(m_sleepWatcher, &SleepWatcher::resumed, this, &TunnelManager::onResumed);
    m_pendingDns = new PendingDnsUndo(
        m_store, {kDnsRecord, kLateDnsRecord}, m_options.dns.busTimeoutMs,
        [this](const QString &name) {
            // A running tunnel takes an earlier record over (or parks it) when it sets its DNS.
            return name == kLateDnsRecord ? m_lateDns != nullptr
                                          : m_networkManagerDns != nullptr || active();
        },
        this);
    connect(m_pendingDns, &PendingDnsUndo::networkManagerAppeared, this,
            [this] { handDnsToNetworkManager(0); });
    m_pendingDns->watch(QDBusConnection::systemBus());
    m_resolvWatcher = new ResolverFileWatcher(this);
    connect(m_resolvWatcher, &ResolverFileWatcher::overwritten, this,
            &TunnelManager::onResolverFileOverwritten);
}

TunnelManager::~TunnelManager()
{
    if (active())
        teardown();
    removeDevices(true);
}

bool TunnelManager::setInterfaceName(const QString &name)
{
    if (!m_names.owns(name))
        return false;
    m_ifname = name;
    return true;
}

std::optional<qint64> TunnelManager::wireguardPid() const
{
    if (m_process && m_process->state() == QProcess::Running)
        return m_process->processId();
    return std::nullopt;
}

bool TunnelManager::active() const
{
    return m_config.has_value();
}

bool TunnelManager::tunnelRunning() const
{
    // A start that replaces a tunnel passes through "disconnecting" and "disconnected" on its
    // way to "prepare": a tunnel runs throughout, as far as anyone needs to know.
    if (m_replacing)
        return true;
    return active() && !m_tearingDown
        && (m_stage == kPrepare || m_stage == kConnecting || m_stage == kConnected || m_stage == kReconnect);
}

void TunnelManager::setTableInForce(bool inForce)
{
    if (m_tableInForce == inForce)
        return;
    m_tableInForce = inForce;
    Q_EMIT factsChanged();
}

void TunnelManager::setHandshakeLate(bool late)
{
    if (m_handshakeLate == late)
        return;
    m_handshakeLate = late;
    Q_EMIT factsChanged();
}

bool TunnelManager::upOrComingUp() const
{
    return active() && m_runIfname == m_ifname
        && (m_stage == kPrepare || m_stage == kConnecting || m_stage == kConnected);
}

void TunnelManager::setStage(const QString &stage)
{
    if (m_stage == stage)
        return;
    m_stage = stage;
    if (m_sleepWatcher)
        m_sleepWatcher->setClockWatch(stage == kConnecting || stage == kConnected
                                      || stage == kReconnect);
    qInfo().noquote() << "stage" << stage;
    Q_EMIT stageChanged(stage);
}

QString TunnelManager::uapiSocketPath() const
{
    return m_options.uapiDir + u'/' + m_runIfname + QStringLiteral(".sock");
}

namespace {

// The policy rules a full tunnel adds: a recorded rule is deleted only when it
// is one of these, so a tampered record cannot remove someone else's rule.
bool isRuleWeAdd(const PolicyRule &rule)
{
    PolicyRule suppress;
    suppress.v6 = rule.v6;
    suppress.priority = RoutingPlan::kSuppressPriority;
    suppress.table = RT_TABLE_MAIN;
    suppress.suppressPrefixLength = 0;
    PolicyRule tunnel;
    tunnel.v6 = rule.v6;
    tunnel.priority = RoutingPlan::kTunnelPriority;
    tunnel.table = RoutingPlan::kTable;
    tunnel.fwmark = RoutingPlan::kFwmark;
    tunnel.invert = true;
    return rule == suppress || rule == tunnel;
}

} // namespace

bool TunnelManager::isResolverFilePath(const QString &path) const
{
    if (path == m_options.dns.resolvConf)
        return true;
    if (!m_options.resolvDir.isEmpty() &&
        path == m_options.resolvDir + QStringLiteral("/resolv.conf"))
        return true;
    // /etc/netns/NS/resolv.conf, for a namespace of any (plain) name.
    static const QString netns = QStringLiteral("/etc/netns/");
    if (!path.startsWith(netns) || !path.endsWith(QStringLiteral("/resolv.conf")))
        return false;
    const QString ns =
        path.mid(netns.size(), path.size() - netns.size() - int(sizeof "/resolv.conf") + 1);
    return !ns.isEmpty() && !ns.contains(u'/') && ns != u"." && ns != u"..";
}

QStringList TunnelManager::recover(QStringList *problems)
{
    QStringList done;
    // Each record is undone on its own: one that cannot be must neither keep
    // the others in place nor stop the helper from serving the clients that
    // can lift the protection.
    const auto attempt = [problems](const auto &step) {
        try {
            step();
        } catch (const SystemError &e) {
            qWarning().noquote() << "after an unclean exit, could not undo:" << e.message();
            if (problems)
                *problems << e.message();
        }
    };
    if (m_store->isEmpty())
        return done;
    attempt([&] {
        const QJsonArray rules = m_store->value(kRulesRecord).toArray();
        for (const QJsonValue &v : rules) {
            const auto rule = PolicyRule::fromJson(v.toObject());
            if (!rule || !isRuleWeAdd(*rule)) {
                qWarning("a recorded policy rule is not one this helper adds; it is left alone");
                continue;
            }
            if (deleteRule(*rule) == 0)
                done << QStringLiteral("removed the policy rule “%1”").arg(rule->toString());
        }
        m_store->remove(kRulesRecord);
    });

    attempt([&] {
        const QJsonObject iface = m_store->value(kInterfaceRecord).toObject();
        const QString name = iface.value(u"name").toString();
        // Removed only when provably the one recorded (its name, its index and kind), whatever
        // boot the record says: the boot alone is not a proof either way (a service sandbox in a
        // container may see the host's).
        if (!name.isEmpty() && isValidInterfaceName(name) && m_names.owns(name)) {
            const int index = static_cast<int>(if_nametoindex(name.toLatin1().constData()));
            m_runIfname = name;
            if (index != 0 && provablyOurs(name, index) && deleteLink(index) == 0)
                done << QStringLiteral("removed the interface %1").arg(name);
            const QString sock = uapiSocketPath();
            if (QFileInfo::exists(sock) && !unixSocketAlive(sock))
                QFile::remove(sock);
            m_runIfname.clear();
        }
        m_store->remove(kInterfaceRecord);
    });

    attempt([&] { done << restoreDisplacedRoutes(); });

    attempt([&] {
        const QJsonObject record = m_store->value(kDnsRecord).toObject();
        if (record.value(u"backend").toString() !=
            QLatin1String(NetworkManagerBackend::kRecordName))
            return;
        // Waited for here, each call bounded. Kept when NetworkManager cannot take its own
        // configuration back now (gone, silent): the next start tries again.
        NetworkManagerBackend nm(QDBusConnection::systemBus(), m_options.dns.busTimeoutMs);
        nm.setBlocking(true);
        QString error;
        nm.forgetRecord(record, [&error](const QString &e) { error = e; });
        if (!error.isEmpty())
            throw SystemError(error);
        if (record.contains(u"previous"))
            done << QStringLiteral("handed NetworkManager's global DNS configuration back");
        m_store->remove(kDnsRecord);
    });

    attempt([&] {
        const QJsonObject record = m_store->value(kLateDnsRecord).toObject();
        if (record.isEmpty())
            return;
        NetworkManagerBackend nm(QDBusConnection::systemBus(), m_options.dns.busTimeoutMs);
        nm.setBlocking(true);
        QString error;
        nm.forgetRecord(record, [&error](const QString &e) { error = e; });
        if (!error.isEmpty())
            throw SystemError(error);
        done << QStringLiteral("undid a change of NetworkManager's global DNS it made late");
        m_store->remove(kLateDnsRecord);
    });

    attempt([&] {
        if (m_store->value(kDnsRecord).toObject().value(u"backend").toString() ==
            QLatin1String(NetworkManagerBackend::kRecordName))
            return;
        // Before any client is served: waited for here, each program bounded.
        undoSystemDns(m_store->value(kDnsRecord).toObject(), m_options.dns, runNow(m_options.dnsTimeoutMs),
                      [&done](const QString &undone) {
                          if (!undone.isEmpty())
                              done << undone;
                      });
        m_store->remove(kDnsRecord);
    });

    for (const QString &path : m_store->backedUpFiles()) {
        attempt([&] {
            if (!isResolverFilePath(path)) {
                m_store->forgetBackup(path);
                throw SystemError(QStringLiteral("the record of %1 names a file this helper never "
                                                 "changes; it is not acted on")
                                      .arg(escapeForLog(path)));
            }
            switch (m_store->restoreFile(path, kResolvMarker)) {
            case StateStore::Restore::Restored:
                done << QStringLiteral("put %1 back as it was").arg(path);
                break;
            case StateStore::Restore::LeftAlone:
                done << QStringLiteral("left %1 as it is: it was rewritten by someone else since")
                            .arg(path);
                break;
            default:
                break;
            }
        });
    }
    return done;
}

bool TunnelManager::provablyOurs(const QString &name, int ifindex) const
{
    if (!m_names.owns(name))
        return false;
    // Recorded by this helper when it made it, and still the same interface.
    const QJsonObject iface = m_store->value(kInterfaceRecord).toObject();
    if (iface.value(u"name").toString() == name && iface.value(u"ifindex").toInt() == ifindex)
        return true;
    // Recorded as about to be made by the kernel, and of the kind asked for: a
    // run killed between creating it and recording its index.
    if (iface.value(u"name").toString() == name && iface.value(u"kind").toString() == u"kernel"
        && !iface.contains(u"ifindex") && interfaceDriver(name) == m_options.kernelLinkKind)
        return true;
    // A tun device under our name whose wireguard-go is gone: what a run that
    // could not record its interface leaves behind.
    const QString sock = m_options.uapiDir + u'/' + name + QStringLiteral(".sock");
    return interfaceDriver(name) == u"tun" && QFileInfo::exists(sock) && !unixSocketAlive(sock);
}

void TunnelManager::start(const TunnelConfig &config)
{
    ++m_generation;
    m_replacing = true;
    // The tunnel's own table replaces the blocking one in one transaction.
    setHeldIdle(false);
    if (active()) {
        setStage(kDisconnecting);
        teardown();
        setStage(kDisconnected);
    }
    // What a teardown undid is on disk before this tunnel records anything of its own.
    settleRecords();
    setHandshakeLate(false);
    m_replacing = false;
    setStage(kPrepare);
    m_config = config;
    m_runIfname = m_ifname;
    m_progress = {};
    qInfo().noquote() << "starting tunnel on" << m_runIfname << "with" << config.peers.size() << "peer(s)"
                      << (config.fullTunnelV4() || config.fullTunnelV6() ? "(full tunnel)" : "(split tunnel)");
    m_waitClock.start();
    m_startClock.start();
    // The leak protection goes in as soon as the endpoints are known, beside wireguard-go's
    // own start: it needs no interface, since its rules name the tunnel by name.
    QList<Endpoint> endpoints;
    for (const PeerConfig &p : config.peers)
        endpoints << p.endpoint;
    m_resolver->resolve(endpoints, m_options.resolveTimeoutMs);
    if (!m_going.isEmpty()) {
        // The previous tunnel's device still holds the name; it is gone in tens of ms.
        m_waitingStart = m_generation;
        qCDebug(phaseLog, "waiting for the previous device to go");
        return;
    }
    launchInterface();
}

void TunnelManager::launchInterface()
{
    m_waitingStart.reset();
    try {
        removeLeftovers();
    } catch (const SystemError &e) {
        fail(e.message());
        return;
    }
    // wireguard-go takes a few milliseconds to come up: it starts now, and carries no
    // configuration until its control socket answers.
    try {
        if (!tryKernelWireGuard())
            launchWireGuard();
    } catch (const SystemError &e) {
        fail(e.message());
        return;
    }
    if (m_kernel)
        onControlSocketReady();
    else
        m_socketWaiter->wait(uapiSocketPath(), m_options.socketTimeoutMs);
}

void TunnelManager::supersede()
{
    // The pending callbacks check the generation; the look-up and the wait for
    // wireguard-go's socket are the steps that would start new work of their own.
    ++m_generation;
    m_waitingStart.reset();
    m_resolver->cancel();
    m_socketWaiter->cancel();
}

void TunnelManager::removeLeftovers()
{
    const QByteArray name = m_runIfname.toLatin1();
    if (const int index = static_cast<int>(if_nametoindex(name.constData())); index != 0) {
        if (!provablyOurs(m_runIfname, index))
            throw SystemError(QStringLiteral("the interface %1 already exists and was not made by this helper; "
                                             "it is left alone")
                                  .arg(m_runIfname));
        qInfo().noquote() << "removing interface" << m_runIfname << "left by an earlier run";
        if (const int err = deleteLink(index); err != 0 && err != ENODEV)
            throw SystemError(QStringLiteral("cannot remove the old interface %1: %2")
                                  .arg(m_runIfname, QString::fromLocal8Bit(std::strerror(err))));
        forgetInterface();
    }
    const QString sock = uapiSocketPath();
    if (QFileInfo::exists(sock)) {
        if (unixSocketAlive(sock))
            throw SystemError(QStringLiteral("the interface name %1 is in use by another WireGuard process "
                                             "(possibly in another network namespace)")
                                  .arg(m_runIfname));
        QFile::remove(sock);
    }
}

void TunnelManager::forgetInterface()
{
    m_store->remove(kInterfaceRecord);
}

void TunnelManager::onEndpointsResolved(const QStringList &endpoints)
{
    qCDebug(phaseLog, "endpoints resolved");
    m_endpoints = endpoints;
    m_progress.endpoints = true;
    FirewallPlan plan;
    try {
        plan = tunnelPlan();
    } catch (const SystemError &e) {
        fail(e.message());
        return;
    }
    const int generation = m_generation;
    const bool table = plan.needsTable() && m_firewall.available();
    m_firewall.apply(plan, [this, generation, table](const QString &error) {
        if (generation != m_generation)
            return;
        if (!error.isEmpty()) {
            // nft changes the table in one transaction: a refused change left the one before.
            fail(error);
            return;
        }
        m_progress.protection = true;
        setTableInForce(table);
        advance(generation);
    });
    advance(generation);
}

FirewallPlan TunnelManager::tunnelPlan() const
{
    FirewallPlan plan = firewallPlanFor(*m_config, m_runIfname, m_endpoints, kFwmark);
    plan.allowLan = m_policy.allowLan;
    return plan;
}

void TunnelManager::setTrafficPolicy(const TrafficPolicy &policy)
{
    const bool lanChanged = policy.allowLan != m_policy.allowLan;
    m_policy = policy;
    if (active()) {
        // Before the endpoints are resolved no table of this tunnel is there yet: the one it
        // gets will follow the new choice.
        const bool planInForce = m_stage == kConnecting || m_stage == kConnected || m_stage == kReconnect;
        if (!lanChanged || !planInForce || m_tearingDown)
            return;
        const int generation = m_generation;
        m_firewall.apply(tunnelPlan(), [this, generation](const QString &error) {
            if (generation == m_generation && !error.isEmpty())
                fail(error);
        });
        return;
    }
    if (m_policy.alwaysRequire) {
        holdWhileIdle();
    } else if (m_heldIdle) {
        ++m_generation; // a blocking table still on its way must not land after this
        try {
            m_firewall.remove();
            setTableInForce(false);
            qInfo("\"always require the VPN\" is off: traffic flows without a tunnel again");
        } catch (const SystemError &e) {
            qWarning().noquote() << e.message();
            setTableInForce(m_firewall.present());
        }
        setHeldIdle(false);
    }
}

void TunnelManager::holdWhileIdle()
{
    const int generation = m_generation;
    m_firewall.apply(blockingPlan(m_policy.allowLan, m_policy.pinnedHosts), [this, generation](const QString &error) {
        if (generation != m_generation)
            return;
        if (!error.isEmpty()) {
            qWarning().noquote() << "\"always require the VPN\" cannot block traffic:" << error;
            setHeldIdle(false);
            return;
        }
        setHeldIdle(true);
    });
}

void TunnelManager::setHeldIdle(bool held)
{
    if (held)
        setTableInForce(true);
    if (held == m_heldIdle)
        return;
    m_heldIdle = held;
    Q_EMIT heldForAlwaysRequireChanged(held);
}

bool TunnelManager::tryKernelWireGuard()
{
    m_kernel = false;
    // A kernel without WireGuard says so once; asking again at every start would cost a
    // record flushed to disk before wireguard-go could even start. A module loaded later is
    // used from the helper's next start.
    if (m_options.wgTool.isEmpty() || m_noKernelWireGuard)
        return false;
    // Recorded before it exists, so a helper killed right after creating it
    // still finds it its own (by its kind, until its index is recorded too).
    m_store->setValue(kInterfaceRecord, ofThisBoot( QJsonObject{{QStringLiteral("name"), m_runIfname},
                                                     {QStringLiteral("kind"), QStringLiteral("kernel")}}));
    const int err = createLink(m_runIfname, m_options.kernelLinkKind.toLatin1());
    if (err != 0) {
        // EOPNOTSUPP: no WireGuard module. Anything else is worth a line too.
        if (err != EOPNOTSUPP)
            qInfo().noquote() << "kernel WireGuard unavailable:" << std::strerror(err) << "- using wireguard-go";
        else
            m_noKernelWireGuard = true;
        return false;
    }
    // Known from now on, so every failure or stop from here removes it.
    m_ifindex = static_cast<int>(if_nametoindex(m_runIfname.toLatin1().constData()));
    m_store->setValue(kInterfaceRecord, ofThisBoot( QJsonObject{{QStringLiteral("name"), m_runIfname},
                                                     {QStringLiteral("kind"), QStringLiteral("kernel")},
                                                     {QStringLiteral("ifindex"), m_ifindex}}));
    m_kernel = true;
    qInfo().noquote() << "using the kernel's WireGuard for" << m_runIfname;
    return true;
}

QByteArray TunnelManager::deviceRequest(const QByteArray &request) const
{
    if (m_kernel)
        return kernelWireGuardRequest(m_options.wgTool, m_runIfname, request);
    return uapiRequest(uapiSocketPath(), request);
}

void TunnelManager::launchWireGuard()
{
    // Recorded before it exists: a crash right after still leaves a record. The kernel
    // attempt's record of this name serves as well (a tun device under our name whose control
    // socket is stale is ours by that alone), which spares a flush.
    if (m_store->value(kInterfaceRecord).toObject().value(u"name").toString() != m_runIfname)
        m_store->setValue(kInterfaceRecord, ofThisBoot(QJsonObject{{QStringLiteral("name"), m_runIfname},
                                                                    {QStringLiteral("kind"), QStringLiteral("wireguard-go")}}));
    auto *proc = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WG_PROCESS_FOREGROUND"), QStringLiteral("1"));
    if (!env.contains(QStringLiteral("LOG_LEVEL")))
        env.insert(QStringLiteral("LOG_LEVEL"), QStringLiteral("error"));
    proc->setProcessEnvironment(env);
    proc->setProgram(m_options.wireguardGo);
    proc->setArguments({m_runIfname});
    proc->setProcessChannelMode(QProcess::ForwardedChannels);
    // If the helper dies without tearing down, its wireguard-go goes with it.
    proc->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(proc, &QProcess::finished, this, &TunnelManager::onProcessFinished);
    connect(proc, &QProcess::errorOccurred, this, [this, proc](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && proc == m_process && !m_tearingDown)
            fail(QStringLiteral("cannot start %1: %2").arg(m_options.wireguardGo, proc->errorString()));
    });
    connect(proc, &QProcess::started, this, [this, proc] {
        qInfo().noquote() << "wireguard-go started for" << m_runIfname << "pid" << proc->processId();
    });
    m_process = proc;
    proc->start(); // its start is awaited through the control socket, never on the loop
}

void TunnelManager::onControlSocketReady()
{
    qCDebug(phaseLog, "control socket ready");
    const TunnelConfig &cfg = *m_config;
    m_ifindex = static_cast<int>(if_nametoindex(m_runIfname.toLatin1().constData()));
    m_progress.socket = true;
    const int generation = m_generation;
    // Addresses and routes go in beside the device's configuration and the leak protection:
    // what they send into the tunnel goes nowhere until the peers are set. The policy rules
    // that send everything else there wait for the device's fwmark (advance()).
    const RoutingPlan plan = planRouting(cfg, m_runIfname);
    try {
        // The interface's index and the routes the batch replaces, in one flush. wireguard-go's
        // device needs no index to be found ours (see provablyOurs()): with nothing displaced
        // there is nothing to flush before the batch.
        const QJsonArray displaced = displacedRoutes(plan.destinations);
        if (m_kernel || !displaced.isEmpty() || !m_store->value(kDisplacedRecord).isUndefined())
            m_store->setValues(QJsonObject{
                {kInterfaceRecord,
                 ofThisBoot(QJsonObject{{QStringLiteral("name"), m_runIfname},
                                        {QStringLiteral("kind"), m_kernel ? QStringLiteral("kernel") : QStringLiteral("wireguard-go")},
                                        {QStringLiteral("ifindex"), m_ifindex}})},
                {kDisplacedRecord, ofThisBoot(QJsonObject{{QStringLiteral("routes"), displaced}})}});
    } catch (const SystemError &e) {
        fail(e.message());
        return;
    }
    // A request each, answered at once: no program to start while the tunnel comes up.
    if (const QString error = applyRouting(plan, m_ifindex); !error.isEmpty()) {
        fail(QStringLiteral("setting up addresses and routes failed: %1").arg(error));
        return;
    }
    qCDebug(phaseLog, "addresses and routes set");
    m_progress.routes = true;
    advance(generation);
}

void TunnelManager::advance(int generation)
{
    if (generation != m_generation || !active())
        return;
    try {
        if (m_progress.socket && m_progress.endpoints && !m_progress.device) {
            const QByteArray reply = deviceRequest(uapiSetRequest(*m_config, m_endpoints, kFwmark));
            if (uapiErrno(reply).value_or(-1) != 0)
                throw SystemError(QStringLiteral("wireguard-go refused the configuration (errno %1)")
                                      .arg(uapiErrno(reply).value_or(-1)));
            m_progress.device = true;
            qCDebug(phaseLog, "device configured");
        }
        if (m_progress.device && m_progress.routes && !m_progress.rules) {
            const RoutingPlan plan = planRouting(*m_config, m_runIfname);
            addRules(plan.rules);
            if (plan.fullTunnelV4)
                writeSysctl(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"), "1");
            m_progress.rules = true;
            qCDebug(phaseLog, "policy rules set");
        }
    } catch (const SystemError &e) {
        fail(e.message());
        return;
    }
    // The resolver names the tunnel's servers only once queries to them can go nowhere else.
    if (m_progress.rules && m_progress.protection && !m_progress.dns) {
        m_progress.dns = true;
        applyDns(generation);
    }
}

void TunnelManager::applyDns(int generation)
{
    const auto connecting = [this, generation](const QString &error) {
        if (generation != m_generation)
            return;
        if (!error.isEmpty()) {
            fail(error);
            return;
        }
        try {
            setStage(kConnecting);
            setKeepalives(false);
        } catch (const SystemError &e) {
            fail(e.message());
            return;
        }
        m_waitClock.start();
        m_pollDelayMs = 0;
        m_handshakeLate = false;
        pollHandshake(generation);
    };
    const TunnelConfig &cfg = *m_config;
    if (cfg.dnsServers.isEmpty() && cfg.dnsSearch.isEmpty())
        return connecting({});
    // A test's folder or a named namespace's own file: never the machine's resolver.
    if (!m_options.resolvDir.isEmpty() || currentNetnsName())
        return applyDnsWith(DnsBackendKind::File, connecting);
    const DnsBackendKind kind = chooseDnsBackend(m_options.dns);
    if (kind == DnsBackendKind::Resolved)
        return applyDnsWith(kind, connecting);
    // NetworkManager comes before resolvconf and the file when it writes the file itself;
    // whether it does is asked over the bus, without waiting on it.
    probeNetworkManager(QDBusConnection::systemBus(), m_options.dns.busTimeoutMs, this,
                        [this, generation, kind, connecting](const NetworkManagerDns &nm) {
                            if (generation != m_generation)
                                return;
                            if (nm.managesResolvConf())
                                return applyNetworkManagerDns(nm.writesServers(), kind, connecting);
                            if (nm.running)
                                qInfo().noquote() << "NetworkManager leaves resolv.conf alone (dns"
                                                  << nm.mode << "rc-manager" << nm.rcManager << ")";
                            applyDnsWith(kind, connecting);
                        });
}

void TunnelManager::applyDnsWith(DnsBackendKind kind, const DnsDone &done)
{
    if (kind == DnsBackendKind::File) {
        try {
            writeResolverFile();
        } catch (const SystemError &e) {
            return done(e.message());
        }
        return done({});
    }
    // The machine's resolver: its programs run from the queue, and the stage
    // moves on once they are done.
    const TunnelConfig &cfg = *m_config;
    // An earlier tunnel's NetworkManager change that could not be taken back keeps a record of
    // its own, to be undone once NetworkManager answers.
    if (const QJsonObject earlier = m_store->value(kDnsRecord).toObject();
        isPendingNetworkManagerRecord(earlier) && m_store->value(kLateDnsRecord).isUndefined())
        m_store->setValue(kLateDnsRecord, earlier);
    m_store->setValue(kDnsRecord, systemDnsRecord(kind, m_runIfname));
    ++m_dnsRun;
    m_systemDns = applySystemDns(kind, m_options.dns, {m_runIfname, cfg.dnsServers, cfg.dnsSearch},
                                 m_dnsQueue->runner(), done);
}

void TunnelManager::applyNetworkManagerDns(bool watchFile, DnsBackendKind fallback,
                                           const DnsDone &done)
{
    const TunnelConfig &cfg = *m_config;
    const int generation = m_generation;
    const int run = ++m_dnsRun;
    // An earlier tunnel's configuration that NetworkManager could not take back is still
    // recorded: its original is the machine's, and must outlive this tunnel's record.
    QJsonObject earlier = m_store->value(kDnsRecord).toObject();
    if (earlier.value(u"backend").toString() != QLatin1String(NetworkManagerBackend::kRecordName)
        || !earlier.contains(u"previous"))
        earlier = m_store->value(kLateDnsRecord).toObject();
    m_store->setValue(kDnsRecord,
                      QJsonObject{{QStringLiteral("backend"),
                                   QString::fromLatin1(NetworkManagerBackend::kRecordName)},
                                  {QStringLiteral("interface"), m_runIfname}});
    auto backend = std::make_unique<NetworkManagerBackend>(QDBusConnection::systemBus(),
                                                           m_options.dns.busTimeoutMs);
    backend->setRecorder([this, run](const QJsonObject &record) {
        if (run == m_dnsRun)
            m_store->setValue(kDnsRecord, record);
    });
    if (earlier.contains(u"previous"))
        backend->setEarlierRecord(earlier);
    NetworkManagerBackend *nm = backend.get();
    m_networkManagerDns = nm;
    m_systemDns = std::move(backend);
    const QStringList servers = cfg.dnsServers;
    nm->apply(
        {m_runIfname, cfg.dnsServers, cfg.dnsSearch},
        [this, generation, run, fallback, done, servers, watchFile](const QString &error) {
            if (generation != m_generation)
                return;
            if (!error.isEmpty()) {
                // Leak protection stays in force either way; without our servers
                // somewhere, names would simply stop resolving.
                qWarning().noquote() << error << "- the tunnel's DNS goes"
                                     << (fallback == DnsBackendKind::File ? "into the resolver file"
                                                                          : "through resolvconf")
                                     << "instead";
                if (m_networkManagerDns && m_networkManagerDns->mayHaveApplied()) {
                    // NetworkManager did not answer in time and may still carry the change
                    // out: kept, to be undone with the tunnel (or by a later helper).
                    m_store->setValue(kLateDnsRecord, m_networkManagerDns->appliedRecord());
                    m_lateDns.reset(static_cast<NetworkManagerBackend *>(m_systemDns.release()));
                }
                m_systemDns.reset();
                m_networkManagerDns = nullptr;
                if (run == m_dnsRun)
                    m_store->remove(kDnsRecord);
                return applyDnsWith(fallback, done);
            }
            qInfo().noquote() << "DNS set as NetworkManager's global DNS configuration for"
                              << m_runIfname;
            // NetworkManager writes our servers into every file of its own; a file
            // someone else puts in its place is handed back to it to write anew.
            if (watchFile)
                m_resolvWatcher->watch(m_options.dns.resolvConf, [servers](const QByteArray &now) {
                    return resolverFileNamesOnly(now, servers);
                });
            done({});
        });
}
void TunnelManager::addRules(const QList<PolicyRule> &rules)
{
    // Everything goes into the tunnel except wireguard-go's own packets, which
    // carry the fwmark and so keep using the main table to reach the endpoint.
    // All are recorded before any is added (one flush), so a helper killed in
    // between still removes them; a rule that turns out to be someone else's
    // (another WireGuard tool's defaults are identical) leaves the record again.
    const QJsonArray before = m_store->value(kRulesRecord).toArray();
    QJsonArray recorded = before;
    for (const PolicyRule &rule : rules)
        recorded.append(rule.toJson());
    if (rules.isEmpty())
        return;
    m_store->setValue(kRulesRecord, recorded);
    QJsonArray ours = before;
    bool foreign = false;
    for (const PolicyRule &rule : rules) {
        const int err = addRule(rule);
        if (err == EEXIST) {
            foreign = true;
            qInfo().noquote() << "the policy rule" << rule.toString() << "is already there; it stays its owner's";
            continue;
        }
        if (err != 0) {
            // What was not added yet stays recorded: removing a rule that is not there is harmless.
            throw SystemError(QStringLiteral("cannot add the policy rule “%1”: %2")
                                  .arg(rule.toString(), QString::fromLocal8Bit(std::strerror(err))));
        }
        ours.append(rule.toJson());
    }
    if (foreign)
        m_store->setValue(kRulesRecord, ours);
}

QJsonArray TunnelManager::displacedRoutes(const QList<RouteDestination> &destinations) const
{
    QJsonArray saved;
    for (const RouteDestination &dest : destinations) {
        int err = 0;
        const QList<QByteArray> routes = routesTo(dest, &err);
        if (err != 0)
            throw SystemError(QStringLiteral("cannot read the routing table: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
        for (const QByteArray &route : routes) {
            const int index = routeInterface(route);
            if (m_ifindex != 0 && index == m_ifindex)
                continue;
            // The message names its interface by index: the name tells, when it is put back,
            // whether that index is still the same interface.
            char name[IF_NAMESIZE] = {};
            saved.append(QJsonObject{
                {QStringLiteral("route"), QString::fromLatin1(route.toBase64())},
                {QStringLiteral("ifname"),
                 index > 0 && if_indextoname(unsigned(index), name) ? QString::fromLatin1(name) : QString()}});
        }
    }
    if (saved.size() > kMaxDisplaced)
        throw SystemError(QStringLiteral("the tunnel would replace more than %1 routes of the system").arg(kMaxDisplaced));
    return saved;
}

QStringList TunnelManager::restoreDisplacedRoutes(bool settleLater)
{
    QStringList done;
    const QJsonValue record = m_store->value(kDisplacedRecord);
    // Older helpers kept a plain list of messages.
    const QJsonArray saved = record.isArray() ? record.toArray() : record.toObject().value(u"routes").toArray();
    if (saved.isEmpty() || fromEarlierBoot(record.toObject())) {
        if (!saved.isEmpty())
            qInfo("the routes the tunnel had replaced are from an earlier boot: the system has set "
                  "up its own since; they are not put back");
        // A tunnel that displaced nothing leaves no empty record behind either.
        if (!record.isUndefined()) {
            if (settleLater)
                m_store->removeLater(kDisplacedRecord);
            else
                m_store->remove(kDisplacedRecord);
        }
        return done;
    }
    QList<QByteArray> routes;
    for (qsizetype i = 0; i < saved.size() && i < kMaxDisplaced; ++i) {
        if (saved.at(i).isString()) {
            routes << QByteArray::fromBase64(saved.at(i).toString().toLatin1());
            continue;
        }
        const QJsonObject entry = saved.at(i).toObject();
        const QByteArray route = QByteArray::fromBase64(entry.value(u"route").toString().toLatin1());
        const QString ifname = entry.value(u"ifname").toString();
        const int index = routeInterface(route);
        if (!ifname.isEmpty() && index > 0
            && int(if_nametoindex(ifname.toLatin1().constData())) != index) {
            qInfo().noquote() << "a route the tunnel had replaced went through" << escapeForLog(ifname)
                              << "which no longer has that index; it is not put back";
            continue;
        }
        routes << route;
    }
    // Routes through a gateway need the route to that gateway back first.
    std::stable_partition(routes.begin(), routes.end(), [](const QByteArray &r) { return !routeHasGateway(r); });
    int restored = 0;
    for (const QByteArray &route : routes) {
        const int err = restoreRoute(route);
        if (err == 0)
            ++restored;
        else if (err != EEXIST) // EEXIST: never displaced, or taken since by someone else
            qWarning().noquote() << "cannot put back a route the tunnel had replaced:" << std::strerror(err);
    }
    if (settleLater)
        m_store->removeLater(kDisplacedRecord);
    else
        m_store->remove(kDisplacedRecord);
    if (restored > 0)
        done << QStringLiteral("put back %1 route(s) the tunnel had replaced").arg(restored);
    return done;
}

void TunnelManager::removeRecordedRules(bool settleLater)
{
    const QJsonArray rules = m_store->value(kRulesRecord).toArray();
    for (const QJsonValue &v : rules) {
        const auto rule = PolicyRule::fromJson(v.toObject());
        if (!rule)
            continue;
        if (const int err = deleteRule(*rule); err != 0 && err != ENOENT)
            qWarning().noquote() << "cannot remove the policy rule" << rule->toString() << ":" << std::strerror(err);
    }
    if (settleLater)
        m_store->removeLater(kRulesRecord);
    else
        m_store->remove(kRulesRecord);
}

void TunnelManager::setKeepalives(bool restoreConfigured)
{
    // With the device up, a non-zero keepalive makes wireguard-go send at once,
    // which starts the handshake. Peers configured without keepalive get one only
    // until the handshake is done.
    QByteArray req = "set=1\n";
    bool any = false;
    for (const PeerConfig &p : m_config->peers) {
        if (restoreConfigured && p.persistentKeepalive != 0)
            continue;
        const int interval = restoreConfigured ? 0 : (p.persistentKeepalive ? p.persistentKeepalive : 25);
        req += "public_key=" + toHexKey(p.publicKey) + "\npersistent_keepalive_interval="
               + QByteArray::number(interval) + '\n';
        any = true;
    }
    if (!any)
        return;
    req += '\n';
    const QByteArray reply = deviceRequest(req);
    if (uapiErrno(reply).value_or(-1) != 0)
        throw SystemError(QStringLiteral("wireguard-go refused the keepalive setting"));
}

void TunnelManager::pollHandshake(int generation)
{
    if (generation != m_generation)
        return;
    try {
        if (uapiHasHandshake(deviceRequest("get=1\n\n"))) {
            setKeepalives(true);
            qInfo().noquote() << "first handshake after" << m_waitClock.elapsed() << "ms";
            // For the benchmarks beside the app's own figures: the helper's share of a connect.
            qInfo("connected %.1f ms after the start was accepted", double(m_startClock.nsecsElapsed()) / 1e6);
            setHandshakeLate(false);
            setStage(kConnected);
            m_health->start([this] { return deviceRequest("get=1\n\n"); }, smallestKeepalive(*m_config),
                            [this]() -> std::optional<LinkCounters> {
                                const auto stats = linkStatistics(m_ifindex);
                                if (!stats)
                                    return std::nullopt;
                                return LinkCounters{qint64(stats->txPackets + stats->txDropped + stats->txErrors),
                                                    qint64(stats->rxPackets)};
                            },
                            [this] {
                                try {
                                    askForHandshake();
                                    qCDebug(phaseLog, "asked the server for a handshake");
                                } catch (const SystemError &e) {
                                    qWarning().noquote() << e.message();
                                }
                            });
            return;
        }
    } catch (const SystemError &e) {
        // wireguard-go going away is reported through its finished signal.
        qWarning().noquote() << e.message();
    }
    if (!m_handshakeLate && m_waitClock.elapsed() >= m_options.handshakeTimeoutMs) {
        qWarning().noquote() << QStringLiteral("no handshake with the server within %1 ms; wireguard-go keeps trying")
                                    .arg(m_options.handshakeTimeoutMs);
        setHandshakeLate(true);
    }
    // The handshake takes a few milliseconds on a good path: look early, then
    // back off to the regular interval. Once late, keep looking (a server that
    // comes back must still end in "connected") but at wireguard-go's own pace:
    // it retries every 5 s, so a look a second is soon enough.
    // A handshake inside one machine's namespaces takes about a millisecond: the first few
    // looks are a millisecond apart.
    m_pollDelayMs = m_handshakeLate         ? std::max(m_options.handshakePollMs, 1000)
                    : m_waitClock.elapsed() < 10 ? 1
                                                 : std::min(std::max(m_pollDelayMs, 1) * 2, m_options.handshakePollMs);
    QTimer::singleShot(m_pollDelayMs, Qt::PreciseTimer, this, [this, generation] { pollHandshake(generation); });
}

void TunnelManager::writeResolverFile()
{
    const TunnelConfig &cfg = *m_config;
    QString dir = m_options.resolvDir;
    if (dir.isEmpty()) {
        const auto ns = currentNetnsName();
        // Inside a named namespace only its own file; else the machine's.
        dir = ns ? QStringLiteral("/etc/netns/") + *ns : QFileInfo(m_options.dns.resolvConf).path();
    }
    if (!QFileInfo::exists(dir) && !QDir().mkpath(dir))
        throw SystemError(QStringLiteral("cannot create %1").arg(dir));
    m_resolvFile = dir + QStringLiteral("/resolv.conf");
    // The original goes to disk before the file is touched, so even a killed
    // helper's successor can put it back.
    m_store->backupFile(m_resolvFile);

    QByteArray text = kResolvMarker + m_runIfname.toLatin1() + '\n';
    for (const QString &s : cfg.dnsServers)
        text += "nameserver " + s.toLatin1() + '\n';
    if (!cfg.dnsSearch.isEmpty())
        text += "search " + cfg.dnsSearch.join(u' ').toLatin1() + '\n';
    // Ours and rewritten at every start; the original is what must be durable.
    writeFileAtomically(m_resolvFile, text, 0644, Durability::ProcessDeath);
    qInfo().noquote() << "DNS written to" << m_resolvFile;
    m_resolvText = text;
    m_resolvWatcher->watch(m_resolvFile, text);
}

void TunnelManager::restoreResolverFile()
{
    if (m_lateDns) {
        if (m_shuttingDown)
            m_lateDns->setBlocking(true);
        m_lateDns->revert([this](const QString &error) {
            if (!error.isEmpty())
                qWarning().noquote() << error;
            else
                m_store->remove(kLateDnsRecord);
        });
        m_lateDns.reset();
    }
    if (m_networkManagerDns) {
        // After a shutdown no loop runs to hear NetworkManager's answers.
        if (m_shuttingDown)
            m_networkManagerDns->setBlocking(true);
        m_networkManagerDns = nullptr;
        // The record stays when NetworkManager could not take its own back (it is gone, or
        // does not answer): the next helper to start puts it back then.
        m_systemDns->revert([this, run = m_dnsRun](const QString &error) {
            if (!error.isEmpty())
                qWarning().noquote() << error;
            else if (run == m_dnsRun)
                m_store->remove(kDnsRecord);
        });
        m_systemDns.reset();
    } else if (m_systemDns) {
        // Queued behind anything still applying; the record goes once it is
        // undone, unless a newer tunnel has recorded its own since.
        revertSystemDns(m_systemDns, [this, run = m_dnsRun] {
            if (run == m_dnsRun)
                m_store->remove(kDnsRecord);
        });
    } else if (!isPendingNetworkManagerRecord(m_store->value(kDnsRecord).toObject())) {
        m_store->removeLater(kDnsRecord);
    } // else an earlier tunnel's NetworkManager change, left for PendingDnsUndo to take back
    m_resolvWatcher->stop();
    if (m_resolvFile.isEmpty())
        return;
    try {
        // Flushed right after the stop has been told (StateStore::settle()).
        if (m_store->restoreFileLater(m_resolvFile, kResolvMarker) == StateStore::Restore::LeftAlone)
            qInfo().noquote() << m_resolvFile
                              << "was rewritten by someone else meanwhile; it is left as it is";
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
    QDir().rmdir(QFileInfo(m_resolvFile).path()); // only goes when empty
    m_resolvFile.clear();
}

void TunnelManager::teardown()
{
    m_tearingDown = true;
    m_health->stop();
    m_resolver->cancel();
    m_socketWaiter->cancel();
    // Nothing here waits on the disk: what was undone is recorded as such right after
    // (removeDevices()); a crash in between has the next helper undo it again.
    try {
        removeRecordedRules(true);
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
    // The device goes down first: every route through it goes at once, which lets the routes
    // they had replaced come back. Its removal takes the kernel tens of milliseconds (a tun
    // device's teardown), which nobody needs to wait for: that comes after, in the background.
    const bool ours = m_ifindex != 0
        && static_cast<int>(if_nametoindex(m_runIfname.toLatin1().constData())) == m_ifindex;
    if (ours) {
        // Its addresses too: an IPv4 address stays on a device that is down, and with it the
        // local route that would keep that address the machine's own.
        if (m_config)
            for (const IpPrefix &address : m_config->addresses)
                (void)deleteAddress(m_ifindex, address);
        (void)setLinkDown(m_ifindex);
    }
    try {
        for (const QString &line : restoreDisplacedRoutes(true))
            qInfo().noquote() << line;
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
    qCDebug(phaseLog, "rules and routes given back");
    restoreResolverFile();
    qCDebug(phaseLog, "resolver restored");
    if (m_process || ours || !m_runIfname.isEmpty()) {
        Going going{++m_goingSerial, m_process, m_runIfname, ours ? m_ifindex : 0, uapiSocketPath()};
        if (m_process)
            disconnect(m_process, nullptr, this, nullptr);
        m_going << going;
        QTimer::singleShot(0, this, [this] { removeDevices(false); });
    }
    m_process.clear();
    m_config.reset();
    m_ifindex = 0;
    m_kernel = false;
    m_progress = {};
    m_tearingDown = false;
    // What an earlier tunnel left with NetworkManager is nobody's to take over any more.
    if (!m_shuttingDown)
        m_pendingDns->retry();
}

void TunnelManager::settleRecords()
{
    try {
        m_store->settle();
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
}

void TunnelManager::removeDevices(bool now)
{
    settleRecords();
    for (const Going &going : QList<Going>(m_going)) {
        QProcess *proc = going.process;
        const int serial = going.serial;
        if (!proc || proc->state() == QProcess::NotRunning) {
            deviceGone(serial);
            continue;
        }
        if (proc->property("ending").toBool() && !now)
            continue;
        proc->setProperty("ending", true);
        // wireguard-go goes first: it keeps nothing worth a graceful exit, and its tun device
        // (with what is left on it) goes with its last descriptor. Deleting the device under a
        // live wireguard-go would make it log a failed MTU read on every disconnect.
        connect(proc, &QProcess::finished, this, [this, serial] { deviceGone(serial); });
        proc->kill();
        if (now) {
            proc->waitForFinished(2000);
            deviceGone(serial);
            continue;
        }
        // A process the kernel cannot end (stuck in the device's teardown) does not hold a
        // next start for ever: it then meets the name in use and says so.
        QTimer::singleShot(5000, this, [this, serial] { deviceGone(serial); });
    }
}

void TunnelManager::deviceGone(int serial)
{
    const auto it = std::find_if(m_going.begin(), m_going.end(),
                                 [serial](const Going &g) { return g.serial == serial; });
    if (it == m_going.end())
        return;
    const Going going = *it;
    m_going.erase(it);
    if (going.process) {
        disconnect(going.process, nullptr, this, nullptr);
        going.process->deleteLater();
        qCDebug(phaseLog, "wireguard-go ended");
    }
    // The kernel's device, or a tun device that outlived its process.
    if (going.ifindex != 0
        && static_cast<int>(if_nametoindex(going.ifname.toLatin1().constData())) == going.ifindex)
        (void)deleteLink(going.ifindex);
    if (!going.ifname.isEmpty() && QFileInfo::exists(going.uapiSocket) && !unixSocketAlive(going.uapiSocket))
        QFile::remove(going.uapiSocket);
    // The record goes with the device: a helper killed before this still finds it its own.
    // A newer tunnel that has started its own device meanwhile has recorded that one instead.
    if (!(active() && (m_process || m_kernel))) {
        try {
            forgetInterface();
        } catch (const SystemError &e) {
            qWarning().noquote() << e.message();
        }
    }
    qCDebug(phaseLog, "device removed");
    if (m_going.isEmpty() && m_waitingStart && *m_waitingStart == m_generation && active())
        launchInterface();
}

void TunnelManager::fail(const QString &reason)
{
    ++m_generation;
    qWarning().noquote() << "tunnel failed:" << reason;
    teardown();
    Q_EMIT failed(reason);
    setStage(kNoConnection);
}

void TunnelManager::stop()
{
    ++m_generation;
    if (active()) {
        setStage(kDisconnecting);
        teardown();
    }
    if (m_policy.alwaysRequire) {
        // No moment without a table: the blocking one replaces the tunnel's in one
        // transaction. At exit no loop runs any more, so it is put in place now.
        if (m_shuttingDown) {
            try {
                m_firewall.applyNow(blockingPlan(m_policy.allowLan, m_policy.pinnedHosts));
                setTableInForce(true);
            } catch (const SystemError &e) {
                qWarning().noquote() << e.message();
            }
        } else {
            holdWhileIdle();
        }
    } else if (!m_shuttingDown || m_liftAtExit) {
        try {
            m_firewall.remove();
            setTableInForce(false);
            qCDebug(phaseLog, "leak protection removed");
        } catch (const SystemError &e) {
            qWarning().noquote() << e.message();
            setTableInForce(m_firewall.present());
        }
        setHeldIdle(false);
    }
    if (m_stage)
        setStage(kDisconnected);
}

void TunnelManager::shutdown(ExitProtection protection)
{
    m_shuttingDown = true;
    m_liftAtExit = protection == ExitProtection::Lift;
    Q_EMIT factsChanged();
    stop();
    // No loop runs after this to see the devices go.
    removeDevices(true);
    // No loop runs after this: the resolver is handed back here and now.
    m_dnsQueue->drain();
    setStage(kExiting);
}

void TunnelManager::onProcessFinished(int exitCode, QProcess::ExitStatus status)
{
    if (m_tearingDown || !active())
        return;
    fail(status == QProcess::CrashExit
             ? QStringLiteral("wireguard-go was killed")
             : QStringLiteral("wireguard-go exited with code %1").arg(exitCode));
}

void TunnelManager::onAnsweringChanged(bool answering)
{
    if (m_tearingDown || !active() || (m_stage != kConnected && m_stage != kReconnect))
        return;
    if (answering)
        qInfo("the server answers again");
    else
        qWarning("the server has gone quiet: nothing the tunnel sends is answered");
    setStage(answering ? kConnected : kReconnect);
}

void TunnelManager::onLinkRemoved(int ifindex)
{
    if (m_tearingDown || !active() || m_ifindex == 0 || ifindex != m_ifindex)
        return;
    fail(QStringLiteral("the interface %1 disappeared").arg(m_runIfname));
}

void TunnelManager::onNetworkChanged()
{
    if (!active() || m_tearingDown || !wireguardPid()
        || (m_stage != kConnecting && m_stage != kConnected && m_stage != kReconnect))
        return;
    try {
        resumeHandshakes([this](const QByteArray &r) { return deviceRequest(r); }, m_config->peers, m_endpoints,
                         m_stage == kConnecting ? 25 : 0);
        qInfo("network changed: WireGuard asked to reach the server again");
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
}

void TunnelManager::onResumed()
{
    if (!active() || m_tearingDown || !wireguardPid()
        || (m_stage != kConnecting && m_stage != kConnected && m_stage != kReconnect))
        return;
    // Our wireguard-go counts time on the monotonic clock, which stood still during the sleep:
    // it would keep using keys the server dropped long ago and only start over after its own
    // 15 s retry. Replacing the peers drops those keys; the keepalive that follows then starts
    // a handshake at once.
    try {
        renewSession();
        qInfo("resumed: WireGuard starts a new handshake with the server");
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
}

void TunnelManager::askForHandshake()
{
    if (m_kernel) {
        // `wg` applies one private key per change; dropping the peers is what it can do.
        renewSession();
        return;
    }
    // wireguard-go retires every session for sending when its private key changes, keeps the
    // peers (their endpoints, their queued packets, their counters) and allows an initiation at
    // once. Another key and then ours again, in one request: a handshake message arriving in
    // those microseconds is the only thing that can notice.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray other(reinterpret_cast<const char *>(words.data()), sizeof words);
    const QByteArray reply = deviceRequest("set=1\nprivate_key=" + toHexKey(other) + "\nprivate_key="
                                           + toHexKey(m_config->privateKey) + "\n\n");
    if (uapiErrno(reply).value_or(-1) != 0)
        throw SystemError(QStringLiteral("wireguard-go refused to start a new handshake"));
    // The keepalive that follows is the packet that starts it.
    resumeHandshakes([this](const QByteArray &r) { return deviceRequest(r); }, m_config->peers, m_endpoints,
                     m_stage == kConnecting ? 25 : 0);
}

void TunnelManager::renewSession()
{
    // The same device settings as the set-up gave, the fwmark included: split tunnels too
    // carry it, since the leak protection tells WireGuard's own packets apart by it.
    const QByteArray reply = deviceRequest(uapiSetRequest(*m_config, m_endpoints, kFwmark));
    if (uapiErrno(reply).value_or(-1) != 0)
        throw SystemError(QStringLiteral("wireguard-go refused the peers for a new handshake"));
    resumeHandshakes([this](const QByteArray &r) { return deviceRequest(r); }, m_config->peers, m_endpoints,
                     m_stage == kConnecting ? 25 : 0);
}

void TunnelManager::handDnsToNetworkManager(int attempt)
{
    // A tunnel brought back at boot comes up before NetworkManager (the unit is ordered so), so
    // its DNS went into the file. Once NetworkManager runs it rewrites that file from its own
    // connections at every change: the tunnel's DNS goes to NetworkManager instead, as it
    // would have had NetworkManager been there at the start.
    if (!active() || m_tearingDown || m_networkManagerDns || m_systemDns || m_resolvFile.isEmpty()
        || m_resolvFile != m_options.dns.resolvConf || !m_options.resolvDir.isEmpty())
        return;
    const int generation = m_generation;
    probeNetworkManager(
        QDBusConnection::systemBus(), m_options.dns.busTimeoutMs, this,
        [this, generation, attempt](const NetworkManagerDns &nm) {
            if (generation != m_generation || !active() || m_tearingDown || m_networkManagerDns
                || m_resolvFile.isEmpty())
                return;
            if (!nm.running) {
                // It takes its name on the bus before it serves its objects.
                if (attempt < 8)
                    QTimer::singleShot(250 << attempt, this,
                                       [this, attempt] { handDnsToNetworkManager(attempt + 1); });
                return;
            }
            if (!nm.managesResolvConf())
                return;
            m_resolvWatcher->stop();
            try {
                m_store->restoreFile(m_resolvFile, kResolvMarker);
            } catch (const SystemError &e) {
                qWarning().noquote() << e.message();
            }
            m_resolvFile.clear();
            applyNetworkManagerDns(nm.writesServers(), DnsBackendKind::File, [](const QString &error) {
                if (error.isEmpty())
                    qInfo("NetworkManager runs now: the tunnel's DNS is its global DNS configuration");
                else
                    qWarning().noquote() << error;
            });
        });
}

void TunnelManager::onResolverFileOverwritten(const QByteArray &theirs)
{
    if (m_networkManagerDns && !m_tearingDown) {
        m_networkManagerDns->rewriteResolvConf(
            [path = m_options.dns.resolvConf](const QString &error) {
                if (error.isEmpty())
                    qInfo().noquote() << path
                                      << "was replaced by someone else: NetworkManager wrote it "
                                         "anew with the tunnel's resolvers";
                else
                    qWarning().noquote()
                        << "cannot have the tunnel's resolvers put back in" << path << "-" << error;
            });
        return;
    }
    if (m_resolvFile.isEmpty() || m_tearingDown)
        return;
    try {
        if (!theirs.startsWith(kResolvMarker))
            m_store->replaceBackup(m_resolvFile);
        writeFileAtomically(m_resolvFile, m_resolvText, 0644, Durability::ProcessDeath);
        qInfo().noquote() << m_resolvFile << "was rewritten by someone else: the tunnel's resolvers are back in it";
    } catch (const SystemError &e) {
        qWarning().noquote() << "cannot keep the tunnel's resolvers in" << m_resolvFile << "-" << e.message();
    }
}

} // namespace tunneld
