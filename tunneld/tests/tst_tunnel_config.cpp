// Validation of the configuration text the helper accepts, and the UAPI text it
// derives from it.
#include "tunnel_config.h"

#include <QTest>

using namespace tunneld;

namespace {

// The 32 raw bytes become 44 base64 characters ending in one "=", the form a WireGuard key takes
// in a configuration file. Different fill characters give different keys, so a case can tell the
// private, public and preshared key apart.
QString key(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// A configuration like the app generates, with `replace` substitutions applied
// line by line so each case states only what it changes.
QString config(const QList<std::pair<QString, QString>> &replace = {})
{
    QString text = QStringLiteral("[Interface]\n"
                                  "PrivateKey = %1\n"
                                  "Address = 10.66.0.2/32, fd66::2/128\n"
                                  "DNS = 1.1.1.1\n"
                                  "\n"
                                  "[Peer]\n"
                                  "PublicKey = %2\n"
                                  "Endpoint = 203.0.113.7:51820\n"
                                  "AllowedIPs = 0.0.0.0/0,::/0\n"
                                  "PersistentKeepalive = 25\n")
                       .arg(key('a'), key('b'));
    // Pairs are applied in order to the whole text, and each replaces every occurrence, so a later
    // pair also sees what an earlier one inserted. A `from` that does not occur changes nothing,
    // so it has to match the template exactly, spaces included.
    for (const auto &[from, to] : replace)
        text.replace(from, to);
    return text;
}

} // namespace

// Qt Test runs each private slot as a test. A slot with the same name plus _data is not a test
// itself: it fills the table, and the matching test then runs once per row.
class TestTunnelConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void accepts_data();
    void accepts();
    void refuses_data();
    void refuses();
    void endpointsReachWireGuardIntact_data();
    void endpointsReachWireGuardIntact();
    void errorsNeverShowKeys();
    void parsesGeneratedConfig();
    void uapiRequestUsesHexKeysAndNetworks();
    void uapiReplies();
};

void TestTunnelConfig::accepts_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("generated") << config();
    // Section names and keys match without regard to case.
    QTest::newRow("lower-case keys and sections")
        << config({{"[Interface]", "[interface]"}, {"PrivateKey", "privatekey"}, {"AllowedIPs", "allowedips"}});
    // A "#" starts a comment both on its own line and after a value, and leading blanks are
    // skipped.
    QTest::newRow("comments and indentation")
        << config({{"DNS = 1.1.1.1", "  # resolver\n  DNS = 1.1.1.1 # Cloudflare"}});
    // A carriage return is accepted at the end of a line only; "carriage return inside a value" in
    // refuses_data() covers the other side.
    QTest::newRow("crlf line ends") << config({{"\n", "\r\n"}});
    QTest::newRow("ipv6 endpoint") << config({{"203.0.113.7:51820", "[2001:db8::7]:51820"}});
    // Without brackets the last colon separates the port, so this reads as host 2001:db8::7 and
    // port 51820.
    QTest::newRow("ipv6 endpoint without brackets") << config({{"203.0.113.7:51820", "2001:db8::7:51820"}});
    QTest::newRow("tab between key and value") << config({{"DNS = 1.1.1.1", "DNS\t=\t1.1.1.1"}});
    QTest::newRow("host name endpoint") << config({{"203.0.113.7:51820", "vpn.example.com:51820"}});
    QTest::newRow("address without prefix") << config({{"10.66.0.2/32, fd66::2/128", "10.66.0.2"}});
    // AllowedIPs may appear more than once in a peer, unlike PrivateKey, whose second use is
    // refused.
    QTest::newRow("split tunnel, repeated AllowedIPs")
        << config({{"AllowedIPs = 0.0.0.0/0,::/0", "AllowedIPs = 10.66.0.0/24\nAllowedIPs = 10.77.0.0/16"}});
    // DNS mixes a server address with a search domain, ListenPort takes 0, and PersistentKeepalive
    // takes the word "off" as well as a number.
    QTest::newRow("all optional keys")
        << config({{"DNS = 1.1.1.1", "DNS = 1.1.1.1, corp.example\nMTU = 1380\nListenPort = 0"},
                   {"PersistentKeepalive = 25", "PersistentKeepalive = off\nPresharedKey = " + key('c')}});
    // The second peer shows that AllowedIPs is optional and that port 1, the lowest one allowed,
    // passes. It needs a key of its own, because a repeated PublicKey is refused.
    QTest::newRow("two peers")
        << config() + QStringLiteral("[Peer]\nPublicKey = %1\nEndpoint = 198.51.100.1:1\n").arg(key('d'));
}

