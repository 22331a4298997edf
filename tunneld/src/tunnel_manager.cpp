#include "tunnel_manager.h"

#include "link_watcher.h"
#include "system_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QProcessEnvironment>
#include <QThread>
#include <QtDebug>

#include <algorithm>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>

namespace tunneld {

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

} // namespace

TunnelManager::TunnelManager(TunnelOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_firewall(m_options.nft)
{
    if (m_firewall.present())
        qInfo("leak protection left by an earlier run stays in force until a client starts or stops a tunnel");
    m_linkWatcher = new LinkWatcher(this);
    connect(m_linkWatcher, &LinkWatcher::linkRemoved, this, &TunnelManager::onLinkRemoved);
    m_health = new HealthWatcher(m_options.health, this);
    connect(m_health, &HealthWatcher::answeringChanged, this, &TunnelManager::onAnsweringChanged);
    connect(m_health, &HealthWatcher::unreadable, this, [this](const QString &reason) {
        if (active() && !m_tearingDown)
            fail(reason);
    });
}

TunnelManager::~TunnelManager()
{
    if (active())
        teardown();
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

void TunnelManager::setStage(const QString &stage)
{
    if (m_stage == stage)
        return;
    m_stage = stage;
    qInfo().noquote() << "stage" << stage;
    Q_EMIT stageChanged(stage);
}

QString TunnelManager::uapiSocketPath() const
{
    return m_options.uapiDir + u'/' + m_runIfname + QStringLiteral(".sock");
}

void TunnelManager::ip(const QStringList &args)
{
    const CommandResult r = runCommand(m_options.ipTool, args);
    if (r.exitCode != 0)
        throw SystemError(QStringLiteral("“ip %1” failed: %2").arg(args.join(u' '), r.errorOutput));
}

void TunnelManager::start(const TunnelConfig &config)
{
    const int generation = ++m_generation;
    if (active()) {
        setStage(kDisconnecting);
        teardown();
        setStage(kDisconnected);
    }
    setStage(kPrepare);
    m_config = config;
    m_runIfname = m_ifname;
    qInfo().noquote() << "starting tunnel on" << m_runIfname << "with" << config.peers.size() << "peer(s)"
                      << (config.fullTunnelV4() || config.fullTunnelV6() ? "(full tunnel)" : "(split tunnel)");
    try {
        m_endpoints = resolveEndpoints();
        m_firewall.apply(firewallPlanFor(config, m_runIfname, m_endpoints, kFwmark));
        removeLeftovers();
        launchWireGuard();
    } catch (const SystemError &e) {
        fail(e.message());
        return;
    }
    m_waitClock.start();
    waitForControlSocket(generation);
}

void TunnelManager::removeLeftovers()
{
    if (interfaceExists(m_runIfname)) {
        qInfo().noquote() << "removing interface" << m_runIfname << "left by an earlier run";
        const CommandResult r = runCommand(m_options.ipTool, {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), m_runIfname});
        if (r.exitCode != 0)
            throw SystemError(QStringLiteral("cannot remove the old interface %1: %2").arg(m_runIfname, r.errorOutput));
        // Its wireguard-go process notices and closes the control socket.
        QElapsedTimer clock;
        clock.start();
        while (unixSocketAlive(uapiSocketPath()) && clock.elapsed() < 2000)
            QThread::msleep(10);
    }
    removePolicyRules();
    const QString sock = uapiSocketPath();
    if (QFileInfo::exists(sock)) {
        if (unixSocketAlive(sock))
            throw SystemError(QStringLiteral("the interface name %1 is in use by another WireGuard process "
                                             "(possibly in another network namespace)")
                                  .arg(m_runIfname));
        QFile::remove(sock);
    }
}

void TunnelManager::removePolicyRules()
{
    const QString table = QString::number(kTable);
    const QString mark = QString::number(kFwmark);
    for (const QString &family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
        const QList<QStringList> rules = {
            {family, QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("not"), QStringLiteral("fwmark"), mark, QStringLiteral("table"), table},
            {family, QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("table"), QStringLiteral("main"), QStringLiteral("suppress_prefixlength"), QStringLiteral("0")},
        };
        for (const QStringList &rule : rules) {
            // A rule may have been added more than once; stop at the first miss.
            for (int i = 0; i < 8 && runCommand(m_options.ipTool, rule).exitCode == 0; ++i) {
            }
        }
    }
}

QStringList TunnelManager::resolveEndpoints() const
{
    QStringList out;
    for (const PeerConfig &peer : m_config->peers) {
        const Endpoint &ep = peer.endpoint;
        if (ep.hostIsIp) {
            out << ep.toString();
            continue;
        }
        // Host names are rare here (the app writes an IP address); a blocking
        // lookup keeps the setup sequence simple.
        const QHostInfo info = QHostInfo::fromName(ep.host);
        QList<QHostAddress> addrs = info.addresses();
        std::stable_sort(addrs.begin(), addrs.end(), [](const QHostAddress &a, const QHostAddress &b) {
            return a.protocol() == QAbstractSocket::IPv4Protocol && b.protocol() != QAbstractSocket::IPv4Protocol;
        });
        if (addrs.isEmpty())
            throw SystemError(QStringLiteral("cannot resolve the endpoint host %1").arg(ep.host));
        const QHostAddress &a = addrs.first();
        out << (a.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + a.toString() + u']' : a.toString()) + u':'
                   + QString::number(ep.port);
    }
    return out;
}

void TunnelManager::launchWireGuard()
{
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
    m_process = proc;
    proc->start();
    if (!proc->waitForStarted(5000)) {
        const QString why = proc->errorString();
        throw SystemError(QStringLiteral("cannot start %1: %2").arg(m_options.wireguardGo, why));
    }
    qInfo().noquote() << "wireguard-go started for" << m_runIfname << "pid" << proc->processId();
}

void TunnelManager::waitForControlSocket(int generation)
{
    if (generation != m_generation)
        return;
    if (QFileInfo::exists(uapiSocketPath()) && unixSocketAlive(uapiSocketPath())) {
        try {
            configureInterface();
            setStage(kConnecting);
            setKeepalives(false);
        } catch (const SystemError &e) {
            fail(e.message());
            return;
        }
        m_waitClock.start();
        m_pollDelayMs = 2;
        pollHandshake(generation);
        return;
    }
    if (m_waitClock.elapsed() > m_options.socketTimeoutMs) {
        fail(QStringLiteral("wireguard-go did not open its control socket %1 in time").arg(uapiSocketPath()));
        return;
    }
    QTimer::singleShot(10, this, [this, generation] { waitForControlSocket(generation); });
}

void TunnelManager::configureInterface()
{
    const TunnelConfig &cfg = *m_config;
    m_ifindex = static_cast<int>(if_nametoindex(m_runIfname.toLatin1().constData()));
    const bool full4 = cfg.fullTunnelV4();
    const bool full6 = cfg.fullTunnelV6();
    const std::optional<uint32_t> mark = (full4 || full6) ? std::optional<uint32_t>(kFwmark) : std::nullopt;

    const QByteArray reply = uapiRequest(uapiSocketPath(), uapiSetRequest(cfg, m_endpoints, mark));
    if (uapiErrno(reply).value_or(-1) != 0)
        throw SystemError(QStringLiteral("wireguard-go refused the configuration (errno %1)")
                              .arg(uapiErrno(reply).value_or(-1)));

    for (const IpPrefix &a : cfg.addresses)
        ip({a.v6 ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"), QStringLiteral("add"), a.toString(), QStringLiteral("dev"), m_runIfname});
    if (cfg.mtu)
        ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), m_runIfname, QStringLiteral("mtu"), QString::number(*cfg.mtu)});
    ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), m_runIfname, QStringLiteral("up")});

    QList<IpPrefix> routes;
    for (const PeerConfig &p : cfg.peers)
        routes << p.allowedIps;
    std::stable_sort(routes.begin(), routes.end(), [](const IpPrefix &a, const IpPrefix &b) { return a.prefix > b.prefix; });
    const QString table = QString::number(kTable);
    const QString markText = QString::number(kFwmark);
    for (const IpPrefix &r : routes) {
        const QString family = r.v6 ? QStringLiteral("-6") : QStringLiteral("-4");
        if (r.prefix != 0) {
            ip({family, QStringLiteral("route"), QStringLiteral("replace"), r.networkString(), QStringLiteral("dev"), m_runIfname});
            continue;
        }
        bool &done = r.v6 ? m_rulesV6 : m_rulesV4;
        if (done)
            continue;
        // Everything goes into the tunnel except wireguard-go's own packets, which
        // carry the fwmark and so keep using the main table to reach the endpoint.
        ip({family, QStringLiteral("route"), QStringLiteral("replace"), r.networkString(), QStringLiteral("dev"), m_runIfname, QStringLiteral("table"), table});
        done = true;
        ip({family, QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("not"), QStringLiteral("fwmark"), markText, QStringLiteral("table"), table});
        ip({family, QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("main"), QStringLiteral("suppress_prefixlength"), QStringLiteral("0")});
        if (!r.v6)
            writeSysctl(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"), "1");
    }
    writeResolverFile();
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
    const QByteArray reply = uapiRequest(uapiSocketPath(), req);
    if (uapiErrno(reply).value_or(-1) != 0)
        throw SystemError(QStringLiteral("wireguard-go refused the keepalive setting"));
}

