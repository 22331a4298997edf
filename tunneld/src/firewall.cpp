#include "firewall.h"

#include "serial_worker.h"
#include "system_tools.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <chrono>
#include <future>

#include <unistd.h>

namespace tunneld {

// The benchmarks' marks (see tunnel_manager.cpp), from the library's own thread.
Q_LOGGING_CATEGORY(nftPhaseLog, "merlon.tunneld.phase", QtInfoMsg)

namespace {

// Port 53 over UDP and TCP. DNS over TLS (853) and over HTTPS are ordinary
// traffic: they leave only through the tunnel in a full tunnel anyway.
constexpr int kDnsPort = 53;
// What "the local network" is: the private and link-local ranges, and the
// multicast groups local discovery uses (mDNS, SSDP).
const QStringList kLanV4{QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"),
                         QStringLiteral("192.168.0.0/16"), QStringLiteral("169.254.0.0/16"),
                         QStringLiteral("224.0.0.251"), QStringLiteral("239.255.255.250")};
const QStringList kLanV6{QStringLiteral("fe80::/10"), QStringLiteral("fc00::/7"), QStringLiteral("ff02::fb")};
// A removal is awaited on the loop (a stop is answered once it is done), so it
// gets a shorter bound than a change.
constexpr int kRemovalTimeoutMs = 5000;
// How long the library stays loaded after its last use (see Firewall::Loaded).
constexpr int kUnloadAfterMs = 500;

QString setOf(const QStringList &items)
{
    return items.size() == 1 ? items.constFirst() : QStringLiteral("{ ") + items.join(QStringLiteral(", ")) + QStringLiteral(" }");
}

// An address in its plain form: IPv4-mapped IPv6 addresses become IPv4.
QHostAddress plain(const QHostAddress &a)
{
    bool isV4 = false;
    const quint32 v4 = a.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : a;
}

bool isV4(const QHostAddress &a)
{
    return a.protocol() == QAbstractSocket::IPv4Protocol;
}

bool covers(const IpPrefix &outer, const IpPrefix &inner)
{
    if (outer.v6 != inner.v6 || outer.prefix > inner.prefix)
        return false;
    for (int bit = 0; bit < outer.prefix; ++bit) {
        const int byte = bit / 8;
        const uint8_t mask = uint8_t(0x80u >> (bit % 8));
        if ((outer.bytes[byte] & mask) != (inner.bytes[byte] & mask))
            return false;
    }
    return true;
}

QByteArray listCommand()
{
    return QByteArrayLiteral("list table ") + Firewall::kFamily + ' ' + Firewall::kTable + '\n';
}

} // namespace

QList<IpPrefix> withoutCoveredNetworks(const QList<IpPrefix> &networks)
{
    QList<IpPrefix> out;
    for (qsizetype i = 0; i < networks.size(); ++i) {
        bool redundant = false;
        for (qsizetype j = 0; j < networks.size() && !redundant; ++j) {
            if (i == j || !covers(networks[j], networks[i]))
                continue;
            // Of two equal networks keep the first; a wider one always wins.
            redundant = networks[j].prefix < networks[i].prefix || j < i;
        }
        if (!redundant)
            out << networks[i];
    }
    return out;
}

FirewallPlan firewallPlanFor(const TunnelConfig &config, const QString &interfaceName, const QStringList &endpoints,
                             std::optional<uint32_t> fwmark)
{
    FirewallPlan plan;
    plan.tunnelInterface = interfaceName;
    plan.full = config.fullTunnelV4() || config.fullTunnelV6();
    plan.fwmark = fwmark;
    for (const QString &text : endpoints) {
        const qsizetype colon = text.lastIndexOf(u':');
        QString host = text.left(colon);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        bool ok = false;
        const uint port = text.mid(colon + 1).toUInt(&ok);
        const QHostAddress address(host);
        if (colon <= 0 || !ok || port > 65535 || address.isNull())
            throw SystemError(QStringLiteral("not an endpoint address: %1").arg(text));
        plan.endpoints << FirewallPlan::Endpoint{address, static_cast<uint16_t>(port)};
    }
    for (const QString &s : config.dnsServers) {
        const QHostAddress a(s);
        if (!a.isNull())
            plan.resolvers << plain(a);
    }
    if (!plan.full) {
        QList<IpPrefix> all;
        for (const PeerConfig &p : config.peers)
            all << p.allowedIps;
        plan.guarded = withoutCoveredNetworks(all);
    }
    return plan;
}

FirewallPlan blockingPlan(bool allowLan, const QList<FirewallPlan::Endpoint> &pinnedHosts)
{
    FirewallPlan plan;
    plan.full = true;
    plan.allowLan = allowLan;
    plan.pinnedHosts = pinnedHosts;
    return plan;
}

QString buildRuleset(const FirewallPlan &plan, const QString &tag)
{
    const QString table = QStringLiteral("%1 %2").arg(QLatin1String(Firewall::kFamily), QLatin1String(Firewall::kTable));
    const QString tunnel = u'"' + plan.tunnelInterface + u'"';
    QStringList out;
    out << QStringLiteral("# merlon-tunneld leak protection; the whole table is replaced in one transaction");
    // Declaring the table first makes the delete succeed when there is none yet.
    out << QStringLiteral("table ") + table << QStringLiteral("delete table ") + table;
    out << QStringLiteral("table %1 {").arg(table);
    out << QStringLiteral("\tcomment \"merlon-tunneld %1\"").arg(tag);

    out << QStringLiteral("\tchain output {");
    out << QStringLiteral("\t\ttype filter hook output priority filter; policy %1;")
               .arg(plan.full ? QStringLiteral("drop") : QStringLiteral("accept"));
    out << QStringLiteral("\t\toifname \"lo\" accept");
    for (const FirewallPlan::Endpoint &ep : plan.endpoints) {
        const QHostAddress a = plain(ep.address);
        QString rule = QStringLiteral("\t\t");
        if (plan.fwmark)
            rule += QStringLiteral("meta mark %1 ").arg(*plan.fwmark);
        rule += QStringLiteral("%1 daddr %2 udp dport %3 accept")
                    .arg(isV4(a) ? QStringLiteral("ip") : QStringLiteral("ip6"), a.toString())
                    .arg(ep.port);
        out << rule;
    }
    // DNS is held only after WireGuard's own packets (they carry the mark), so
    // a server listening on port 53 stays reachable.
    if (!plan.resolvers.isEmpty())
        out << QStringLiteral("\t\tmeta l4proto { tcp, udp } th dport %1 jump dns").arg(kDnsPort);
    if (!plan.tunnelInterface.isEmpty())
        out << QStringLiteral("\t\toifname %1 accept").arg(tunnel);
    for (const FirewallPlan::Endpoint &host : plan.pinnedHosts) {
        const QHostAddress a = plain(host.address);
        out << QStringLiteral("\t\t%1 daddr %2 tcp dport %3 accept")
                   .arg(isV4(a) ? QStringLiteral("ip") : QStringLiteral("ip6"), a.toString())
                   .arg(host.port);
    }
    if (plan.full && plan.allowLan) {
        // Everything the tunnel carries is accepted above: what is left for
        // port 53 would ask the LAN's resolver, which sees every name looked up.
        out << QStringLiteral("\t\tmeta l4proto { tcp, udp } th dport %1 jump refuse").arg(kDnsPort);
        out << QStringLiteral("\t\tip daddr %1 accept").arg(setOf(kLanV4));
        out << QStringLiteral("\t\tip6 daddr %1 accept").arg(setOf(kLanV6));
    }
    if (plan.full) {
        // What a physical link needs to come up and stay up: DHCP, DHCPv6 and
        // IPv6 router and neighbour discovery. ND packets always carry hop limit
        // 255, which keeps these types from being used to send anything routed.
        out << QStringLiteral("\t\tudp sport 68 udp dport 67 accept");
        out << QStringLiteral("\t\tip6 saddr fe80::/10 ip6 daddr { ff02::1:2, fe80::/10 } udp sport 546 udp dport 547 accept");
        out << QStringLiteral("\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
                              "ip6 hoplimit 255 accept");
        // Multicast listener reports, queries and dones, as the kernel sends them for
        // the link's own groups (solicited-node among them). MLD-snooping switches
        // deliver neighbour discovery only to ports that reported those groups, so
        // dropping them can cut IPv6 to the endpoint on such a LAN. Link-local
        // groups and hop limit 1 keep them on the link: they carry no user traffic.
        out << QStringLiteral("\t\tip6 daddr ff02::/16 ip6 hoplimit 1 icmpv6 type { mld-listener-query, "
                              "mld-listener-report, mld-listener-done, mld2-listener-report } accept");
        out << QStringLiteral("\t\tjump refuse");
    } else {
        QStringList v4, v6;
        for (const IpPrefix &n : plan.guarded)
            (n.v6 ? v6 : v4) << n.networkString();
        if (!v4.isEmpty())
            out << QStringLiteral("\t\tip daddr %1 jump refuse").arg(setOf(v4));
        if (!v6.isEmpty())
            out << QStringLiteral("\t\tip6 daddr %1 jump refuse").arg(setOf(v6));
    }
    out << QStringLiteral("\t}");

    if (!plan.resolvers.isEmpty()) {
        QStringList v4, v6;
        for (const QHostAddress &a : plan.resolvers) {
            const QString text = plain(a).toString();
            QStringList &list = isV4(plain(a)) ? v4 : v6;
            if (!list.contains(text))
                list << text;
        }
        out << QStringLiteral("\tchain dns {");
        if (!v4.isEmpty())
            out << QStringLiteral("\t\tip daddr %1 return").arg(setOf(v4));
        if (!v6.isEmpty())
            out << QStringLiteral("\t\tip6 daddr %1 return").arg(setOf(v6));
        out << QStringLiteral("\t\tjump refuse");
        out << QStringLiteral("\t}");
    }

    // Refused rather than silently dropped, so programs fail at once instead of
    // waiting for time-outs.
    out << QStringLiteral("\tchain refuse {");
    out << QStringLiteral("\t\tmeta l4proto tcp reject with tcp reset");
    out << QStringLiteral("\t\treject with icmpx type admin-prohibited");
    out << QStringLiteral("\t}");
    out << QStringLiteral("}");
    return out.join(u'\n') + u'\n';
}

QString removalRuleset()
{
    const QString table = QStringLiteral("%1 %2").arg(QLatin1String(Firewall::kFamily), QLatin1String(Firewall::kTable));
    return QStringLiteral("table %1\ndelete table %1\n").arg(table);
}

// The library stays loaded for a moment after each change. Ending a session right after a
// transaction makes the kernel wait, with nftables' commit lock held, for that transaction's
// objects to be freed after an RCU grace period (15-30 ms here): a tun device being created
// meanwhile (wireguard-go's) waits for that lock too, and so would the next change. A moment
// later that work is long done and the session ends at once. Only the worker thread touches it.
struct Firewall::Loaded {
    std::unique_ptr<NftablesSession> session;
    quint64 uses = 0;