// Passing means only that the parser did not throw; parsesGeneratedConfig() checks the values it
// returns.
void TestTunnelConfig::accepts()
{
    QFETCH(QString, text);
    try {
        (void)parseTunnelConfig(text);
    } catch (const TunnelConfigError &e) {
        QFAIL(qPrintable(e.message()));
    }
}

// Each row pairs a broken text with a fragment of the message. Most fragments carry the line
// number, so a row also checks that the error points at the right line.
void TestTunnelConfig::refuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // part of the message

    QTest::newRow("PostUp hook") << config({{"DNS = 1.1.1.1", "DNS = 1.1.1.1\nPostUp = rm -rf /"}})
                                 << "line 5: PostUp is not accepted";
    // The message spells the key PreUp although the text has "preup", so the parser reports its
    // own spelling, not the input's.
    QTest::newRow("preup hook lower case") << config({{"[Peer]", "[Peer]\npreup = id"}}) << "line 7: PreUp is not accepted";
    QTest::newRow("PreDown hook") << config({{"DNS = 1.1.1.1", "PreDown = x"}}) << "line 4: PreDown is not accepted";
    QTest::newRow("PostDown hook") << config({{"DNS = 1.1.1.1", "PostDown = x"}}) << "line 4: PostDown";
    QTest::newRow("SaveConfig") << config({{"DNS = 1.1.1.1", "SaveConfig = true"}}) << "line 4: SaveConfig";
    QTest::newRow("Table") << config({{"DNS = 1.1.1.1", "Table = off"}}) << "line 4: Table";
    QTest::newRow("FwMark") << config({{"DNS = 1.1.1.1", "FwMark = 1"}}) << "line 4: FwMark";
    QTest::newRow("unknown key") << config({{"DNS = 1.1.1.1", "Foo = bar"}}) << "line 4: unknown key Foo in [Interface]";
    // Endpoint is a valid key, but only under [Peer]; keys are checked against the section they
    // stand in.
    QTest::newRow("peer key in interface") << config({{"DNS = 1.1.1.1", "Endpoint = 1.2.3.4:5"}})
                                           << "line 4: unknown key Endpoint in [Interface]";
    QTest::newRow("unknown section") << config({{"[Peer]", "[Peers]"}}) << "line 6: unknown section";
    QTest::newRow("key before section") << "DNS = 1.1.1.1\n" + config() << "line 1: DNS appears before";
    QTest::newRow("line without equals") << config({{"DNS = 1.1.1.1", "DNS"}}) << "line 4: expected";
    QTest::newRow("empty value") << config({{"DNS = 1.1.1.1", "DNS ="}}) << "line 4: DNS has no value";
    // 31 bytes also encode to 44 characters, ending in "==", so the text length looks right and
    // only the decoded length gives the key away.
    QTest::newRow("private key too short")
        << config({{key('a'), QString::fromLatin1(QByteArray(31, 'a').toBase64())}}) << "line 2: PrivateKey is not a valid key";
    QTest::newRow("private key not base64") << config({{key('a'), QString(44, u'*')}}) << "line 2: PrivateKey is not a valid key";
    // The 43 characters left still hold all 32 bytes, and a lenient base64 decoder would take
    // them. The padding is required.
    QTest::newRow("public key without padding") << config({{key('b'), key('b').chopped(1)}})
                                                << "line 7: PublicKey is not a valid key";
    QTest::newRow("bad preshared key") << config({{"[Peer]", "[Peer]\nPresharedKey = abc="}})
                                       << "line 7: PresharedKey is not a valid key";
    QTest::newRow("duplicate private key") << config({{"DNS = 1.1.1.1", "PrivateKey = " + key('e')}})
                                           << "line 4: PrivateKey is given twice";
    QTest::newRow("address octet out of range") << config({{"10.66.0.2/32", "10.66.0.300/32"}})
                                                << "line 3: Address has an entry that is not";
    QTest::newRow("address prefix too long") << config({{"10.66.0.2/32", "10.66.0.2/33"}}) << "line 3: Address";
    QTest::newRow("ipv6 prefix too long") << config({{"fd66::2/128", "fd66::2/129"}}) << "line 3: Address";
    QTest::newRow("address list trailing comma") << config({{"fd66::2/128", "fd66::2/128,"}})
                                                 << "line 3: Address has an empty entry";
    // The traditional inet_aton() reading expands 10.66.2 to 10.66.0.2. Here four octets are
    // required.
    QTest::newRow("short ipv4 form") << config({{"10.66.0.2/32", "10.66.2/32"}}) << "line 3: Address";
    QTest::newRow("allowed ip garbage") << config({{"0.0.0.0/0,::/0", "0.0.0.0/0,everything"}})
                                        << "line 9: AllowedIPs has an entry that is not";
    QTest::newRow("allowed ip bad prefix") << config({{"0.0.0.0/0,::/0", "10.0.0.0/x"}}) << "line 9: AllowedIPs";
    QTest::newRow("endpoint without port") << config({{"203.0.113.7:51820", "203.0.113.7"}}) << "line 8: Endpoint";
    // This row and the next mark both ends of the port range: 0 and 65536 are refused, 1 and 65535
    // are the limits.
    QTest::newRow("endpoint port zero") << config({{"203.0.113.7:51820", "203.0.113.7:0"}}) << "line 8: Endpoint";
    QTest::newRow("endpoint port too big") << config({{"203.0.113.7:51820", "203.0.113.7:65536"}}) << "line 8: Endpoint";
    // Split at the last colon this gives host "2001:db8:" and port 7, and that host is not an IPv6
    // address.
    QTest::newRow("ipv6 endpoint without port") << config({{"203.0.113.7:51820", "2001:db8::7"}}) << "line 8: Endpoint";
    QTest::newRow("ipv6 endpoint with zone") << config({{"203.0.113.7:51820", "fe80::1%eth0:51820"}}) << "line 8: Endpoint";
    QTest::newRow("ipv6 endpoint half bracketed") << config({{"203.0.113.7:51820", "[2001:db8::7:51820"}})
                                                  << "line 8: Endpoint";
    QTest::newRow("host name with colons") << config({{"203.0.113.7:51820", "vpn:example:51820"}}) << "line 8: Endpoint";
    QTest::newRow("endpoint bad host") << config({{"203.0.113.7:51820", "bad_host!:51820"}}) << "line 8: Endpoint";
    // It has the shape of an IPv4 address, so it must not slip through as a host name made of
    // digits and dots.
    QTest::newRow("endpoint bad ipv4") << config({{"203.0.113.7:51820", "203.0.113.999:51820"}}) << "line 8: Endpoint";
    QTest::newRow("mtu too small") << config({{"DNS = 1.1.1.1", "MTU = 100"}}) << "line 4: MTU";
    // The whole value has to be a number; a reader that stops at the first letter would take 1420.
    QTest::newRow("mtu not a number") << config({{"DNS = 1.1.1.1", "MTU = 1420abc"}}) << "line 4: MTU";
    QTest::newRow("listen port too big") << config({{"DNS = 1.1.1.1", "ListenPort = 70000"}}) << "line 4: ListenPort";
    QTest::newRow("keepalive negative") << config({{"PersistentKeepalive = 25", "PersistentKeepalive = -1"}})
                                        << "line 10: PersistentKeepalive";
    // A DNS entry is a plain address or a search domain. A prefix length makes it neither.
    QTest::newRow("bad dns") << config({{"DNS = 1.1.1.1", "DNS = 1.1.1.1/32"}}) << "line 4: DNS has an entry that is neither";
    // Every peer line has to go, not just the header: PublicKey and the rest would otherwise fall
    // under [Interface] and fail as unknown keys first. The emptied lines stay behind as blank
    // lines.
    QTest::newRow("missing peer") << config({{"[Peer]", ""}, {"PublicKey = " + key('b'), ""},
                                             {"Endpoint = 203.0.113.7:51820", ""},
                                             {"AllowedIPs = 0.0.0.0/0,::/0", ""},
                                             {"PersistentKeepalive = 25", ""}})
                                  << "no [Peer] section";
    QTest::newRow("missing private key") << config({{"PrivateKey = " + key('a'), ""}}) << "line 1: [Interface] has no PrivateKey";
    QTest::newRow("missing address") << config({{"Address = 10.66.0.2/32, fd66::2/128", ""}})
                                     << "line 1: [Interface] has no Address";
    QTest::newRow("missing interface") << QStringLiteral("[Peer]\nPublicKey = %1\nEndpoint = 1.2.3.4:5\n").arg(key('b'))
                                       << "no [Interface] section";
    QTest::newRow("second interface") << config() + "[Interface]\n" << "line 11: a second [Interface] section";
    QTest::newRow("peer without public key") << config({{"PublicKey = " + key('b'), ""}}) << "line 6: [Peer] has no PublicKey";
    QTest::newRow("peer without endpoint") << config({{"Endpoint = 203.0.113.7:51820", ""}})
                                           << "line 6: [Peer] has no Endpoint";
    // Peers are compared by PublicKey alone: this one has another endpoint and is still a repeat.
    // The error gives the section's header line, 11, not the key's line, 12.
    QTest::newRow("repeated peer")
        << config() + QStringLiteral("[Peer]\nPublicKey = %1\nEndpoint = 198.51.100.1:1\n").arg(key('b'))
        << "line 11: [Peer] repeats the PublicKey";
    // Both sections are missing here, and the [Interface] error is the one reported.
    QTest::newRow("empty text") << QString() << "no [Interface] section";

    // Control characters would reach wireguard-go's line protocol or cut a
    // value short; none is accepted in any value.
    QTest::newRow("NUL inside the endpoint") << config({{"203.0.113.7:51820", QStringLiteral("10.251.0.1") + QChar(0) + "\rjunk:51820"}})
                                             << "line 8: control characters";
    QTest::newRow("carriage return inside a value") << config({{"1.1.1.1", "1.1.1.1\r8.8.8.8"}}) << "line 4: control characters";
    QTest::newRow("escape in an address") << config({{"10.66.0.2/32", "10.66.0.2/32\x1b[2J"}}) << "line 3: control characters";
    // DEL takes the place of one character, so the key keeps its length of 44. The control
    // character is reported rather than an invalid key.
    QTest::newRow("DEL in a key") << config({{key('b'), key('b').left(20) + "\x7f" + key('b').mid(21)}})
                                  << "line 7: control characters";

    // Bounds: generous for real use, small enough to keep a start short.
    QString manyRoutes;
    for (int i = 0; i < kMaxAllowedIps + 1; ++i)
        manyRoutes += QStringLiteral("10.%1.%2.0/24,").arg(i / 256).arg(i % 256);
    // A trailing comma would be an empty entry, which is an error of its own and could hide the
    // one under test.
    manyRoutes.chop(1);
    QTest::newRow("too many AllowedIPs") << config({{"0.0.0.0/0,::/0", manyRoutes}}) << "line 9: more than 4096 AllowedIPs";
    QString manyPeers;
    // config() already holds one peer, so kMaxPeers more make one too many. Padding the number
    // with dots to 32 bytes gives each peer a valid and different key; i = 7 becomes "7" and 31
    // dots. Repeated keys would trigger the duplicate error instead.
    for (int i = 0; i < kMaxPeers; ++i)
        manyPeers += QStringLiteral("[Peer]\nPublicKey = %1\nEndpoint = 198.51.100.1:1\n")
                         .arg(QString::fromLatin1(QByteArray::number(i).leftJustified(32, '.').toBase64()));
    QTest::newRow("too many peers") << config() + manyPeers << "more than 256 peers";
}

