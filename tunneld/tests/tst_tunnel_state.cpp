// The tunnel's one state, decided from what the helper knows: above all, never "blocked" without
// the table, and every block names what lifts it.
#include "tunnel_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace tunneld;

// QTest data columns are typed through Qt's meta-type system, so both types are declared to it for
// addColumn and QFETCH in the decision table.
Q_DECLARE_METATYPE(TunnelFacts)
Q_DECLARE_METATYPE(Protection)

namespace {

// Builds one set of facts, with defaults for a handshake that is not late and no recorded cause. A
// stage of nullopt means the helper has none, which is distinct from an empty string and ends up
// as null in the JSON. The alwaysRequire and helperStopping flags are not parameters, so rows that
// need them change the returned copy first.
TunnelFacts facts(std::optional<QString> stage, bool table, bool running, bool late = false,
                  QString cause = {}, QString causeText = {})
{
    TunnelFacts f;
    f.stage = std::move(stage);
    f.tableInForce = table;
    f.tunnelRunning = running;
    f.handshakeLate = late;
    f.cause = std::move(cause);
    f.causeText = std::move(causeText);
    return f;
}

const QString tunnelFailed = QString::fromLatin1(state_reason::tunnelFailed);
const QString keptFailed = QString::fromLatin1(state_reason::keptTunnelFailed);
// QCOMPARE on lists is sensitive to order, so "connect" has to come before "disconnect" in the
// result as well.
const QStringList connectOrDisconnect{QStringLiteral("connect"), QStringLiteral("disconnect")};

} // namespace

