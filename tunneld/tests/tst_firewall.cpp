// The leak protection table: the ruleset text for each kind of tunnel, and the
// kernel taking it through the real libnftables, checked in a network namespace
// of this process's own (never the machine's).
#include "firewall.h"
#include "system_tools.h"
#include "tunnel_config.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sched.h>
#include <unistd.h>

using namespace tunneld;

namespace {

// Gives 32 bytes of one repeated character in base64, the length and form of a WireGuard key.
// Different fill characters, 'a' and 'b' in config(), keep the private key apart from the peer's
// public key.
QString key(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// Writes a config file's text and sends it through parseTunnelConfig(), so that the plans below
// start from parsed input and not from a struct filled by hand. An empty dns leaves out the whole
// DNS line, which is how the rows without resolvers are made.
TunnelConfig config(const QString &allowedIps, const QString &dns, const QString &endpoint = QStringLiteral("203.0.113.7:51820"))
{
    QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32, fd66::2/128\n").arg(key('a'));
    if (!dns.isEmpty())
        text += QStringLiteral("DNS = %1\n").arg(dns);
    text += QStringLiteral("[Peer]\nPublicKey = %1\nEndpoint = %2\nAllowedIPs = %3\n").arg(key('b'), endpoint, allowedIps);
    return parseTunnelConfig(text);
}

// The endpoint goes to firewallPlanFor() as a separate argument, while the config keeps its
// default one: a row that names another server changes what the rules must let through, not the
// config text. The last argument is the packet mark. It has the same number as the default port,
// so in "meta mark 51820 ... udp dport 51820" the first number stays when a row changes the port.
FirewallPlan plan(const QString &allowedIps, const QString &dns, const QString &endpoint = QStringLiteral("203.0.113.7:51820"))
{
    return firewallPlanFor(config(allowedIps, dns), QStringLiteral("wgtest0"), {endpoint}, 51820);
}

// Trimming makes the comparisons independent of indentation, and a rule's index in the list is its
// place in the ruleset, which is what ruleset() compares to check order.
QStringList lines(const QString &ruleset)
{
    QStringList out;
    for (const QString &l : ruleset.split(u'\n'))
        out << l.trimmed();
    return out;
}

// Puts the plan in force and waits for the outcome: empty, or why not.
QString applied(Firewall &fw, const FirewallPlan &plan)
{
    // Empty until the callback has run. An empty string inside it means success, so "no answer
    // yet" needs a state of its own.
    std::optional<QString> outcome;
    fw.apply(plan, [&outcome](const QString &error) { outcome = error; });
    // The wait runs the event loop, so an outcome delivered through the loop can arrive. A change
    // that reports nothing within a minute becomes a failure text of its own and not a hang.
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 60000))
        return QStringLiteral("no outcome");
    return *outcome;
}

} // namespace

// Tests the firewall at two levels. The rows of ruleset_data() are first checked as text, for
// content and order, and then given to the kernel through the real library. The remaining tests
// cover the life of the table and of the library: absent, stuck, adopted by a second instance,
// unloaded when idle. Those that need the real kernel look at m_ownNamespace first and skip
// without it.
class TestFirewall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void ruleset_data();
    void ruleset();
    void coveredNetworks();
    void missingLibrary();
    // The same rows serve both tests, so a plan added for the text check is also tried on the
    // kernel. That test fetches the plan column and leaves the expected lines alone.
    void kernelTakesEachRuleset_data() { ruleset_data(); }
    void kernelTakesEachRuleset();
    void removeAndAdopt();
    void neverHoldsUpTheLoop();
    void libraryOnlyLoadedWhileInUse();

private:
    // Set once by initTestCase(), which Qt Test runs before the other tests. It stays false
    // without root or when the namespace cannot be made.
    bool m_ownNamespace = false;
};

void TestFirewall::initTestCase()
{
    // Only a namespace of this process's own may receive a table: without one
    // the tests that run nft for real are skipped, never run here.
    m_ownNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
}

