// The health verdicts of a connected tunnel, reading by reading, and the UAPI counters they
// are made from.
#include "health.h"

#include <QTest>

using namespace tunneld;

namespace {

// One reading of the counters and the verdict expected after it.
struct Step {
    qint64 atMs;            // since the first reading
    qint64 rx;
    qint64 tx;
    qint64 handshakeAgeSec; // -1: no handshake yet
    bool answering;
};

constexpr qint64 startWallSec = 1'800'000'000;

} // namespace

Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(std::optional<TunnelCounters>)

class TestHealth : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void verdicts_data()
    {
        QTest::addColumn<int>("keepalive");
        QTest::addColumn<QList<Step>>("steps");

        QTest::newRow("traffic answered")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true}, {5000, 1500, 1600, 15, true}, {10000, 2100, 2200, 20, true}};
        // Unanswered since the reading at 5 s: quiet once 20 s have passed from there.
        QTest::newRow("sent, then silence")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},
                                 {5000, 1000, 1400, 15, true},
                                 {15000, 1000, 1548, 25, true},
                                 {24999, 1000, 1696, 34, true},
                                 {25000, 1000, 1696, 35, false},
                                 {30000, 1000, 1844, 40, false}};
        // The server's last answer and the first unanswered data share the reading at 5 s: the
        // count starts at the next reading that sees traffic go out and nothing come back.
        QTest::newRow("unanswered traffic in the interval of the last answer")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},
                                 {5000, 1128, 1256, 15, true},
                                 {10000, 1128, 1384, 20, true},
                                 {29999, 1128, 1512, 39, true},
                                 {30000, 1128, 1512, 40, false}};
        QTest::newRow("quiet, then the server answers again")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},
                                 {5000, 1000, 1400, 15, true},
                                 {25000, 1000, 1700, 35, false},
                                 {30000, 1092, 1848, 0, true},
                                 {35000, 1092, 1880, 5, true}};
        // Our persistent keepalives (every 25 s) and the keepalive owed after received data never
        // get an answer; that is no sign of a dead server.
        QTest::newRow("own keepalives unanswered")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},   {5000, 1000, 1032, 15, true},
                                 {10000, 1000, 1032, 20, true}, {30000, 1000, 1064, 40, true},
                                 {35000, 1000, 1128, 45, true}, {55000, 1000, 1160, 65, true}};
        QTest::newRow("passive keepalive without persistent keepalive")
            << 0 << QList<Step>{{0, 1000, 1000, 10, true}, {5000, 1000, 1032, 15, true}, {40000, 1000, 1032, 50, true}};
        // A slow server that answers within the limit is alive.
        QTest::newRow("late answer within the limit")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},
                                 {5000, 1000, 1500, 15, true},
                                 {20000, 1000, 1648, 30, true},
                                 {24000, 1048, 1648, 34, true},
                                 {50000, 1048, 1648, 60, true}};
        // Keys past their lifetime: the tunnel tries to send, WireGuard sends handshake
        // initiations (148 bytes), and one retry period without an answer is enough.
        QTest::newRow("expired session, handshake unanswered")
            << 25 << QList<Step>{{0, 1000, 1000, 200, true}, {5000, 1000, 1148, 205, true}, {10000, 1000, 1296, 210, false}};
        QTest::newRow("expired session renewed at once")
            << 25 << QList<Step>{{0, 1000, 1000, 300, true}, {5000, 1092, 1148, 1, true}, {10000, 1092, 1148, 6, true}};
        // Nothing to send, nothing renewed: an old handshake alone says nothing about the server.
        QTest::newRow("idle with an old handshake")
            << 0 << QList<Step>{{0, 1000, 1000, 400, true}, {5000, 1000, 1000, 405, true}, {60000, 1000, 1000, 460, true}};
        QTest::newRow("no handshake at all while sending")
            << 25 << QList<Step>{{0, 0, 0, -1, true}, {5000, 0, 148, -1, true}, {10000, 0, 296, -1, false}};
        // Everything we send is dropped on the way; the server's own handshake initiations
        // (148 bytes every retry period) still reach us and our responses to them go unanswered.
        QTest::newRow("one-way path: the server's initiations are no answer")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},
                                 {5000, 1000, 1400, 15, true},
                                 {10000, 1148, 1640, 20, true},
                                 {15000, 1296, 1880, 25, true},
                                 {20000, 1444, 2120, 30, true},
                                 {25000, 1592, 2360, 35, false},
                                 {30000, 1740, 2600, 40, false}};
        // The path comes back: the server's initiation is answered and its data completes the
        // handshake on our side.
        QTest::newRow("one-way path healed by the server's handshake")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},
                                 {5000, 1000, 1400, 15, true},
                                 {25000, 1592, 2360, 35, false},
                                 {30000, 1772, 2452, 1, true}};
        // Counters going backwards (the device was reset) start the count over.
        QTest::newRow("counters reset")
            << 25 << QList<Step>{{0, 1000, 1000, 10, true},
                                 {5000, 1000, 1500, 15, true},
                                 {10000, 0, 0, 20, true},
                                 {30000, 0, 0, 40, true},
                                 {35000, 0, 32, 45, true}};
    }

    void verdicts()
    {
        QFETCH(int, keepalive);
        QFETCH(QList<Step>, steps);
        HealthJudge judge(HealthThresholds{}, keepalive);
        for (const Step &step : steps) {
            const qint64 wall = startWallSec + step.atMs / 1000;
            const TunnelCounters counters{step.rx, step.tx, step.handshakeAgeSec < 0 ? 0 : wall - step.handshakeAgeSec};
            const bool answering = judge.observe({step.atMs, wall, counters});
            QVERIFY2(answering == step.answering, qPrintable(QStringLiteral("at %1 ms").arg(step.atMs)));
        }
    }

    void counters_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<std::optional<TunnelCounters>>("expected");
        QTest::newRow("two peers") << QByteArray("private_key=aa\nlisten_port=1\n"
                                                 "public_key=bb\nlast_handshake_time_sec=1700000000\n"
                                                 "last_handshake_time_nsec=5\nrx_bytes=100\ntx_bytes=200\n"
                                                 "public_key=cc\nlast_handshake_time_sec=1700000100\n"
                                                 "rx_bytes=1\ntx_bytes=2\nerrno=0\n\n")
                                   << std::optional<TunnelCounters>(TunnelCounters{101, 202, 1700000100, 1700000100'000'000'000});
        QTest::newRow("no handshake yet") << QByteArray("public_key=bb\nlast_handshake_time_sec=0\nrx_bytes=0\n"
                                                        "tx_bytes=148\nerrno=0\n\n")
                                          << std::optional<TunnelCounters>(TunnelCounters{0, 148, 0});
        // The nanoseconds tell apart two handshakes within one second.
        QTest::newRow("nanoseconds") << QByteArray("public_key=bb\nlast_handshake_time_sec=1700000000\n"
                                                   "last_handshake_time_nsec=250\nrx_bytes=0\ntx_bytes=0\n"
                                                   "public_key=cc\nlast_handshake_time_sec=1700000000\n"
                                                   "last_handshake_time_nsec=90\nerrno=0\n\n")
                                     << std::optional<TunnelCounters>(
                                            TunnelCounters{0, 0, 1700000000, 1700000000'000'000'250});
        QTest::newRow("failed request") << QByteArray("errno=-22\n\n") << std::optional<TunnelCounters>();
        QTest::newRow("cut short") << QByteArray("public_key=bb\nrx_bytes=5\n") << std::optional<TunnelCounters>();
        QTest::newRow("garbage counter ignored") << QByteArray("rx_bytes=-5\ntx_bytes=x\nerrno=0\n\n")
                                                 << std::optional<TunnelCounters>(TunnelCounters{});
    }

    void counters()
    {
        QFETCH(QByteArray, reply);
        QFETCH(std::optional<TunnelCounters>, expected);
        const std::optional<TunnelCounters> got = parseTunnelCounters(reply);
        QCOMPARE(got.has_value(), expected.has_value());
        if (!got)
            return;
        QCOMPARE(got->rxBytes, expected->rxBytes);
        QCOMPARE(got->txBytes, expected->txBytes);
        QCOMPARE(got->lastHandshakeSec, expected->lastHandshakeSec);
        QCOMPARE(got->lastHandshakeNs, expected->lastHandshakeNs);
    }
};

QTEST_GUILESS_MAIN(TestHealth)
#include "tst_health.moc"