    NftablesSession &take(const QString &library)
    {
        if (!session || !session->open())
            session = std::make_unique<NftablesSession>(library);
        ++uses;
        return *session;
    }
};

Firewall::Firewall(QString library, int timeoutMs)
    : m_library(std::move(library)), m_timeoutMs(timeoutMs),
      m_epoch(std::make_shared<std::atomic<int>>(0)),
      // Deleted on its own thread, whichever thread lets it go last.
      m_loop(new QObject, [](QObject *o) { o->deleteLater(); }), m_alive(std::make_shared<bool>(true)),
      m_loaded(std::make_shared<Loaded>()), m_worker(std::make_shared<SerialWorker>())
{
}

Firewall::~Firewall()
{
    *m_alive = false;
    ++*m_epoch;
}

void Firewall::unloadLater(const std::shared_ptr<QObject> &loop, const std::weak_ptr<SerialWorker> &worker,
                           const std::shared_ptr<Loaded> &loaded, quint64 uses)
{
    // Asked from any thread; the wait runs on the loop, the unload on the worker again. A
    // Firewall gone meanwhile takes its worker along, and the session goes with the last job.
    QMetaObject::invokeMethod(
        loop.get(),
        [context = loop.get(), worker, loaded, uses] {
            QTimer::singleShot(kUnloadAfterMs, context, [worker, loaded, uses] {
                if (const auto w = worker.lock())
                    w->post([loaded, uses] {
                        if (loaded->uses == uses && loaded->session) {
                            loaded->session.reset();
                            qCDebug(nftPhaseLog, "nftables unloaded");
                        }
                    });
            });
        },
        Qt::QueuedConnection);
}

bool Firewall::available() const
{
    auto loads = std::make_shared<std::atomic<bool>>(false);
    (void)m_worker->runAndWait(
        [loads, loaded = m_loaded, library = m_library] {
            *loads = loaded->take(library).open();
        },
        m_timeoutMs);
    unloadLater(m_loop, m_worker, m_loaded, m_loaded->uses);
    return *loads;
}

bool Firewall::present() const
{
    // Shared with the job: a library that hangs past the wait must not write into this frame.
    auto found = std::make_shared<std::atomic<bool>>(false);
    auto uses = std::make_shared<std::atomic<quint64>>(0);
    (void)m_worker->runAndWait(
        [found, uses, loaded = m_loaded, library = m_library] {
            NftablesSession &nft = loaded->take(library);
            *found = nft.open() && nft.run(listCommand());
            *uses = loaded->uses;
        },
        m_timeoutMs);
    unloadLater(m_loop, m_worker, m_loaded, *uses);
    return *found;
}

void Firewall::apply(const FirewallPlan &plan, std::function<void(const QString &error)> done)
{
    struct Outcome {
        bool loaded = false;
        QString error;
    };
    const bool full = plan.full;
    const bool needsTable = plan.needsTable();
    const QString tag = QStringLiteral("%1 pid %2 #%3")
                            .arg(plan.tunnelInterface.isEmpty() ? QStringLiteral("-") : plan.tunnelInterface)
                            .arg(::getpid())
                            .arg(++m_applied);
    const QByteArray text = (needsTable ? buildRuleset(plan, tag) : removalRuleset()).toUtf8();
    const QString description = plan.tunnelInterface.isEmpty()
                                    ? QStringLiteral("(everything blocked until a tunnel is up)")
                                : full ? QStringLiteral("(everything outside the tunnel blocked)")
                                       : QStringLiteral("(DNS and tunnel networks guarded)");
    const QString ifname =
        plan.tunnelInterface.isEmpty() ? QStringLiteral("no tunnel") : plan.tunnelInterface;
    const int epoch = *m_epoch;
    // Told once: by the outcome or by the time-out, whichever comes first (both on the loop),
    // and never after a removal or the Firewall's end.
    auto told = std::make_shared<bool>(false);
    auto tell = [told, alive = m_alive, epochs = m_epoch, epoch,
                 done = std::move(done)](const QString &error) {
        if (*told || !*alive || *epochs != epoch)
            return;
        *told = true;
        done(error);
    };
    auto *timer = new QTimer(m_loop.get());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, tell, library = m_library] {
        timer->deleteLater();
        tell(QStringLiteral("nftables (%1) did not finish in time").arg(library));
    });
    timer->start(m_timeoutMs);
    const QPointer<QTimer> deadline(timer); // read on the loop only
    m_worker->post([=, loop = m_loop, loaded = m_loaded, epochs = m_epoch, worker = std::weak_ptr<SerialWorker>(m_worker),
                    library = m_library] {
        Outcome outcome;
        NftablesSession &nft = loaded->take(library);
        outcome.loaded = nft.open();
        qCDebug(nftPhaseLog, "nftables loaded");
        if (!outcome.loaded) {
            outcome.error = nft.error();
        } else if (!nft.run(text)) {
            outcome.error = needsTable
                                ? QStringLiteral("nftables could not put the leak protection in place: %1")
                                      .arg(nft.error())
                                : QStringLiteral("nftables could not remove the leak protection: %1").arg(nft.error());
        } else if (needsTable) {
            qCDebug(nftPhaseLog, "ruleset taken");
            if (!nft.run(listCommand())
                || !nft.output().contains(QStringLiteral("\"merlon-tunneld %1\"").arg(tag).toUtf8()))
                outcome.error = QStringLiteral("the leak protection table did not take effect (read back: %1)")
                                    .arg(nft.output().isEmpty() ? nft.error() : QStringLiteral("another version"));
            qCDebug(nftPhaseLog, "ruleset read back");
        }
        const quint64 uses = loaded->uses;
        QMetaObject::invokeMethod(
            loop.get(),
            [=] {
                if (deadline)
                    deadline->deleteLater();
                if (!outcome.loaded && full) {
                    tell(QStringLiteral("nftables is not installed (%1), so traffic outside the tunnel "
                                        "cannot be blocked; install the nftables package")
                             .arg(outcome.error));
                    return;
                }
                if (!outcome.loaded) {
                    if (needsTable && *epochs == epoch)
                        qWarning().noquote()
                            << outcome.error << "- DNS and the tunnel's networks are not guarded";
                    tell({});
                    return;
                }
                if (outcome.error.isEmpty() && needsTable && *epochs == epoch)
                    qInfo().noquote() << "leak protection in force for" << ifname << description;
                tell(outcome.error);
            },
            Qt::QueuedConnection);
        unloadLater(loop, worker, loaded, uses);
    });
}

