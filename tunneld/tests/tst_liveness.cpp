// The verdicts on the user's own traffic, reading by reading: when the helper asks for a
// handshake, and when a tunnel whose user packets go unanswered stops counting as answering.
#include "liveness.h"

#include <QTest>

using namespace tunneld;

namespace {

// One reading of the tunnel interface and what the judge should do after it.
struct Step {
    qint64 atMs;
    qint64 entered;
    qint64 delivered;
    qint64 handshake; // the device's latest handshake at that moment (0: none)
    bool ask;
    bool answering;
};

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestLiveness : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void verdicts_data()
    {
        QTest::addColumn<QList<Step>>("steps");

        // A ping a second into a tunnel whose uplink is gone, or whose path drops either
        // direction (the server's keepalives never reach the interface, so they change
        // nothing here): the first lost ping follows the reading at 0 and is seen at 1 s; the
        // handshake is asked for at 3 s and once more at 5 s, and at 8 s none has completed; from
        // then on it is asked for at each reading that sees the user send.
        QTest::newRow("user packets unanswered, no handshake")
            << QList<Step>{{0, 10, 10, 7, false, true},    {1000, 11, 10, 7, false, true},
                           {2000, 12, 10, 7, false, true}, {3000, 13, 10, 7, true, true},
                           {4000, 14, 10, 0, false, true}, {5000, 15, 10, 0, true, true},
                           {6000, 16, 10, 0, false, true}, {7000, 17, 10, 0, false, true},
                           {8000, 18, 10, 0, true, false}, {9000, 19, 10, 0, true, false}};
        // A timer that fires a little early still gives the verdict at the same reading.
        QTest::newRow("readings a little early")
            << QList<Step>{{0, 10, 10, 7, false, true},    {990, 11, 10, 7, false, true},
                           {1980, 12, 10, 7, false, true}, {2970, 13, 10, 7, true, true},
                           {3960, 14, 10, 7, false, true}, {4950, 15, 10, 7, true, true},
                           {5940, 16, 10, 7, false, true}, {6930, 17, 10, 7, false, true},
                           {7920, 18, 10, 7, true, false}};
        QTest::newRow("pings answered") << QList<Step>{{0, 10, 10, 7, false, true},
                                                       {1000, 11, 11, 7, false, true},
                                                       {2000, 12, 12, 7, false, true},
                                                       {3000, 13, 13, 7, false, true},
                                                       {9000, 19, 19, 7, false, true}};
        // A send-only stream: nothing ever comes back, so the judge asks every few seconds,
        // and each handshake shows the server is there.
        QTest::newRow("send-only stream to a live server")
            << QList<Step>{{0, 10, 10, 7, false, true},     {1000, 20, 10, 7, false, true},
                           {3000, 40, 10, 7, true, true},   {4000, 50, 10, 8, false, true},
                           {5000, 60, 10, 8, false, true},  {7000, 80, 10, 8, true, true},
                           {8000, 90, 10, 9, false, true},  {12000, 130, 10, 9, false, true},
                           {14000, 150, 10, 9, true, true}, {15000, 160, 10, 10, false, true}};
        QTest::newRow("idle tunnel") << QList<Step>{{0, 10, 10, 7, false, true},
                                                    {1000, 10, 10, 7, false, true},
                                                    {60000, 10, 10, 7, false, true}};
        QTest::newRow("receive-only stream") << QList<Step>{{0, 10, 10, 7, false, true},
                                                            {1000, 10, 500, 7, false, true},
                                                            {5000, 10, 2500, 7, false, true},
                                                            {30000, 10, 9000, 7, false, true}};
        QTest::newRow("download: acknowledgements out, data in")
            << QList<Step>{{0, 10, 10, 7, false, true},
                           {1000, 60, 900, 7, false, true},
                           {5000, 260, 4900, 7, false, true},
                           {30000, 1500, 29000, 7, false, true}};
        // One initiation lost on a lossy link: the second one asked for gets through.
        QTest::newRow("first initiation lost")
            << QList<Step>{{0, 10, 10, 7, false, true},     {1000, 11, 10, 7, false, true},
                           {3000, 13, 10, 7, true, true},   {5000, 15, 10, 0, true, true},
                           {6000, 16, 10, 11, false, true}, {7000, 17, 17, 11, false, true},
                           {12000, 22, 22, 11, false, true}};
        // Once quiet, the judge asks at each reading that sees the user send (WireGuard's own
        // retries come every 5 s and stop after 90 s); the first handshake completed after
        // that makes it answering again.
        QTest::newRow("quiet, then the path comes back")
            << QList<Step>{{0, 10, 10, 7, false, true},      {1000, 11, 10, 7, false, true},
                           {3000, 13, 10, 7, true, true},    {5000, 15, 10, 7, true, true},
                           {8000, 18, 10, 7, true, false},   {9000, 19, 10, 7, true, false},
                           {10000, 19, 10, 7, false, false}, {16000, 20, 10, 7, true, false},
                           {17000, 21, 10, 12, false, true}, {18000, 22, 22, 12, false, true}};
        QTest::newRow("quiet and nothing more sent: nothing asked")
            << QList<Step>{{0, 10, 10, 7, false, true},     {1000, 11, 10, 7, false, true},
                           {3000, 11, 10, 7, true, true},   {5000, 11, 10, 0, true, true},
                           {8000, 11, 10, 0, false, false}, {20000, 11, 10, 0, false, false},
                           {60000, 11, 10, 0, false, false}};
        // A handshake the device had before the question proves nothing about now.
        QTest::newRow("only a handshake after the question counts")
            << QList<Step>{{0, 10, 10, 7, false, true},
                           {1000, 11, 10, 7, false, true},
                           {3000, 13, 10, 7, true, true},
                           {5000, 15, 10, 7, true, true},
                           {8000, 18, 10, 7, true, false}};
        // Counters going backwards (a new interface) start the count over.
        QTest::newRow("counters reset")
            << QList<Step>{{0, 10, 10, 7, false, true},  {1000, 11, 10, 7, false, true},
                           {2000, 0, 0, 7, false, true}, {3000, 0, 0, 7, false, true},
                           {4000, 1, 0, 7, false, true}, {5000, 2, 0, 7, false, true},
                           {6000, 3, 0, 7, true, true}};
    }

