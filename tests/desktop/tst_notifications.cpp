// Desktop notifications when the tunnel changes without being asked to: which stage changes speak
// (against a recording notifier), and the real sender on the bed's session bus, with the dunst
// notification daemon and with no daemon at all.
#include "connection_notifications.h"
#include "desktop_notifications.h"
#include "desktop_notifier.h"
#include "tunnel_component.h"
#include "../screens/screens_support.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace merlon;

namespace {

// The tests' tunnel component (no stage played on its own), with the helper's reports played
// from a table's words: a stage code, or a fault in parentheses.
class PlayedTunnel : public merlon::test::ScriptedTunnel {
public:
    // Only play() may move this tunnel. A stage the base class added by itself would enter the
    // sequence and the expected titles would no longer follow from the table row alone.
    PlayedTunnel()
    {
        playsStages = false;
        stageAnswer.reset();
    }
    // Parenthesised words are matched first and anything else goes on as a stage code, so a
    // misspelt fault word would be reported as a stage rather than rejected.
    void play(const QString &code)
    {
        // This one only fails the event stream and leaves the tunnel's state untouched, while the
        // "(helper gone" words also replace the state through loseHelper().
        if (code == QLatin1String("(helper lost)"))
            Q_EMIT stageEventsFailed(QStringLiteral("helper gone"));
        else if (code == QLatin1String("(traffic blocked)"))
            setBlockedReason(QStringLiteral("Traffic is blocked by the leak protection (wireguard-go was killed). "
                                            "Connect again, or disconnect to lift it."));
        else if (code.startsWith(QLatin1String("(helper gone")))
            loseHelper(code == QLatin1String("(helper gone, traffic blocked)"));
        else if (code == QLatin1String("(helper stopping)"))
            holdTraffic(QString::fromLatin1(TunnelState::helperStopped), {QString::fromLatin1(TunnelState::liftStartService)});
        else if (code == QLatin1String("(no handshake)"))
            holdTraffic(QString::fromLatin1(TunnelState::noHandshake));
        else if (code == QLatin1String("(kept tunnel failed)"))
            holdTraffic(QString::fromLatin1(TunnelState::keptTunnelFailed));
        else
            reportStage(code);
    }
    // The helper stops or crashes: its events fail, and what it left says whether its protection
    // still holds traffic.
    void loseHelper(bool blocked)
    {
        // The failure is emitted before the new state is set, so a listener meets the broken event
        // stream while state() still holds the old values.
        Q_EMIT stageEventsFailed(QStringLiteral("helper gone"));
        // Built from scratch rather than copied from state(), so nothing of the earlier tunnel
        // carries over. When blocked is false, protection, reason and lift keep their defaults and
        // only the source says where the state came from.
        TunnelState left;
        left.source = TunnelState::Source::marker;
        if (blocked) {
            left.protection = TunnelState::Protection::blocked;
            left.reason = QString::fromLatin1(TunnelState::helperExited);
            left.lift = {QString::fromLatin1(TunnelState::liftStartService)};
        }
        setState(left);
    }
    // The helper's state event for a block with this reason (the stage stays as it was).
    void holdTraffic(const QString &reason, const QStringList &lift = {QString::fromLatin1(TunnelState::liftConnect),
                                                                        QString::fromLatin1(TunnelState::liftDisconnect)})
    {
        // Starts from a copy, unlike loseHelper(), because a block must not disturb the stage.
        // Only the four fields below are overwritten.
        TunnelState next = state();
        next.source = TunnelState::Source::helper;
        next.protection = TunnelState::Protection::blocked;
        next.reason = reason;
        next.lift = lift;
        setState(next);
    }
};

// Stands in for the desktop and shows nothing. The two lists grow together, so the same index in
// both belongs to one notification.
class RecordingNotifier : public DesktopNotifier {
    Q_OBJECT
public:
    QStringList titles;
    QStringList bodies;
    void notify(const QString &title, const QString &body) override
    {
        titles << title;
        bodies << body;
    }
};

// The variable decides which tests can run: without "dunst" the daemon test is skipped, with it
// the row for a bus without a daemon is. An unset variable counts as no daemon.
bool daemonExpected()
{
    return qEnvironmentVariable("MERLON_NOTIFICATION_DAEMON") == QLatin1String("dunst");
}

// dunstctl's answer as JSON ({} when it fails).
QJsonObject dunstctl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("dunstctl"), arguments);
    // A program that cannot be started, takes longer than 30 seconds or exits with an error gives
    // an empty object, and so does output that is not a JSON object. Callers can therefore poll
    // this and take an empty answer as "not yet".
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

} // namespace