// QTest pairs each slot with its _data slot and runs it once per row, so decisions() sees every
// row of facts on its own. The other two tests take states from the same decideTunnelState and
// check what is written out from them: the JSON object and the one-line marker text.
class TestTunnelState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row streams its values in the order of the columns: facts, protection, reason, lift. An
    // Off or Tunnel row expects an empty reason and an empty lift list.
    void decisions_data()
    {
        QTest::addColumn<TunnelFacts>("facts");
        QTest::addColumn<Protection>("protection");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("lift");

        QTest::newRow("fresh helper")
            << facts(std::nullopt, false, false) << Protection::Off << QString() << QStringList();
        QTest::newRow("connected") << facts(QStringLiteral("connected"), true, true)
                                   << Protection::Tunnel << QString() << QStringList();
        QTest::newRow("server quiet: the tunnel is still up")
            << facts(QStringLiteral("reconnect"), true, true) << Protection::Tunnel << QString()
            << QStringList();
        QTest::newRow("coming up over an earlier run's table")
            << facts(QStringLiteral("prepare"), true, true) << Protection::Tunnel << QString()
            << QStringList();
        // The stage is "connected" and the tunnel runs, yet the result is Off, because protection
        // is only reported when the table is in force.
        QTest::newRow("split tunnel without a table")
            << facts(QStringLiteral("connected"), false, true) << Protection::Off << QString()
            << QStringList();
        // A running tunnel is not enough: with the table in force and the handshake late, the
        // result is Blocked. The next row changes only the table to false and expects Off.
        QTest::newRow("no handshake within the bound")
            << facts(QStringLiteral("connecting"), true, true, true) << Protection::Blocked
            << QString::fromLatin1(state_reason::noHandshake) << connectOrDisconnect;
        QTest::newRow("no handshake, nothing guarded")
            << facts(QStringLiteral("connecting"), false, true, true) << Protection::Off
            << QString() << QStringList();
        QTest::newRow("tunnel failed under its table")
            << facts(QStringLiteral("no_connection"), true, false, false, tunnelFailed,
                     QStringLiteral("wireguard-go was killed"))
            << Protection::Blocked << tunnelFailed << connectOrDisconnect;
        // A start that fails before its firewall step (a name that does not resolve) leaves no
        // table: nothing to lift, whatever failed.
        QTest::newRow("tunnel failed before its table")
            << facts(QStringLiteral("no_connection"), false, false, false, tunnelFailed,
                     QStringLiteral("cannot resolve vpn.example"))
            << Protection::Off << QString() << QStringList();
        // There is no stage at all here, so the block has to follow from the table and the
        // recorded cause. The cause code comes back unchanged as the reason.
        QTest::newRow("kept tunnel not brought back, table left")
            << facts(std::nullopt, true, false, false, keptFailed,
                     QStringLiteral("left in force by an earlier run"))
            << Protection::Blocked << keptFailed << connectOrDisconnect;
        QTest::newRow("kept tunnel unusable after a reboot")
            << facts(std::nullopt, false, false, false, keptFailed,
                     QStringLiteral("tunnel.conf is empty"))
            << Protection::Off << QString() << QStringList();
        // No cause is recorded, so this fixes the fallback: a table left at "disconnected" with no
        // tunnel running is reported as tunnelFailed.
        QTest::newRow("a stop that could not remove the table")
            << facts(QStringLiteral("disconnected"), true, false) << Protection::Blocked
            << tunnelFailed << connectOrDisconnect;
        QTest::newRow("helper exits, table kept")
            << facts(QStringLiteral("exiting"), true, false) << Protection::Blocked
            << QString::fromLatin1(state_reason::helperStopped)
            << QStringList{QStringLiteral("start_service")};
        // Table and tunnel flags equal those of the "could not remove the table" row, and only the
        // stage differs. While a requested stop is under way, the table still standing must not be
        // reported as a block.
        QTest::newRow("stopping on request") << facts(QStringLiteral("disconnecting"), true, false)
                                             << Protection::Tunnel << QString() << QStringList();
        // Without the flag these facts would give tunnelFailed and connect or disconnect. With
        // helperStopping set, the reason becomes helperStopped and the only lift is starting the
        // service.
        TunnelFacts stopping = facts(QStringLiteral("disconnected"), true, false);
        stopping.helperStopping = true;
        QTest::newRow("helper on its way out, table kept")
            << stopping << Protection::Blocked << QString::fromLatin1(state_reason::helperStopped)
            << QStringList{QStringLiteral("start_service")};
        // Again the same facts as the failed stop, but alwaysRequire now explains the table, so
        // the lift offers turning that setting off instead of "disconnect".
        TunnelFacts idle = facts(QStringLiteral("disconnected"), true, false);
        idle.alwaysRequire = true;
        QTest::newRow("always require, no tunnel")
            << idle << Protection::Blocked << QString::fromLatin1(state_reason::alwaysRequire)
            << QStringList{QStringLiteral("connect"), QStringLiteral("disable_always_require")};
        // "Always require" turned off lifts only its own table: a failed tunnel's stays.
        TunnelFacts failedUnder = facts(QStringLiteral("no_connection"), true, false, false,
                                        tunnelFailed, QStringLiteral("wireguard-go was killed"));
        failedUnder.alwaysRequire = true;
        QTest::newRow("tunnel failed with always require on")
            << failedUnder << Protection::Blocked << tunnelFailed << connectOrDisconnect;
        // The setting alone does not block: with the tunnel running, the result is the same as for
        // a plain connected one.
        TunnelFacts upUnder = facts(QStringLiteral("connected"), true, true);
        upUnder.alwaysRequire = true;
        QTest::newRow("always require, tunnel up")
            << upUnder << Protection::Tunnel << QString() << QStringList();
        QTest::newRow("helper exits after lifting it")
            << facts(QStringLiteral("exiting"), false, false) << Protection::Off << QString()
            << QStringList();
    }

    void decisions()
    {
        QFETCH(TunnelFacts, facts);
        QFETCH(Protection, protection);
        QFETCH(QString, reason);
        QFETCH(QStringList, lift);
        const TunnelState state = decideTunnelState(facts);
        // The stage is passed through as given, including nullopt.
        QCOMPARE(state.stage, facts.stage);
        QCOMPARE(protectionCode(state.protection), protectionCode(protection));
        QCOMPARE(state.reason, reason);
        QCOMPARE(state.lift, lift);
        // A block is explained, and with the cause the helper gave; nothing else is.
        QCOMPARE(state.message.isEmpty(), protection != Protection::Blocked);
        // The guard on protection matters because Off rows may carry a cause text too, as "tunnel
        // failed before its table" does, and their message must stay empty. An empty cause text is
        // skipped since every string contains it.
        if (protection == Protection::Blocked && !facts.causeText.isEmpty())
            QVERIFY(state.message.contains(facts.causeText));
    }

    void json()
    {
        TunnelState state = decideTunnelState(facts(QStringLiteral("no_connection"), true, false,
                                                    false, tunnelFailed, QStringLiteral("gone")));
        // The owner is filled in after the decision. The second state below leaves it unset, to
        // cover the form without one.
        state.owner = TunnelStateOwner{1000, QStringLiteral("alice")};
        const QJsonObject out = state.toJson();
        QCOMPARE(out.value(u"stage").toString(), QStringLiteral("no_connection"));
        QCOMPARE(out.value(u"protection").toString(), QStringLiteral("blocked"));
        QCOMPARE(out.value(u"reason").toString(), tunnelFailed);
        QCOMPARE(out.value(u"lift").toArray(),
                 QJsonArray({QStringLiteral("connect"), QStringLiteral("disconnect")}));
        QCOMPARE(out.value(u"owner").toObject().value(u"name").toString(), QStringLiteral("alice"));

        const QJsonObject off = decideTunnelState(facts(std::nullopt, false, false)).toJson();
        // QJsonObject::value returns Undefined for a missing key, and isNull is false for that.
        // These checks therefore need the keys to be present with an explicit null, whereas an
        // unset owner is left out altogether.
        QVERIFY(off.value(u"stage").isNull() && off.value(u"reason").isNull() &&
                off.value(u"message").isNull());
        QCOMPARE(off.value(u"protection").toString(), QStringLiteral("off"));
        QVERIFY(!off.contains(u"owner"));
    }

    void marker_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("helper");
        QTest::newRow("running") << true << QStringLiteral("running");
        QTest::newRow("stopped") << false << QStringLiteral("stopped");
    }

    void marker()
    {
        QFETCH(bool, running);
        QFETCH(QString, helper);
        // The state is the same in both rows, so only the "helper" field may follow the running
        // flag; protection and reason must not change with it.
        const TunnelState state = decideTunnelState(facts(QStringLiteral("exiting"), true, false));
        const QByteArray text = markerText(state, running, 4242);
        // One newline, at the very end, means the JSON has to be written in compact form on a
        // single line.
        QVERIFY(text.endsWith('\n') && text.count('\n') == 1);
        // Text that does not parse gives an empty object, so the comparisons below fail instead of
        // crashing.
        const QJsonObject out = QJsonDocument::fromJson(text).object();
        QCOMPARE(out.value(u"helper").toString(), helper);
        QCOMPARE(out.value(u"pid").toInteger(), 4242);
        QCOMPARE(out.value(u"protection").toString(), QStringLiteral("blocked"));
        // Spelled out rather than taken from state_reason, so changing the constant's text makes
        // this test fail.
        QCOMPARE(out.value(u"reason").toString(), QStringLiteral("helper_stopped"));
    }
};

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestTunnelState)
#include "tst_tunnel_state.moc"