void TestTunnelConfig::refuses()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    try {
        (void)parseTunnelConfig(text);
        // Reached only when the parser did not throw. QFAIL records the failure and leaves the
        // function; it does not raise a TunnelConfigError, so the handler below cannot mistake it
        // for a refusal.
        QFAIL("accepted a configuration that must be refused");
    } catch (const TunnelConfigError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
}

void TestTunnelConfig::endpointsReachWireGuardIntact_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("sent"); // what goes into the UAPI request
    QTest::newRow("ipv4") << "203.0.113.7:51820" << "203.0.113.7:51820";
    QTest::newRow("bracketed ipv6") << "[2001:db8::7]:51820" << "[2001:db8::7]:51820";
    QTest::newRow("unbracketed ipv6, split at the last colon") << "2001:db8::7:51820" << "[2001:db8::7]:51820";
    // Three colons in a row are not a typo: the last one separates the port, leaving host
    // 2001:db8:: and port 443.
    QTest::newRow("unbracketed ipv6 ending in ::") << "2001:db8:::443" << "[2001:db8::]:443";
    // The dotted tail of a mapped address is kept as written, not rewritten as hex groups.
    QTest::newRow("mapped ipv4") << "::ffff:192.0.2.1:51820" << "[::ffff:192.0.2.1]:51820";
}