// An entry in "present" has to equal a whole trimmed line. An entry in "absent" is also searched
// for as a piece of the text, so a fragment such as "policy drop" or "ip6 daddr" rules out every
// line that contains it.
void TestFirewall::ruleset_data()
{
    QTest::addColumn<FirewallPlan>("plan");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    const QString lo = QStringLiteral("oifname \"lo\" accept");
    const QString tunnel = QStringLiteral("oifname \"wgtest0\" accept");
    const QString dnsJump = QStringLiteral("meta l4proto { tcp, udp } th dport 53 jump dns");
    const QString markedEndpoint = QStringLiteral("meta mark 51820 ip daddr 203.0.113.7 udp dport 51820 accept");
    const QString dhcp = QStringLiteral("udp sport 68 udp dport 67 accept");
    // Neighbour discovery is valid only with hop limit 255, which a packet that crossed a router
    // cannot have. Without this rule a dropping policy would cut the machine off from its IPv6
    // neighbours, the router included.
    const QString nd = QStringLiteral("icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept");
    const QString mld = QStringLiteral("ip6 daddr ff02::/16 ip6 hoplimit 1 icmpv6 type { mld-listener-query, "
                                       "mld-listener-report, mld-listener-done, mld2-listener-report } accept");

    QTest::newRow("full tunnel, IPv4 resolver")
        << plan(QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("10.66.0.1"))
        << QStringList{QStringLiteral("type filter hook output priority filter; policy drop;"), lo, dnsJump, tunnel,
                       markedEndpoint, dhcp, nd, mld, QStringLiteral("ip daddr 10.66.0.1 return"), QStringLiteral("jump refuse"),
                       QStringLiteral("meta l4proto tcp reject with tcp reset")}
        << QStringList{QStringLiteral("ip6 daddr fd66::1 return")};
    // The first resolver is given twice and must come out once, as a plain address and not as a
    // set holding the same element twice.
    QTest::newRow("IPv4-only full tunnel still holds IPv6; two resolvers, one per family")
        << plan(QStringLiteral("0.0.0.0/0"), QStringLiteral("10.66.0.1, fd66::1, 10.66.0.1"))
        << QStringList{QStringLiteral("type filter hook output priority filter; policy drop;"), nd,
                       QStringLiteral("ip daddr 10.66.0.1 return"), QStringLiteral("ip6 daddr fd66::1 return")}
        << QStringList{QStringLiteral("ip daddr { 10.66.0.1, 10.66.0.1 } return")};
    // The two default routes stand in the reverse order of the other rows, so recognising a full
    // tunnel may not depend on which family comes first.
    QTest::newRow("full tunnel without DNS servers: no DNS chain, everything outside refused")
        << plan(QStringLiteral("::/0, 0.0.0.0/0"), QString())
        << QStringList{QStringLiteral("type filter hook output priority filter; policy drop;"), tunnel, markedEndpoint}
        << QStringList{dnsJump, QStringLiteral("chain dns {")};
    QTest::newRow("IPv6 endpoint, IPv4-mapped form written as IPv4 elsewhere")
        << plan(QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("::ffff:10.66.0.1"),
                QStringLiteral("[2001:db8::7]:443"))
        << QStringList{QStringLiteral("meta mark 51820 ip6 daddr 2001:db8::7 udp dport 443 accept"),
                       QStringLiteral("ip daddr 10.66.0.1 return")}
        << QStringList{markedEndpoint};
    // Here the server's port is the one the DNS jump matches. Both lines must exist, and ruleset()
    // then checks that the marked accept comes first.
    QTest::newRow("full tunnel, server on the DNS port")
        << plan(QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("10.66.0.1"), QStringLiteral("203.0.113.7:53"))
        << QStringList{dnsJump, QStringLiteral("meta mark 51820 ip daddr 203.0.113.7 udp dport 53 accept")}
        << QStringList{markedEndpoint};
    QTest::newRow("split tunnel: DNS and its networks guarded, the rest flows")
        << plan(QStringLiteral("10.66.0.0/24, 10.66.0.128/25, 10.77.0.0/16, fd66::/64"), QStringLiteral("10.66.0.1"))
        << QStringList{QStringLiteral("type filter hook output priority filter; policy accept;"), lo, dnsJump, tunnel,
                       markedEndpoint, QStringLiteral("ip daddr { 10.66.0.0/24, 10.77.0.0/16 } jump refuse"),
                       QStringLiteral("ip6 daddr fd66::/64 jump refuse"), QStringLiteral("ip daddr 10.66.0.1 return")}
        << QStringList{dhcp, nd, mld, QStringLiteral("policy drop")};
    QTest::newRow("split tunnel, server on the DNS port")
        << plan(QStringLiteral("10.66.0.0/24"), QStringLiteral("10.66.0.1"), QStringLiteral("203.0.113.7:53"))
        << QStringList{dnsJump, QStringLiteral("meta mark 51820 ip daddr 203.0.113.7 udp dport 53 accept")}
        << QStringList{dhcp};
    const QString drop = QStringLiteral("type filter hook output priority filter; policy drop;");
    const QString lanV4 = QStringLiteral("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
                                         "224.0.0.251, 239.255.255.250 } accept");
    const QString lanV6 = QStringLiteral("ip6 daddr { fe80::/10, fc00::/7, ff02::fb } accept");
    const QString lanNoDns = QStringLiteral("meta l4proto { tcp, udp } th dport 53 jump refuse");
    FirewallPlan lan = plan(QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("10.66.0.1"));
    lan.allowLan = true;
    QTest::newRow("full tunnel with the local network allowed: LAN ranges pass, DNS outside the tunnel does not")
        << lan << QStringList{drop, tunnel, dnsJump, markedEndpoint, lanNoDns, lanV4, lanV6, dhcp}
        << QStringList{};
    // Without resolvers there is no DNS chain, so the refusal of port 53 is the one rule that
    // keeps queries from reaching a resolver on the local network.
    FirewallPlan lanNoResolver = plan(QStringLiteral("0.0.0.0/0"), QString());
    lanNoResolver.allowLan = true;
    QTest::newRow("local network allowed, tunnel without DNS servers: DNS is still refused outside it")
        << lanNoResolver << QStringList{tunnel, lanNoDns, lanV4, lanV6} << QStringList{dnsJump};
    FirewallPlan splitLan = plan(QStringLiteral("10.66.0.0/24"), QStringLiteral("10.66.0.1"));
    splitLan.allowLan = true;
    QTest::newRow("split tunnel: the local network flows anyway, no extra rule")
        << splitLan << QStringList{QStringLiteral("type filter hook output priority filter; policy accept;")} << QStringList{lanV4, lanNoDns};
    // One address per family with different ports, so that a mixed-up family or a fixed port would
    // show. These hosts are reached over TCP and without a mark, unlike the WireGuard server.
    const QList<FirewallPlan::Endpoint> pinned{{QHostAddress(QStringLiteral("198.51.100.10")), 443},
                                               {QHostAddress(QStringLiteral("2001:db8::10")), 8443}};
    // There is no interface name in this plan. The absent fragment oifname "" makes sure that the
    // empty name does not turn into a rule.
    QTest::newRow("no tunnel, always required: the link's needs and the pinned hosts only")
        << blockingPlan(false, pinned)
        << QStringList{drop, lo, dhcp, nd, mld, QStringLiteral("ip daddr 198.51.100.10 tcp dport 443 accept"),
                       QStringLiteral("ip6 daddr 2001:db8::10 tcp dport 8443 accept"), QStringLiteral("jump refuse")}
        << QStringList{QStringLiteral("oifname \"\""), lanV4, QStringLiteral("udp dport 51820"), QStringLiteral("chain dns")};
    QTest::newRow("no tunnel, always required, local network allowed, nothing pinned")
        << blockingPlan(true, {}) << QStringList{drop, lanNoDns, lanV4, lanV6, dhcp}
        << QStringList{QStringLiteral("tcp dport 443")};
    // A single network is written bare, without braces, and a family with no network gets no line
    // at all, not an empty set.
    QTest::newRow("split tunnel without DNS servers guards only its networks")
        << plan(QStringLiteral("10.66.0.0/24"), QString())
        << QStringList{QStringLiteral("type filter hook output priority filter; policy accept;"),
                       QStringLiteral("ip daddr 10.66.0.0/24 jump refuse")}
        << QStringList{dnsJump, QStringLiteral("ip6 daddr")};
}