class TestNotifications : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the words to play in order and the complete list of titles they must produce,
    // so a missing, extra or misplaced notification fails the row.
    void onlyChangesNobodyAskedForSpeak_data()
    {
        QTest::addColumn<QStringList>("stages");
        QTest::addColumn<QStringList>("titles");
        const QString quiet = ConnectionNotifications::serverQuiet.title;
        const QString lost = ConnectionNotifications::tunnelLost.title;
        const QString back = ConnectionNotifications::tunnelBack.title;
        QTest::newRow("the user connects")
            << QStringList{"prepare", "connecting", "connected"} << QStringList{};
        // "disconnecting" is what marks the end as wanted: with it the tunnel goes down in
        // silence, whereas "connected" followed directly by "no_connection" is announced as lost.
        QTest::newRow("the user disconnects")
            << QStringList{"connected", "disconnecting", "disconnected"} << QStringList{};
        QTest::newRow("a start replaces the tunnel")
            << QStringList{"connected", "disconnecting", "disconnected",
                           "prepare",   "connecting",    "connected"}
            << QStringList{};
        // The same last stage as in the row where the tunnel ends by itself, but "connected" was
        // never reached, so there is no tunnel to report as lost.
        QTest::newRow("a start that fails")
            << QStringList{"prepare", "connecting", "no_connection"} << QStringList{};
        QTest::newRow("the server goes quiet and comes back")
            << QStringList{"connected", "reconnect", "connected"} << QStringList{quiet, back};
        // The quiet server has already been announced by the time the user stops, so one title
        // remains and the stop adds none.
        QTest::newRow("the user stops while the server is quiet")
            << QStringList{"connected", "reconnect", "disconnecting", "disconnected"}
            << QStringList{quiet};
        QTest::newRow("the tunnel ends by itself")
            << QStringList{"connected", "no_connection"} << QStringList{lost};
        QTest::newRow("it ends while the server is quiet")
            << QStringList{"connected", "reconnect", "no_connection"} << QStringList{quiet, lost};
        // Losing the events says nothing by itself. The next stage is judged against the last one
        // known: "connected" then "reconnect" still means the server went quiet, and in the next
        // row "connected" again means nothing changed.
        QTest::newRow("the helper comes back with the server quiet")
            << QStringList{"connected", "(helper lost)", "reconnect"} << QStringList{quiet};
        QTest::newRow("the helper comes back connected")
            << QStringList{"connected", "(helper lost)", "connected"} << QStringList{};
        // A first stage of "reconnect" is taken as the starting point and not announced, yet the
        // recovery after it is.
        QTest::newRow("started while the server is quiet")
            << QStringList{"reconnect", "connected"} << QStringList{back};

        // The helper itself goes away: said once, with whether its protection still holds traffic.
        const QString held = ConnectionNotifications::helperGoneTrafficBlocked.title;
        const QString open = ConnectionNotifications::helperGone.title;
        const QString helperBack = ConnectionNotifications::helperBack.title;
        // The same loss is played twice on purpose: the repeated failure and identical state must
        // not produce a second title.
        QTest::newRow("the helper crashes under a tunnel, its protection holds")
            << QStringList{"connected", "(helper gone, traffic blocked)", "(helper gone, traffic blocked)"}
            << QStringList{held};
        QTest::newRow("the helper stops under a tunnel and takes its protection")
            << QStringList{"connected", "(helper gone)"} << QStringList{open};
        // Unlike a start that fails, this speaks although the tunnel was never up, because the
        // helper has gone and traffic is held.
        QTest::newRow("the helper stops while a tunnel comes up")
            << QStringList{"prepare", "connecting", "(helper gone, traffic blocked)"} << QStringList{held};
        // Here "connected" gives the helper's own title instead of the one used when a quiet
        // server returns. If the helper comes back to "reconnect", as in the next row, the quiet
        // server is announced instead.
        QTest::newRow("the helper restarts and brings the tunnel back")
            << QStringList{"connected", "(helper gone, traffic blocked)", "connected"}
            << QStringList{held, helperBack};
        QTest::newRow("the helper restarts with the server quiet")
            << QStringList{"connected", "(helper gone, traffic blocked)", "reconnect"} << QStringList{held, quiet};
        // The two steps carry different reasons, helperStopped and then helperExited, but tell of
        // one event, so they must share one title.
        QTest::newRow("the helper says it stops, then goes")
            << QStringList{"connected", "(helper stopping)", "(helper gone, traffic blocked)"} << QStringList{held};
        QTest::newRow("the helper says it stops, and is back with the tunnel")
            << QStringList{"connected", "(helper stopping)", "(helper gone, traffic blocked)", "connected"}
            << QStringList{held, helperBack};
        // After a finished disconnect there is no tunnel to lose and no traffic is held, so the
        // helper's going is not worth a message.
        QTest::newRow("the helper stops with no tunnel")
            << QStringList{"connected", "disconnecting", "disconnected", "(helper gone)"} << QStringList{};

        // The protection starts holding traffic without a tunnel having been up.
        QTest::newRow("a tunnel never reaches its server")
            << QStringList{"connecting", "(no handshake)"}
            << QStringList{ConnectionNotifications::noHandshakeTrafficBlocked.title};
        // No stage is played at all, so the block alone has to speak. Its reason then changes from
        // keptTunnelFailed to noHandshake, which is news and gives a second title.
        QTest::newRow("a kept tunnel held at start never reaches its server")
            << QStringList{"(kept tunnel failed)", "(no handshake)"}
            << QStringList{ConnectionNotifications::keptTunnelTrafficBlocked.title,
                           ConnectionNotifications::noHandshakeTrafficBlocked.title};
        // The block has already been announced and no tunnel was connected, so "no_connection"
        // must not add a lost-tunnel title.
        QTest::newRow("a kept tunnel cannot be brought back")
            << QStringList{"(kept tunnel failed)", "no_connection"}
            << QStringList{ConnectionNotifications::keptTunnelTrafficBlocked.title};
    }

    void onlyChangesNobodyAskedForSpeak()
    {
        QFETCH(QStringList, stages);
        QFETCH(QStringList, titles);
        PlayedTunnel tunnel;
        RecordingNotifier notifier;
        // Created before the first stage is played so that it sees the whole sequence, and
        // declared last so that it is destroyed before the tunnel and notifier it points to.
        ConnectionNotifications notifications(&tunnel, &notifier);
        for (const QString &stage : stages)
            tunnel.play(stage);
        // Compared at once, without waiting for later events, so the titles must have been
        // recorded by the time the last play() returns.
        QCOMPARE(notifier.titles, titles);
    }

    // A tunnel that ends by itself says whether the helper's leak protection still holds traffic
    // (it tells so before the stage that ends the tunnel).
    void aLostTunnelSaysWhetherTrafficIsBlocked_data()
    {
        using N = ConnectionNotifications;
        // The values of each row are streamed in the order of these columns, and their types must
        // match the QFETCH lines of the test.
        QTest::addColumn<QStringList>("stages");
        QTest::addColumn<bool>("alwaysRequire");  // as the helper's settings say
        QTest::addColumn<bool>("settingsKnown"); // the helper answers for its settings
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        // The block comes before the final stage because the text is chosen when the tunnel ends.
        // Traced with alwaysRequire on: "connected" is silent, the block is noted, and
        // "no_connection" yields the single tunnelLostAlwaysRequire message.
        const QStringList lost{"connected", "(traffic blocked)", "no_connection"};
        QTest::newRow("traffic held") << lost << false << true << N::tunnelLostTrafficBlocked.title
                                      << N::tunnelLostTrafficBlocked.body;
        QTest::newRow("nothing held") << QStringList{"connected", "no_connection"} << false << true
                                      << N::tunnelLost.title << N::tunnelLost.body;
        // A disconnect would only lead to the setting's own block: the text says what lifts it.
        QTest::newRow("traffic held, always require on") << lost << true << true
                                                         << N::tunnelLostAlwaysRequire.title
                                                         << N::tunnelLostAlwaysRequire.body;
        // alwaysRequire is true here but cannot be read, so the general blocked text is expected:
        // a message must not rely on a setting the helper did not confirm.
        QTest::newRow("traffic held, settings unknown") << lost << true << false
                                                        << N::tunnelLostTrafficBlocked.title
                                                        << N::tunnelLostTrafficBlocked.body;
        // The setting also changes the text for blocks that arrive without a lost tunnel, here and
        // in the next row.
        QTest::newRow("no handshake, always require on")
            << QStringList{"connecting", "(no handshake)"} << true << true
            << N::noHandshakeAlwaysRequire.title << N::noHandshakeAlwaysRequire.body;
        QTest::newRow("kept tunnel failed, always require on")
            << QStringList{"(kept tunnel failed)"} << true << true << N::keptTunnelAlwaysRequire.title
            << N::keptTunnelAlwaysRequire.body;
        // The setting alone does not select its text. With no block reported, the plain
        // lost-tunnel message is right even though alwaysRequire is on.
        QTest::newRow("nothing held, always require on") << QStringList{"connected", "no_connection"}
                                                         << true << true << N::tunnelLost.title
                                                         << N::tunnelLost.body;
    }

    void aLostTunnelSaysWhetherTrafficIsBlocked()
    {
        QFETCH(QStringList, stages);
        QFETCH(bool, alwaysRequire);
        QFETCH(bool, settingsKnown);
        QFETCH(QString, title);
        QFETCH(QString, body);
        PlayedTunnel tunnel;
        // The settings, or the error that replaces them, are put in place before anything is
        // played, since the notifications read them while handling the stages.
        tunnel.heldSettings.alwaysRequire = alwaysRequire;
        if (!settingsKnown)
            tunnel.settingsError = QStringLiteral("helper gone");
        RecordingNotifier notifier;
        ConnectionNotifications notifications(&tunnel, &notifier);
        for (const QString &stage : stages)
            tunnel.play(stage);
        QTRY_COMPARE(notifier.bodies.size(), 1); // the helper's settings are read first
        QCOMPARE(notifier.titles, QStringList{title});
        // Title and body are both checked, as whole lists, so a message that pairs the right title
        // with another variant's body fails.
        QCOMPARE(notifier.bodies, QStringList{body});
    }

    void theDaemonShowsThemOneAtATime()
    {
        if (!daemonExpected())
            QSKIP("the bed runs no notification daemon");
        PlayedTunnel tunnel;
        DesktopNotifications sender;
        // The spy has to exist before the first stage is played, or an early answer would be
        // missed. Each answer holds the notification's id and then an error text.
        QSignalSpy answers(&sender, &DesktopNotifications::answered);
        ConnectionNotifications notifications(&tunnel, &sender);
        tunnel.play(QStringLiteral("connected"));
        tunnel.play(QStringLiteral("reconnect"));
        // The first answer is awaited before the next stage so that its id is known when the
        // second message is sent and can be compared with the second answer.
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 30000);
        const uint first = answers.at(0).at(0).toUInt();
        // Zero is not a valid notification id; it is what a failed call reports in the test
        // without a daemon.
        QVERIFY(first != 0);
        tunnel.play(QStringLiteral("connected"));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 30000);
        // The same id means the second message replaced the first on screen instead of being
        // stacked beside it.
        QCOMPARE(answers.at(1).at(0).toUInt(), first);
        QCOMPARE(answers.at(1).at(1).toString(), QString());

        // Closed, the one shown goes to the daemon's history: the last message, as sent.
        QProcess close;
        close.start(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
        QVERIFY(close.waitForFinished(30000));
        QJsonArray history;
        // The daemon moves a closed notification to its history in its own time, so it is asked
        // repeatedly. The assignment inside the condition keeps the last answer for the checks
        // below, and a failed dunstctl call reads as an empty history and is tried again.
        QTRY_VERIFY_WITH_TIMEOUT(
            !(history =
                  dunstctl({"history"}).value(QStringLiteral("data")).toArray().at(0).toArray())
                 .isEmpty(),
            30000);
        // Two messages were sent but one entry is left, which confirms the replacement from the
        // daemon's side. The count relies on the history being empty before this test.
        QCOMPARE(history.size(), 1);
        const QJsonObject shown = history.at(0).toObject();
        // Each property of a history entry is an object with its value under "data". A missing
        // property ends as an empty string or zero and fails the comparison that uses it.
        auto field = [&](const char *name) {
            return shown.value(QLatin1String(name))
                .toObject()
                .value(QStringLiteral("data"))
                .toVariant();
        };
        QCOMPARE(field("summary").toString(), ConnectionNotifications::tunnelBack.title);
        QCOMPARE(field("body").toString(), ConnectionNotifications::tunnelBack.body);
        QCOMPARE(field("appname").toString(), QStringLiteral("VPN Merlon"));
        QCOMPARE(field("id").toUInt(), first);
    }

    // Without a daemon on the bus, or without a bus, nothing is shown and nothing breaks: each
    // call is answered with an error, and the next one is tried again.
    void withoutADaemonNothingBreaks_data()
    {
        QTest::addColumn<bool>("sessionBus");
        QTest::newRow("a bus without a daemon") << true;
        QTest::newRow("no session bus") << false;
    }

    void withoutADaemonNothingBreaks()
    {
        QFETCH(bool, sessionBus);
        // Only the session bus row depends on the daemon being absent; the row without a bus runs
        // on either kind of bed.
        if (sessionBus && daemonExpected())
            QSKIP("the bed runs a notification daemon");
        // Connecting to a socket that does not exist still returns a connection object, only an
        // unconnected one, which gives the sender a bus that fails. It has its own name so that
        // the shared session bus is left alone.
        const QDBusConnection bus =
            sessionBus
                ? QDBusConnection::sessionBus()
                : QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/merlon-bus"),
                                                QStringLiteral("merlon-no-bus"));
        PlayedTunnel tunnel;
        DesktopNotifications sender(bus);
        QSignalSpy answers(&sender, &DesktopNotifications::answered);
        ConnectionNotifications notifications(&tunnel, &sender);
        // The stages are played without waiting for answers. The first "connected" is silent, then
        // "reconnect", "connected" and "no_connection" each send one message, hence the three
        // answers expected below.
        for (const char *stage : {"connected", "reconnect", "connected", "no_connection"})
            tunnel.play(QString::fromLatin1(stage));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, 30000);
        for (const QList<QVariant> &answer : answers) {
            // A failure is told by both parts of the answer: id 0 and an error text that is not
            // empty.
            QCOMPARE(answer.at(0).toUInt(), 0u);
            QVERIFY(!answer.at(1).toString().isEmpty());
        }
        // Qt keeps named connections until they are removed, so the one opened here is dropped by
        // name. The session bus connection is shared and must stay.
        if (!sessionBus)
            QDBusConnection::disconnectFromBus(QStringLiteral("merlon-no-bus"));
    }
};

// Nothing here needs a window or a display, so the tests run on a core application, which still
// supplies the event loop that the D-Bus answers and the waits depend on.
QTEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