void TestTunnelConfig::endpointsReachWireGuardIntact()
{
    QFETCH(QString, written);
    QFETCH(QString, sent);
    // Goes through the full parser, so the endpoint is checked as a peer would carry it, not as an
    // isolated string.
    const TunnelConfig c = parseTunnelConfig(config({{"203.0.113.7:51820", written}}));
    QCOMPARE(c.peers.at(0).endpoint.toString(), sent);
}

void TestTunnelConfig::errorsNeverShowKeys()
{
    // A key pasted on a line of its own, or as an unknown key's value, must not
    // come back in the message (which the helper logs and sends to clients).
    const QString secret = key('z');
    // The key lands where the parser might quote its input. On a line of its own its "=" padding
    // makes it look like a key name without a value, and the third text turns it into a name with
    // value 1. The others put it in the place of a private key, endpoint, address, DNS server or
    // allowed network.
    const QStringList texts = {config({{"DNS = 1.1.1.1", secret}}),
                               config({{"DNS = 1.1.1.1", "Secretish = " + secret}}),
                               config({{"DNS = 1.1.1.1", secret.chopped(1) + "= 1"}}),
                               config({{key('a'), secret.chopped(2)}}),
                               config({{"203.0.113.7:51820", secret}}),
                               config({{"10.66.0.2/32", secret}}),
                               config({{"1.1.1.1", secret}}),
                               config({{"0.0.0.0/0,::/0", secret}})};
    for (const QString &text : texts) {
        try {
            (void)parseTunnelConfig(text);
            QFAIL("accepted");
        } catch (const TunnelConfigError &e) {
            // Searching for the first 20 characters also catches a message that shows the key cut
            // short.
            QVERIFY2(!e.message().contains(secret.left(20)), qPrintable(e.message()));
        }
    }
}