// Checks content first and order second. Order matters as much as content here, because nftables
// takes the first verdict that ends the evaluation: a correct accept placed after a refusal would
// have no effect.
void TestFirewall::ruleset()
{
    QFETCH(FirewallPlan, plan);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const QString text = buildRuleset(plan, QStringLiteral("tag"));
    // The three lines are taken from index 1. The bare "table" line creates the table if it is
    // missing, so the "delete" after it cannot fail on a first run, and the full definition then
    // starts from nothing.
    const QStringList got = lines(text);
    // The whole table is replaced in one transaction, whatever was there.
    QCOMPARE(got.mid(1, 3), (QStringList{QStringLiteral("table inet merlon"), QStringLiteral("delete table inet merlon"),
                                         QStringLiteral("table inet merlon {")}));
    for (const QString &line : present)
        QVERIFY2(got.contains(line), qPrintable(QStringLiteral("missing “%1” in:\n%2").arg(line, text)));
    for (const QString &line : absent)
        QVERIFY2(!got.contains(line) && !text.contains(line),
                 qPrintable(QStringLiteral("unexpected “%1” in:\n%2").arg(line, text)));
    // Loopback and the tunnel come before anything that refuses, and DNS is
    // sorted out before the tunnel's blanket accept.
    const auto at = [&](const QString &l) { return got.indexOf(l); };
    // indexOf() gives -1 for a missing line, so this also proves that the loopback rule exists.
    // The comparisons with it further down rely on that.
    QVERIFY(at(QStringLiteral("oifname \"lo\" accept")) > 0);
    QVERIFY(plan.tunnelInterface.isEmpty() || at(QStringLiteral("oifname \"lo\" accept")) < at(QStringLiteral("oifname \"wgtest0\" accept")));
    // The local network never lets DNS out beside the tunnel: port 53 is refused first.
    const qsizetype lanAt = got.indexOf(QRegularExpression(QStringLiteral("^ip daddr \\{ 10\\.0\\.0\\.0/8")));
    // Plans without the local ranges give -1 and are left out. The rows that have them also list
    // the port 53 refusal as present, since a missing line's -1 would pass this comparison.
    if (lanAt >= 0)
        QVERIFY2(at(QStringLiteral("meta l4proto { tcp, udp } th dport 53 jump refuse")) < lanAt, qPrintable(text));
    if (!plan.resolvers.isEmpty())
        QVERIFY(at(QStringLiteral("meta l4proto { tcp, udp } th dport 53 jump dns"))
                < at(QStringLiteral("oifname \"wgtest0\" accept")));
    // WireGuard's own packets (marked) pass before any DNS rule can hold them:
    // a server may listen on port 53.
    for (const FirewallPlan::Endpoint &ep : plan.endpoints) {
        // Rebuilds the expected rule from the plan's own endpoint, for example "meta mark 51820
        // ip6 daddr 2001:db8::7 udp dport 443 accept". The port is a number and so takes a second
        // arg() call, which fills the %3 left over by the first.
        const QString accept = QStringLiteral("meta mark 51820 %1 daddr %2 udp dport %3 accept")
                                   .arg(ep.address.protocol() == QAbstractSocket::IPv4Protocol ? QStringLiteral("ip")
                                                                                               : QStringLiteral("ip6"),
                                        ep.address.toString())
                                   .arg(ep.port);
        // The loopback rule's index is known to be positive by now, so a missing accept, at -1,
        // fails here as well.
        QVERIFY2(at(accept) > at(QStringLiteral("oifname \"lo\" accept")), qPrintable(text));
        if (!plan.resolvers.isEmpty())
            QVERIFY2(at(accept) < at(QStringLiteral("meta l4proto { tcp, udp } th dport 53 jump dns")), qPrintable(text));
    }
}

