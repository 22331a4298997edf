// What a start would change, worked out without touching the system: the
// interface names a client may get, the one `ip -batch` text, and the exact
// policy rules (with the netlink message that adds them).
#include "interface_names.h"
#include "routing_plan.h"
#include "rtnetlink.h"
#include "tunnel_config.h"

#include <QTest>

#include <sys/socket.h>

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

using namespace tunneld;

namespace {

// Encodes 32 equal bytes as base64, the length a WireGuard key has. Different fill characters give
// different keys, so the private and public key in config() are not the same.
QString key(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// Builds a whole config text and runs it through parseTunnelConfig(), so the plans below start
// from parsed input. The placeholders are not in text order: %3, the extra [Interface] line, comes
// before the [Peer] section, while %4 is the AllowedIPs list at the end. Without an extra line, %3
// leaves a blank line behind.
TunnelConfig config(const QString &allowedIps, const QString &extraInterface = {})
{
    return parseTunnelConfig(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32, fd66::2/128\n%3\n"
                                            "[Peer]\nPublicKey = %2\nEndpoint = 203.0.113.7:51820\nAllowedIPs = %4\n")
                                 .arg(key('a'), key('b'), extraInterface, allowedIps));
}

} // namespace

// Qt Test runs a slot once for each row its _data slot adds, and calls the slots without one just
// once.
class TestTunnelSetup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void interfaceNames_data();
    void interfaceNames();
    void routingPlan_data();
    void routingPlan();
    void ruleMessageMatchesTheRule();
    void routeMessagesMatchTheBatch_data();
    void routeMessagesMatchTheBatch();
    void rulesSurviveTheStateFile();
};

void TestTunnelSetup::interfaceNames_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("result"); // the name used, or "refused"
    QTest::newRow("no prefix: the app's name maps to ours") << "" << "wgmerlon" << "mvpn0";
    QTest::newRow("no prefix: another program's interface maps to ours") << "" << "docker0" << "mvpn0";
    QTest::newRow("prefix: a name under it is used") << "mvpn-" << "mvpn-home" << "mvpn-home";
    // "mvpn0" does not begin with "mvpn-", so this name passes as the fixed one and not through
    // the prefix.
    QTest::newRow("prefix: our fixed name is fine") << "mvpn-" << "mvpn0" << "mvpn0";
    QTest::newRow("prefix: another VPN's name is refused") << "mvpn-" << "wg0" << "refused";
    QTest::newRow("prefix: the bare prefix is refused") << "mvpn-" << "mvpn-" << "refused";
    // The prefix has to stand at the start of the name; containing it, as "xmvpn-a" does, is not
    // enough.
    QTest::newRow("prefix: a look-alike is refused") << "mvpn-" << "xmvpn-a" << "refused";
}

void TestTunnelSetup::interfaceNames()
{
    QFETCH(QString, prefix);
    QFETCH(QString, requested);
    QFETCH(QString, result);
    const InterfaceNames names(QStringLiteral("mvpn0"), prefix);
    const auto mapped = names.map(requested);
    if (result == u"refused") {
        const auto *refusal = std::get_if<InterfaceNames::Refusal>(&mapped);
        // QVERIFY leaves the function on failure, so a name that was wrongly accepted does not
        // lead to a null pointer below.
        QVERIFY(refusal);
        // The refusal has to tell the client what it may use: the fixed name and the prefix.
        QVERIFY2(refusal->message.contains(u"mvpn0") && refusal->message.contains(prefix), qPrintable(refusal->message));
        QVERIFY(!names.owns(requested));
    } else {
        QCOMPARE(std::get<QString>(mapped), result);
        // Ownership is asked of the name used, not the one requested: without a prefix "docker0"
        // maps to "mvpn0", and it is "mvpn0" that must be owned.
        QVERIFY(names.owns(result));
    }
}