void TestTunnelConfig::parsesGeneratedConfig()
{
    const TunnelConfig c = parseTunnelConfig(config({{"DNS = 1.1.1.1", "DNS = 1.1.1.1, corp.example\nMTU = 1380"}}));
    // The parser stores the decoded 32 bytes, not the base64 text.
    QCOMPARE(c.privateKey, QByteArray(32, 'a'));
    QCOMPARE(c.addresses.size(), 2);
    QCOMPARE(c.addresses.at(0).toString(), QStringLiteral("10.66.0.2/32"));
    QCOMPARE(c.addresses.at(1).toString(), QStringLiteral("fd66::2/128"));
    // One DNS line feeds two lists: addresses go to dnsServers, names to dnsSearch.
    QCOMPARE(c.dnsServers, QList<QString>{QStringLiteral("1.1.1.1")});
    QCOMPARE(c.dnsSearch, QList<QString>{QStringLiteral("corp.example")});
    QCOMPARE(c.mtu, std::optional<int>(1380));
    QCOMPARE(c.peers.size(), 1);
    QCOMPARE(c.peers.at(0).publicKey, QByteArray(32, 'b'));
    QCOMPARE(c.peers.at(0).endpoint.toString(), QStringLiteral("203.0.113.7:51820"));
    QCOMPARE(c.peers.at(0).persistentKeepalive, uint16_t(25));
    QVERIFY(c.fullTunnelV4());
    QVERIFY(c.fullTunnelV6());

    // A /24 route is not a default route, and with ::/0 gone neither family counts as a full
    // tunnel.
    const TunnelConfig split = parseTunnelConfig(config({{"0.0.0.0/0,::/0", "10.66.0.0/24"}}));
    QVERIFY(!split.fullTunnelV4());
    QVERIFY(!split.fullTunnelV6());
}