void TunnelManager::pollHandshake(int generation)
{
    if (generation != m_generation)
        return;
    try {
        if (uapiHasHandshake(uapiRequest(uapiSocketPath(), "get=1\n\n"))) {
            setKeepalives(true);
            qInfo().noquote() << "first handshake after" << m_waitClock.elapsed() << "ms";
            setStage(kConnected);
            m_health->start([this] { return uapiRequest(uapiSocketPath(), "get=1\n\n"); },
                            smallestKeepalive(*m_config));
            return;
        }
    } catch (const SystemError &e) {
        // wireguard-go going away is reported through its finished signal.
        qWarning().noquote() << e.message();
    }
    if (m_waitClock.elapsed() >= m_options.handshakeTimeoutMs) {
        qWarning().noquote() << "no handshake within" << m_options.handshakeTimeoutMs
                             << "ms; staying in “connecting” while wireguard-go keeps trying";
        return;
    }
    // The handshake takes a few milliseconds on a good path: look early, then
    // back off to the regular interval.
    m_pollDelayMs = std::min(m_pollDelayMs * 2, m_options.handshakePollMs);
    QTimer::singleShot(m_pollDelayMs, this, [this, generation] { pollHandshake(generation); });
}

void TunnelManager::writeResolverFile()
{
    const TunnelConfig &cfg = *m_config;
    if (cfg.dnsServers.isEmpty() && cfg.dnsSearch.isEmpty())
        return;
    QString dir = m_options.resolvDir;
    if (dir.isEmpty()) {
        const auto ns = currentNetnsName();
        if (!ns) {
            qInfo("DNS servers given but no resolver folder for this namespace; DNS left unchanged");
            return;
        }
        dir = QStringLiteral("/etc/netns/") + *ns;
    }
    if (!QFileInfo::exists(dir) && !QDir().mkpath(dir))
        throw SystemError(QStringLiteral("cannot create %1").arg(dir));
    m_resolvFile = dir + QStringLiteral("/resolv.conf");
    // Keep someone else's file to put it back on teardown; one of ours is the
    // leftover of a run that could not clean up, and is simply replaced.
    QFile old(m_resolvFile);
    if (old.exists() && old.open(QIODevice::ReadOnly)) {
        const QByteArray previous = old.readAll();
        if (!previous.startsWith(kResolvMarker))
            m_resolvBackup = previous;
    }

    QByteArray text = kResolvMarker + m_runIfname.toLatin1() + '\n';
    for (const QString &s : cfg.dnsServers)
        text += "nameserver " + s.toLatin1() + '\n';
    if (!cfg.dnsSearch.isEmpty())
        text += "search " + cfg.dnsSearch.join(u' ').toLatin1() + '\n';
    QFile f(m_resolvFile);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        throw SystemError(QStringLiteral("cannot write %1").arg(m_resolvFile));
    qInfo().noquote() << "DNS written to" << m_resolvFile;
}