    void verdicts()
    {
        QFETCH(QList<Step>, steps);
        LivenessJudge judge;
        for (const Step &step : steps) {
            LivenessJudge::Reading reading{step.atMs, {step.entered, step.delivered}, std::nullopt};
            // The watcher reads the handshake only when the judge wants it; a judge that needs
            // it and does not say so would never see one complete.
            if (judge.wantsHandshake())
                reading.handshakeNs = step.handshake;
            const bool asked = judge.observe(reading) == LivenessJudge::Action::AskHandshake;
            QVERIFY2(asked == step.ask,
                     qPrintable(QStringLiteral("asked at %1 ms").arg(step.atMs)));
            QVERIFY2(judge.answering() == step.answering,
                     qPrintable(QStringLiteral("verdict at %1 ms").arg(step.atMs)));
        }
    }

    // The bound written in PROTOCOL.md, with the default settings: from the first unanswered
    // user packet to the verdict, whatever moment within a reading interval it is sent at, and
    // when the server's last answer shares that interval with it (the counters cannot tell the
    // order, so the count starts one reading later).
    void bound_data()
    {
        QTest::addColumn<qint64>("sentAtMs");
        QTest::addColumn<bool>("lastAnswerAlongside");
        QTest::newRow("right after a reading") << qint64(1) << false;
        QTest::newRow("mid-interval") << qint64(500) << false;
        QTest::newRow("right before a reading") << qint64(999) << false;
        QTest::newRow("after the last answer, same interval") << qint64(1) << true;
    }

    void bound()
    {
        QFETCH(qint64, sentAtMs);
        QFETCH(bool, lastAnswerAlongside);
        const LivenessSettings defaults;
        const qint64 boundMs =
            (2 * defaults.interval + defaults.answerWindow + defaults.handshakeAnswer).count();
        QCOMPARE(boundMs, qint64(9000));
        LivenessJudge judge;
        qint64 entered = 10;
        qint64 delivered = 10;
        qint64 quietAtMs = -1;
        for (qint64 at = 0; at <= 20000 && quietAtMs < 0; at += defaults.interval.count()) {
            if (at >= sentAtMs)
                ++entered; // a packet every interval from then on, never answered
            if (lastAnswerAlongside && at == defaults.interval.count())
                ++delivered; // the answer to a packet sent just before the first unanswered one
            LivenessJudge::Reading reading{at, {entered, delivered}, std::nullopt};
            if (judge.wantsHandshake())
                reading.handshakeNs = 7;
            (void)judge.observe(reading);
            if (!judge.answering())
                quietAtMs = at;
        }
        QVERIFY(quietAtMs > 0);
        QVERIFY2(
            quietAtMs - sentAtMs <= boundMs,
            qPrintable(
                QStringLiteral("quiet %1 ms after the first packet").arg(quietAtMs - sentAtMs)));
    }
};

QTEST_GUILESS_MAIN(TestLiveness)
#include "tst_liveness.moc"