void TestTunnelSetup::routingPlan_data()
{
    QTest::addColumn<QString>("allowedIps");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QByteArray>("batch");
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<QStringList>("destinations"); // where the batch writes: saved first, put back after

    QTest::newRow("split tunnel, most specific first, duplicates once")
        << "10.66.0.0/24, 10.77.0.9/16, fd66::/64, 10.66.0.7/24" << "MTU = 1380"
        << QByteArray("address add 10.66.0.2/32 dev mvpn0\n"
                      "address add fd66::2/128 dev mvpn0\n"
                      "link set dev mvpn0 mtu 1380\n"
                      "link set dev mvpn0 up\n"
                      "route replace fd66::/64 dev mvpn0\n"
                      "route replace 10.66.0.0/24 dev mvpn0\n"
                      "route replace 10.77.0.0/16 dev mvpn0\n")
        << QStringList{}
        << QStringList{"fd66::/64 table 254", "10.66.0.0/24 table 254", "10.77.0.0/16 table 254"};
    // The kernel tries the lower preference first. Rule 32764 looks in the main table but ignores
    // a match of prefix length 0, so specific routes such as the local network still win over the
    // tunnel. Rule 32765 then sends what is left to table 51820, unless the packet carries mark
    // 51820; marked packets go on to the ordinary default route.
    QTest::newRow("full tunnel, both families")
        << "0.0.0.0/0, ::/0" << ""
        << QByteArray("address add 10.66.0.2/32 dev mvpn0\n"
                      "address add fd66::2/128 dev mvpn0\n"
                      "link set dev mvpn0 up\n"
                      "route replace 0.0.0.0/0 dev mvpn0 table 51820\n"
                      "route replace ::/0 dev mvpn0 table 51820\n")
        << QStringList{"-4 rule pref 32765 not fwmark 51820 table 51820",
                       "-4 rule pref 32764 table main suppress_prefixlength 0",
                       "-6 rule pref 32765 not fwmark 51820 table 51820",
                       "-6 rule pref 32764 table main suppress_prefixlength 0"}
        << QStringList{"0.0.0.0/0 table 51820", "::/0 table 51820"};
}

void TestTunnelSetup::routingPlan()
{
    QFETCH(QString, allowedIps);
    QFETCH(QString, extra);
    QFETCH(QByteArray, batch);
    QFETCH(QStringList, rules);
    QFETCH(QStringList, destinations);
    const RoutingPlan plan = planRouting(config(allowedIps, extra), QStringLiteral("mvpn0"));
    QStringList written;
    // Goes through IpPrefix just to get the network as text, so each destination can be compared
    // with its row.
    for (const RouteDestination &d : plan.destinations) {
        IpPrefix p;
        p.v6 = d.v6;
        p.bytes = d.network;
        p.prefix = d.prefix;
        written << QStringLiteral("%1 table %2").arg(p.toString()).arg(d.table);
    }
    QCOMPARE(written, destinations);
    QCOMPARE(plan.ipBatch, batch);
    QStringList shown;
    for (const PolicyRule &r : plan.rules)
        shown << r.toString();
    QCOMPARE(shown, rules);
    // A plan counts as a full tunnel exactly when it has policy rules.
    QCOMPARE(plan.fullTunnel, !rules.isEmpty());
}

void TestTunnelSetup::ruleMessageMatchesTheRule()
{
    const RoutingPlan plan = planRouting(config(QStringLiteral("0.0.0.0/0")), QStringLiteral("mvpn0"));
    // The first rule is the "not fwmark" one at 32765; the suppressing rule at 32764 comes second.
    const PolicyRule &tunnel = plan.rules.at(0);
    const QByteArray msg = ruleMessage(tunnel, true, 7);
    const auto *h = reinterpret_cast<const nlmsghdr *>(msg.constData());
    QCOMPARE(int(h->nlmsg_len), int(msg.size()));
    QCOMPARE(h->nlmsg_type, uint16_t(RTM_NEWRULE));
    // NLM_F_EXCL makes the kernel report a rule that already exists instead of accepting the
    // request silently.
    QCOMPARE(h->nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK), NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
    const auto *frh = static_cast<const fib_rule_hdr *>(NLMSG_DATA(h));
    QCOMPARE(int(frh->family), AF_INET);
    QCOMPARE(int(frh->action), int(FR_ACT_TO_TBL));
    // The invert flag is the "not" in "not fwmark 51820"; without it the rule would pick just the
    // marked packets.
    QVERIFY(frh->flags & FIB_RULE_INVERT);
    // Every attribute the rule is told apart by, priority included.
    QMap<int, uint32_t> attrs;
    // What remains after the netlink header and the rule header is attributes; RTA_NEXT lowers
    // this count as the loop moves on.
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *frh));
    for (auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(frh) + NLMSG_ALIGN(sizeof *frh));
         RTA_OK(a, len); a = RTA_NEXT(a, len))
        attrs.insert(a->rta_type, *static_cast<const uint32_t *>(RTA_DATA(a)));
    QCOMPARE(attrs.value(FRA_PRIORITY), 32765u);
    // 51820 does not fit the 8-bit table field of the header, so the table has to travel as an
    // attribute.
    QCOMPARE(attrs.value(FRA_TABLE), 51820u);
    QCOMPARE(attrs.value(FRA_FWMARK), 51820u);
    // Absence is checked, not a value, because 0 is a meaningful setting here: it suppresses
    // default routes.
    QVERIFY(!attrs.contains(FRA_SUPPRESS_PREFIXLEN));
    QCOMPARE(reinterpret_cast<const nlmsghdr *>(ruleMessage(tunnel, false, 8).constData())->nlmsg_type, uint16_t(RTM_DELRULE));
}