void Firewall::remove()
{
    // Whatever a change under way would still write, this comes after it, and its
    // outcome is never told.
    ++*m_epoch;
    m_worker->cancel();
    struct Outcome {
        bool loaded = false;
        bool removed = false;
        QString error;
        quint64 uses = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    auto told = std::make_shared<std::promise<void>>();
    std::future<void> done = told->get_future();
    m_worker->post([outcome, told, loaded = m_loaded, library = m_library] {
        NftablesSession &nft = loaded->take(library);
        outcome->loaded = nft.open();
        outcome->removed = outcome->loaded && nft.run(removalRuleset().toUtf8());
        outcome->error = nft.error();
        outcome->uses = loaded->uses;
        told->set_value();
    });
    const bool finished =
        done.wait_for(std::chrono::milliseconds(kRemovalTimeoutMs)) == std::future_status::ready;
    if (!finished)
        throw SystemError(QStringLiteral("nftables did not remove the leak protection in time"));
    unloadLater(m_loop, m_worker, m_loaded, outcome->uses);
    if (outcome->loaded && !outcome->removed)
        throw SystemError(QStringLiteral("nftables could not remove the leak protection: %1").arg(outcome->error));
}

void Firewall::applyNow(const FirewallPlan &plan)
{
    // Whatever a change under way would still write, this comes after it.
    ++*m_epoch;
    m_worker->cancel();
    struct Outcome {
        bool loaded = false;
        bool applied = false;
        QString error;
    };
    auto outcome = std::make_shared<Outcome>();
    const QString tag = QStringLiteral("- pid %1 #%2").arg(::getpid()).arg(++m_applied);
    const QByteArray text = buildRuleset(plan, tag).toUtf8();
    const bool finished = m_worker->runAndWait(
        [outcome, text, library = m_library] {
            NftablesSession nft(library);
            outcome->loaded = nft.open();
            outcome->applied = outcome->loaded && nft.run(text);
            outcome->error = nft.error();
        },
        kRemovalTimeoutMs);
    if (!finished)
        throw SystemError(QStringLiteral("nftables did not put the leak protection in place in time"));
    if (!outcome->applied)
        throw SystemError(QStringLiteral("nftables could not put the leak protection in place: %1").arg(outcome->error));
}

} // namespace tunneld