void TestFirewall::coveredNetworks()
{
    const auto nets = [](const QStringList &texts) {
        QList<IpPrefix> out;
        for (const QString &t : texts)
            out << *parseIpPrefix(t);
        return out;
    };
    QCOMPARE(withoutCoveredNetworks(nets({QStringLiteral("10.1.0.0/16"), QStringLiteral("10.0.0.0/8"), QStringLiteral("10.0.0.0/8"),
                                          QStringLiteral("192.168.1.7/32"), QStringLiteral("fd00::/8"), QStringLiteral("fd66::1/128"),
                                          QStringLiteral("11.0.0.0/8")})),
             nets({QStringLiteral("10.0.0.0/8"), QStringLiteral("192.168.1.7/32"), QStringLiteral("fd00::/8"), QStringLiteral("11.0.0.0/8")}));
}

// Needs neither root nor a namespace, as no library can be loaded from this path. The two plans
// differ in what a missing table costs: the split tunnel reports success, the full tunnel reports
// an error that names the reason.
void TestFirewall::missingLibrary()
{
    Firewall fw(QStringLiteral("/nonexistent/libnftables.so.1"));
    QVERIFY(!fw.available());
    QVERIFY(!fw.present());
    fw.remove(); // nothing to remove without nftables
    // A split tunnel goes on unguarded; a full one cannot.
    QCOMPARE(applied(fw, plan(QStringLiteral("10.66.0.0/24"), QStringLiteral("10.66.0.1"))), QString());
    const QString error = applied(fw, plan(QStringLiteral("0.0.0.0/0"), QString()));
    QVERIFY2(error.contains(QStringLiteral("nftables is not installed")), qPrintable(error));
}

// Each plan is applied twice because the second change meets a table that is already there, the
// case the delete line in the ruleset exists for.
void TestFirewall::kernelTakesEachRuleset()
{
    if (!m_ownNamespace)
        QSKIP("needs root to make a network namespace of its own");
    Firewall fw;
    if (!fw.available())
        QSKIP("libnftables is not installed");
    QFETCH(FirewallPlan, plan);
    // An error when nft refuses the text or the read-back differs.
    QCOMPARE(applied(fw, plan), QString());
    QVERIFY(fw.present());
    QCOMPARE(applied(fw, plan), QString()); // replacing the table is atomic and repeatable
    QVERIFY(fw.present());
}