void TestTunnelConfig::uapiRequestUsesHexKeysAndNetworks()
{
    const TunnelConfig c = parseTunnelConfig(config({{"0.0.0.0/0,::/0", "10.66.0.9/24, fd66::9/64"},
                                                     {"PersistentKeepalive = 25", "PresharedKey = " + key('c')}}));
    const QByteArray req = uapiSetRequest(c, {QStringLiteral("203.0.113.7:51820")}, 51820u);
    // The comparison is exact because order carries meaning in this protocol: device settings come
    // first, public_key opens a peer that the following lines describe, and the blank line ends
    // the request. Keys are in hex here, not base64.
    const QByteArray expected = "set=1\n"
                                "private_key=" + QByteArray(32, 'a').toHex() + "\n"
                                "fwmark=51820\n"
                                "replace_peers=true\n"
                                "public_key=" + QByteArray(32, 'b').toHex() + "\n"
                                "preshared_key=" + QByteArray(32, 'c').toHex() + "\n"
                                "endpoint=203.0.113.7:51820\n"
                                "replace_allowed_ips=true\n"
                                "allowed_ip=10.66.0.0/24\n"
                                "allowed_ip=fd66::/64\n"
                                "\n";
    QCOMPARE(req, expected);
}

void TestTunnelConfig::uapiReplies()
{
    // WireGuard reports a handshake time of 0 for a peer that has never completed one, so the
    // field being present is not enough.
    QVERIFY(!uapiHasHandshake("public_key=ab\nlast_handshake_time_sec=0\nerrno=0\n\n"));
    QVERIFY(uapiHasHandshake("public_key=ab\nlast_handshake_time_sec=1700000000\nerrno=0\n\n"));
    QCOMPARE(uapiErrno("errno=0\n\n"), std::optional<int>(0));
    QCOMPARE(uapiErrno("errno=-22\n\n"), std::optional<int>(-22));
    // A reply without an errno line gives no value rather than 0, so silence cannot pass for
    // success.
    QCOMPARE(uapiErrno(""), std::nullopt);
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTunnelConfig)
#include "tst_tunnel_config.moc"