void TunnelManager::restoreResolverFile()
{
    if (m_resolvFile.isEmpty())
        return;
    if (m_resolvBackup) {
        QFile f(m_resolvFile);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(*m_resolvBackup);
    } else {
        QFile::remove(m_resolvFile);
        QDir().rmdir(QFileInfo(m_resolvFile).path()); // only goes when empty
    }
    m_resolvFile.clear();
    m_resolvBackup.reset();
}

void TunnelManager::teardown()
{
    m_tearingDown = true;
    m_health->stop();
    if (m_rulesV4 || m_rulesV6)
        removePolicyRules();
    m_rulesV4 = m_rulesV6 = false;
    if (m_process) {
        QProcess *proc = m_process;
        disconnect(proc, nullptr, this, nullptr);
        if (proc->state() != QProcess::NotRunning) {
            proc->terminate();
            if (!proc->waitForFinished(2000)) {
                proc->kill();
                proc->waitForFinished(1000);
            }
        }
        proc->deleteLater();
        m_process.clear();
    }
    if (!m_runIfname.isEmpty() && interfaceExists(m_runIfname))
        (void)runCommand(m_options.ipTool, {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), m_runIfname});
    if (!m_runIfname.isEmpty() && QFileInfo::exists(uapiSocketPath()) && !unixSocketAlive(uapiSocketPath()))
        QFile::remove(uapiSocketPath());
    restoreResolverFile();
    m_config.reset();
    m_ifindex = 0;
    m_tearingDown = false;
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
    if (!m_shuttingDown) {
        try {
            m_firewall.remove();
        } catch (const SystemError &e) {
            qWarning().noquote() << e.message();
        }
    }
    if (m_stage)
        setStage(kDisconnected);
}

void TunnelManager::shutdown()
{
    m_shuttingDown = true;
    stop();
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
    qInfo().noquote() << (answering ? "the server answers again" : "the server has gone quiet");
    setStage(answering ? kConnected : kReconnect);
}

void TunnelManager::onLinkRemoved(int ifindex)
{
    if (m_tearingDown || !active() || m_ifindex == 0 || ifindex != m_ifindex)
        return;
    fail(QStringLiteral("the interface %1 disappeared").arg(m_runIfname));
}

} // namespace tunneld