void TestFirewall::removeAndAdopt()
{
    if (!m_ownNamespace)
        QSKIP("needs root to make a network namespace of its own");
    Firewall fw;
    if (!fw.available())
        QSKIP("libnftables is not installed");
    QCOMPARE(applied(fw, plan(QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("10.66.0.1"))), QString());
    // A second instance (a restarted helper) sees the table the first one left.
    Firewall later;
    // This instance has applied nothing itself, so the answer has to come from the kernel and not
    // from a memory of its own changes.
    QVERIFY(later.present());
    later.remove();
    // The first instance must notice a removal made by the other one.
    QVERIFY(!fw.present());
    later.remove(); // removing what is not there is not an error
    // A split tunnel with nothing to guard needs no table.
    QCOMPARE(applied(fw, firewallPlanFor(config(QStringLiteral("10.66.0.0/24"), QString()), QStringLiteral("wgtest0"), {},
                                         std::nullopt)),
             QString());
    // One allowed network is still something to guard, so the table stays even without DNS
    // servers.
    QVERIFY(fw.present());
    TunnelConfig empty = config(QStringLiteral("10.66.0.0/24"), QString());
    // Cleared after parsing, which leaves neither networks nor resolvers. Applying this plan has
    // to succeed and also take away the table of the plan before it.
    empty.peers.first().allowedIps.clear();
    QCOMPARE(applied(fw, firewallPlanFor(empty, QStringLiteral("wgtest0"), {}, std::nullopt)), QString());
    QVERIFY(!fw.present());
}

void TestFirewall::neverHoldsUpTheLoop()
{
    const QString nft = QStringLiteral(STUCK_NFTABLES);
    const FirewallPlan full = plan(QStringLiteral("0.0.0.0/0"), QStringLiteral("10.66.0.1"));

    // While the library works, the loop goes on. A removal comes after the change under
    // way (it cannot overtake it, or the change would have the last word), says within its
    // bound that it could not, and the change it cut short never reports.
    QTemporaryDir dir;
    const QString underWay = dir.filePath(QStringLiteral("under-way"));
    qputenv("STUCK_NFTABLES_MARK", QFile::encodeName(underWay));
    // The long limit keeps the time-out out of this part: a report during the wait would then have
    // to come from the change itself.
    Firewall fw(nft, 60000);
    bool reported = false;
    fw.apply(full, [&reported](const QString &) { reported = true; });
    bool served = false;
    QTimer::singleShot(0, [&served] { served = true; });
    // Both conditions are needed. The timer shows that the loop still turns, the file that it does
    // so while the library is busy.
    QVERIFY(QTest::qWaitFor([&] { return served && QFile::exists(underWay); }, 60000));
    QVERIFY(!reported);
    QVERIFY_THROWS_EXCEPTION(SystemError, fw.remove());
    // Gives a callback that was already queued the chance to run. Without this, the check below
    // could pass merely because the loop had not turned since the removal.
    QCoreApplication::processEvents();
    QVERIFY(!reported);

    // A change that never finishes is reported at the time-out, with a reason.
    Firewall bounded(nft, 300);
    const QString error = applied(bounded, full);
    QVERIFY2(error.contains(QStringLiteral("did not finish in time")), qPrintable(error));
}

namespace {
// The kernel lists each file mapped into the process here, so the library's name is found for as
// long as it is loaded.
bool libnftablesMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libnftables");
}
} // namespace

void TestFirewall::libraryOnlyLoadedWhileInUse()
{
    if (!m_ownNamespace)
        QSKIP("needs root to make a network namespace of its own");
    // The helper runs all day: the library is there for a change and gone once it is idle,
    // whether the change put a table in place or took it away.
    Firewall fw;
    QVERIFY(!libnftablesMapped());
    QCOMPARE(applied(fw, plan(QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("10.66.0.1"))), QString());
    // Still mapped right after the outcome is reported: unloading happens later, which is why the
    // next line waits for it and does not check once.
    QVERIFY(libnftablesMapped());
    QVERIFY(QTest::qWaitFor([] { return !libnftablesMapped(); }, 60000));
    // The table lives in the kernel and has to outlast the library that put it there.
    QVERIFY(fw.present());
    fw.remove();
    QVERIFY(QTest::qWaitFor([] { return !libnftablesMapped(); }, 60000));
    QVERIFY(!fw.present());
}

QTEST_GUILESS_MAIN(TestFirewall)
#include "tst_firewall.moc"
