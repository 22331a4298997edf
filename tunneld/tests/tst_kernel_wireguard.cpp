// What the helper would send to the kernel's WireGuard (through `wg`) where the
// module exists: the same settings as the UAPI text wireguard-go gets, and the
// kernel's state read back as the UAPI reply the rest of the helper reads.
#include "health.h"
#include "kernel_wireguard.h"
#include "tunnel_config.h"

#include <QTest>

using namespace tunneld;

namespace {

QString key(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

} // namespace

// These tests compare text with text and run no wg, so they need neither root nor the kernel
// module. The first one covers the way to the kernel, from a UAPI set request to a wg command and
// its config, and the other the way back, from a wg dump to a UAPI reply.
class TestKernelWireGuard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void setRequests_data();
    void setRequests();
    void dumpReadsAsUapi();
};

void TestKernelWireGuard::setRequests_data()
{
    QTest::addColumn<QByteArray>("uapi");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("text");

    // The endpoint in this text is not what the requests carry: each row passes its own address,
    // in brackets, to uapiSetRequest.
    const TunnelConfig cfg = parseTunnelConfig(
        QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32\nListenPort = 51000\n"
                       "[Peer]\nPublicKey = %2\nPresharedKey = %3\nEndpoint = 2001:db8::7:51820\n"
                       "AllowedIPs = 0.0.0.0/0, ::/0\n")
            .arg(key('a'), key('b'), key('c')));
    QTest::newRow("the whole configuration replaces everything")
        << uapiSetRequest(cfg, {QStringLiteral("[2001:db8::7]:51820")}, 51820u) << QByteArray("setconf")
        << QByteArray("[Interface]\nPrivateKey = " + key('a').toLatin1() + "\nListenPort = 51000\nFwMark = 51820\n"
                      "\n[Peer]\nPublicKey = " + key('b').toLatin1() + "\nPresharedKey = " + key('c').toLatin1()
                      + "\nEndpoint = [2001:db8::7]:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n");
    // The missing mark is written out as "FwMark = off" rather than left out of the text.
    QTest::newRow("split tunnel: no fwmark")
        << uapiSetRequest(cfg, {QStringLiteral("[2001:db8::7]:51820")}, std::nullopt) << QByteArray("setconf")
        << QByteArray("[Interface]\nPrivateKey = " + key('a').toLatin1() + "\nListenPort = 51000\nFwMark = off\n"
                      "\n[Peer]\nPublicKey = " + key('b').toLatin1() + "\nPresharedKey = " + key('c').toLatin1()
                      + "\nEndpoint = [2001:db8::7]:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n");
    // UAPI writes keys in hex and wg in base64, so 32 bytes of 'b' must come out as key('b'). It
    // is addconf here because setconf would discard every setting the short text does not name.
    QTest::newRow("a keepalive change leaves the rest alone")
        << QByteArray("set=1\npublic_key=" + QByteArray(32, 'b').toHex() + "\npersistent_keepalive_interval=25\n\n")
        << QByteArray("addconf")
        << QByteArray("[Interface]\n\n[Peer]\nPublicKey = " + key('b').toLatin1() + "\nPersistentKeepalive = 25\n");
    // One unknown key voids the whole request: command and text are both empty, so no
    // half-understood change goes out.
    QTest::newRow("an unknown key sends nothing") << QByteArray("set=1\nbogus=1\n\n") << QByteArray() << QByteArray();
}

void TestKernelWireGuard::setRequests()
{
    QFETCH(QByteArray, uapi);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, text);
    const WgConfCommand conf = wgConfFromUapiSet(uapi);
    QCOMPARE(conf.command, command);
    QCOMPARE(conf.text, text);
}

void TestKernelWireGuard::dumpReadsAsUapi()
{
    // The dump is separated by tabs. The first line is the interface with four fields, and its
    // mark is in hex: 0xca6c is 51820. The second is a peer with eight, ending in handshake time,
    // received bytes, sent bytes and keepalive.
    const QByteArray dump = key('a').toLatin1() + "\t" + key('d').toLatin1() + "\t51000\t0xca6c\n"
                            + key('b').toLatin1() + "\t(none)\t192.0.2.7:51820\t0.0.0.0/0,::/0\t1765790000\t9200\t4100\t25\n";
    const QByteArray reply = uapiReplyFromWgDump(dump);
    // parseTunnelCounters gives no counters for a reply that lacks the errno line, so the
    // conversion has to end with it.
    QVERIFY(reply.endsWith("errno=0\n\n"));
    QVERIFY(reply.contains("public_key=" + QByteArray(32, 'b').toHex() + '\n'));
    QVERIFY(uapiHasHandshake(reply));
    const auto counters = parseTunnelCounters(reply);
    QVERIFY(counters);
    QCOMPARE(counters->rxBytes, 9200);
    QCOMPARE(counters->txBytes, 4100);
    QCOMPARE(counters->lastHandshakeSec, 1765790000);

    // A peer that has never connected: wg prints "(none)" and "off" for unset values, and a
    // handshake time of 0 must not count as a handshake.
    const QByteArray fresh = key('a').toLatin1() + "\t" + key('d').toLatin1() + "\t51000\toff\n"
                             + key('b').toLatin1() + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n";
    QVERIFY(!uapiHasHandshake(uapiReplyFromWgDump(fresh)));
    // Input that is no dump becomes a failed UAPI reply, so callers handle it like any other
    // refused request.
    QCOMPARE(uapiReplyFromWgDump("garbage"), QByteArray("errno=-5\n\n"));
}

QTEST_GUILESS_MAIN(TestKernelWireGuard)
#include "tst_kernel_wireguard.moc"