void TestTunnelSetup::routeMessagesMatchTheBatch_data()
{
    // Each route the plan writes, as `ip route replace NET dev NAME [table T]` would send it.
    QTest::addColumn<QString>("allowed");
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<uint32_t>("table");
    QTest::addColumn<int>("scope");
    QTest::newRow("a network in the main table") << "10.66.0.0/24" << AF_INET << 24 << uint32_t(RT_TABLE_MAIN)
                                                 << int(RT_SCOPE_LINK);
    // IPv4 device routes get link scope, while the IPv6 rows expect universe scope for the same
    // kind of route.
    QTest::newRow("IPv4 default in the tunnel's table") << "0.0.0.0/0" << AF_INET << 0 << 51820u << int(RT_SCOPE_LINK);
    QTest::newRow("an IPv6 network") << "fd66::/64" << AF_INET6 << 64 << uint32_t(RT_TABLE_MAIN)
                                     << int(RT_SCOPE_UNIVERSE);
    QTest::newRow("IPv6 default in the tunnel's table") << "::/0" << AF_INET6 << 0 << 51820u << int(RT_SCOPE_UNIVERSE);
}

void TestTunnelSetup::routeMessagesMatchTheBatch()
{
    QFETCH(QString, allowed);
    QFETCH(int, family);
    QFETCH(int, prefix);
    QFETCH(uint32_t, table);
    QFETCH(int, scope);
    const RoutingPlan plan = planRouting(config(allowed), QStringLiteral("mvpn0"));
    // Also guards the first() calls below, since a failed comparison ends the function.
    QCOMPARE(plan.destinations.size(), 1);
    // 42 is the interface index, found again in RTA_OIF below.
    const QByteArray msg = deviceRouteMessage(42, plan.destinations.first(), 9);
    const auto *h = reinterpret_cast<const nlmsghdr *>(msg.constData());
    QCOMPARE(int(h->nlmsg_len), int(msg.size()));
    QCOMPARE(h->nlmsg_type, uint16_t(RTM_NEWROUTE));
    // Replaces what is there (the routes it displaces were saved), never fails on it.
    QCOMPARE(h->nlmsg_flags & (NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL), NLM_F_CREATE | NLM_F_REPLACE);
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    QCOMPARE(int(rt->rtm_family), family);
    QCOMPARE(int(rt->rtm_dst_len), prefix);
    QCOMPARE(int(rt->rtm_scope), scope);
    QCOMPARE(int(rt->rtm_type), int(RTN_UNICAST));
    // Payloads are kept as raw bytes because their sizes differ: 4 for the table and the interface
    // index, 4 or 16 for a destination.
    QMap<int, QByteArray> attrs;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *rt));
    for (auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(rt) + NLMSG_ALIGN(sizeof *rt));
         RTA_OK(a, len); a = RTA_NEXT(a, len))
        attrs.insert(a->rta_type, QByteArray(static_cast<const char *>(RTA_DATA(a)), int(RTA_PAYLOAD(a))));
    QCOMPARE(*reinterpret_cast<const uint32_t *>(attrs.value(RTA_TABLE).constData()), table);
    QCOMPARE(*reinterpret_cast<const uint32_t *>(attrs.value(RTA_OIF).constData()), 42u);
    // A default route names no destination; a network names exactly its own.
    QCOMPARE(attrs.contains(RTA_DST), prefix > 0);
    if (prefix > 0)
        QCOMPARE(attrs.value(RTA_DST),
                 QByteArray(reinterpret_cast<const char *>(plan.destinations.first().network.data()),
                            family == AF_INET6 ? 16 : 4));
}

void TestTunnelSetup::rulesSurviveTheStateFile()
{
    // Both families together give four rules, so the marked and the suppressing kind each make the
    // round trip for IPv4 and IPv6.
    const RoutingPlan plan = planRouting(config(QStringLiteral("0.0.0.0/0, ::/0")), QStringLiteral("mvpn0"));
    for (const PolicyRule &r : plan.rules)
        QCOMPARE(PolicyRule::fromJson(r.toJson()), std::optional<PolicyRule>(r));
    // An object with family 5 and no other field gives no rule, rather than one filled up with
    // defaults.
    QCOMPARE(PolicyRule::fromJson(QJsonObject{{QStringLiteral("family"), 5}}), std::nullopt);
}

QTEST_GUILESS_MAIN(TestTunnelSetup)
#include "tst_tunnel_setup.moc"
