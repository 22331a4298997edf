// The surfaces probe against a played helper and the marker it leaves: what the real VPN screen
// and the tray's menu show for each state of the tunnel, the columns the fault tests read from
// it. Each row's screen and tray are saved under MERLON_SCREENSHOT_DIR.
#include "fake_helper.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace Qt::StringLiterals;
using merlon::test::FakeHelper;

namespace {

// Runs the probe on `socket` while the played helper answers; gives its lines.
QList<QJsonObject> probe(const QString &socket, const QStringList &more = {})
{
    // The probe runs as a separate process, so the screen and the tray are built from nothing but
    // the socket and the marker beside it.
    QProcess process;
    QStringList arguments{u"--socket"_s, socket};
    const QString shots = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        arguments << u"--screenshots"_s << shots;
    process.start(QStringLiteral(SURFACES_PROBE), arguments + more);
    // A probe that cannot start gives an empty list, which the caller's line count then reports.
    if (!process.waitForStarted())
        return {};
    // The played helper answers from this process's event loop while the probe runs.
    QDeadlineTimer limit(60000);
    // A blocking waitForFinished() would stop the event loop the played helper answers from, and
    // the probe would wait on it. After 60 seconds the loop gives up, the lines printed so far are
    // returned, and QProcess's destructor kills the probe.
    while (process.state() != QProcess::NotRunning && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QList<QJsonObject> lines;
    // Output that ends in a newline splits into one more, empty piece, which is skipped. A line
    // that is not a JSON object still counts, as an empty object.
    for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    // A failing exit code is only logged here; the test itself fails on the lines that are missing
    // or wrong.
    if (process.exitCode() != 0)
        qWarning().noquote() << process.readAllStandardError();
    return lines;
}

} // namespace

// Two ways of running the probe: once per table row for a fixed state, and with --watch for a
// change of state. Each run makes its own FakeHelper, so no socket or marker passes from one to
// the next.
class TestSurfacesProbe : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this first, then runs the function of the same name once per row. Values must
    // follow the column order and types: a bare literal is stored as QString, so the byte columns
    // need an explicit QByteArray.
    void eachStateOnTheScreenAndTheTray_data()
    {
        QTest::addColumn<QByteArray>("reply"); // more fields of the stage reply; empty: no helper
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QByteArray>("marker"); // what a gone helper left; empty: nothing
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("notice"); // the start of the screen's notice; empty: none
        QTest::addColumn<bool>("switchWorks");
        QTest::addColumn<bool>("unblock");
        QTest::addColumn<QString>("toggle"); // the tray's toggle item
        QTest::addColumn<bool>("toggleEnabled");
        QTest::addColumn<QString>("trayLine"); // the tray's line about traffic; empty: none

        // The tray line differs by who reports the block: the first is for a helper that answers,
        // the second for one known only from its marker.
        const QString trafficHeld = u"Trafic bloqué par la protection contre les fuites"_s;
        const QString helperAway = u"Trafic bloqué, service de tunnel arrêté"_s;
        QTest::newRow("connected") << QByteArray(R"({"protection":"tunnel"})") << "connected"
                                   << QByteArray() << "VPN connecté"
                                   << "" << true << false << "disconnect" << true << "";
        // The reply is the same as in the connected row; the stage alone brings the notice and the
        // tray line, and the toggle still offers disconnect.
        QTest::newRow("reconnecting")
            << QByteArray(R"({"protection":"tunnel"})") << "reconnect" << QByteArray()
            << "Reconnexion en cours"
            << "Le trafic est bloqué jusqu’à la reconnexion" << true << false << "disconnect"
            << true << "Reconnexion en cours, trafic bloqué";
        // The stage is still connecting, yet the screen must read as disconnected, offer to
        // unblock, and let the user connect again.
        QTest::newRow("no handshake")
            << QByteArray(
                   R"({"protection":"blocked","reason":"no_handshake","lift":["connect","disconnect"]})")
            << "connecting" << QByteArray() << "VPN déconnecté"
            << "Le serveur VPN n’a pas répondu" << true << true << "connect" << true << trafficHeld;
        QTest::newRow("kept tunnel failed")
            << QByteArray(
                   R"({"protection":"blocked","reason":"kept_tunnel_failed","lift":["connect","disconnect"]})")
            << "no_connection" << QByteArray() << "VPN déconnecté"
            << "Le tunnel gardé au redémarrage" << true << true << "connect" << true << trafficHeld;
        // The marker still says running, but its pid is above the highest Linux hands out
        // (4194304), so no live process can match it.
        QTest::newRow("helper crashed")
            << QByteArray() << ""
            << QByteArray(R"({"helper":"running","pid":1073741823,"protection":"tunnel"})")
            << "VPN déconnecté"
            << "Le service de tunnel Merlon VPN s’est arrêté brutalement" << false << false
            << "connect" << false << helperAway;
        // The same marker pid with an orderly stop: only the notice's wording changes, and the
        // controls stay disabled as after a crash.
        QTest::newRow("helper stopped")
            << QByteArray() << ""
            << QByteArray(R"({"helper":"stopped","pid":1073741823,"protection":"blocked"})")
            << "VPN déconnecté"
            << "Le service de tunnel Merlon VPN est arrêté" << false << false << "connect" << false
            << helperAway;
        // Without a marker there is nothing to report: no notice, no tray line, and unlike the two
        // rows above the controls stay enabled.
        QTest::newRow("helper not running")
            << QByteArray() << "" << QByteArray() << "VPN déconnecté"
            << "" << true << false << "connect" << true << "";
    }

    void eachStateOnTheScreenAndTheTray()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, stage);
        QFETCH(QByteArray, marker);
        QFETCH(QString, label);
        QFETCH(QString, notice);
        QFETCH(bool, switchWorks);
        QFETCH(bool, unblock);
        QFETCH(QString, toggle);
        QFETCH(bool, toggleEnabled);
        QFETCH(QString, trayLine);
        FakeHelper helper;
        // The marker has to be in place before the probe starts, since the probe turns to it when
        // the socket does not answer.
        if (!marker.isEmpty())
            helper.writeMarker(marker);
        // With an empty reply nothing listens on the socket, and the row's stage goes unused.
        if (!reply.isEmpty()) {
            helper.stage = stage;
            helper.stateFields = QJsonDocument::fromJson(reply).object();
            QVERIFY(helper.listen());
        }
        // Gives each row its own picture files: "no handshake" becomes surfaces-no-handshake,
        // saved as surfaces-no-handshake-screen.png and surfaces-no-handshake-tray.png.
        const QString name =
            u"surfaces-"_s + QString::fromUtf8(QTest::currentDataTag()).replace(u' ', u'-');
        const QList<QJsonObject> lines = probe(helper.path(), {u"--name"_s, name});
        QCOMPARE(lines.size(), 1);
        const QJsonObject screen = lines.at(0).value(u"screen"_s).toObject();
        const QJsonObject tray = lines.at(0).value(u"tray"_s).toObject();
        QCOMPARE(screen.value(u"label"_s).toString(), label);
        if (!notice.isEmpty())
            QVERIFY2(screen.value(u"notice"_s).toString().startsWith(notice),
                     qPrintable(screen.value(u"notice"_s).toString()));
        // The probe writes null for hidden or empty text. A missing key would be undefined, not
        // null, so rows without a notice also check that the key is there.
        QCOMPARE(screen.value(u"notice"_s).isNull(), notice.isEmpty());
        QVERIFY(screen.value(u"message"_s).isNull()); // nothing left over from a flow
        QCOMPARE(screen.value(u"switch_enabled"_s).toBool(), switchWorks);
        QCOMPARE(screen.value(u"unblock"_s).toBool(), unblock);
        QCOMPARE(tray.value(u"toggle"_s).toObject().value(u"label"_s).toString(), toggle);
        QCOMPARE(tray.value(u"toggle"_s).toObject().value(u"enabled"_s).toBool(), toggleEnabled);
        // A null line reads as an empty string, which is what rows without a tray line expect.
        QCOMPARE(tray.value(u"line"_s).toString(), trayLine);
        // The probe asked, and did nothing else (a failed tunnel's notification reads the
        // settings to say what gives the network back).
        for (const QString &op : helper.ops())
            QVERIFY2(op == u"hello"_s || op == u"subscribe"_s || op == u"initialize"_s ||
                         op == u"stage"_s || op == u"settings"_s,
                     qPrintable(op));
    }

    // Watching: the helper crashes under a connected tunnel, and every surface follows, the
    // notification included.
    void watchFollowsAHelperThatGoesAway()
    {
        FakeHelper helper;
        helper.stage = u"connected"_s;
        helper.stateFields = QJsonObject{{u"protection"_s, u"tunnel"_s}};
        QVERIFY(helper.listen());
        QProcess process;
        QStringList arguments{u"--socket"_s, helper.path(), u"--watch"_s};
        if (const QString shots = qEnvironmentVariable("MERLON_SCREENSHOT_DIR"); !shots.isEmpty())
            arguments << u"--screenshots"_s << shots << u"--name"_s << u"surfaces-watch"_s;
        process.start(QStringLiteral(SURFACES_PROBE), arguments);
        QVERIFY(process.waitForStarted());
        QList<QJsonObject> lines;
        auto readLines = [&] {
            // canReadLine() holds back a line that has only partly arrived, so half a JSON object
            // is never parsed.
            while (process.canReadLine())
                lines << QJsonDocument::fromJson(process.readLine()).object();
            return lines.size();
        };
        // The macro calls readLines() again and again while running the event loop, which also
        // lets the played helper answer. Waiting for the first line makes sure the connected state
        // was shown before the crash.
        QTRY_VERIFY_WITH_TIMEOUT(readLines() >= 1, 60000);
        QCOMPARE(lines.at(0).value(u"screen"_s).toObject().value(u"label"_s).toString(),
                 u"VPN connecté"_s);

        // Written before the helper dies, so the marker is already there when the probe notices
        // the lost connection.
        helper.writeMarker(
            R"({"helper":"running","pid":1073741823,"stage":"connected","protection":"tunnel"})");
        helper.die();
        // Surfaces may change one after another and print several lines, so the wait is for the
        // reason in the newest line, not for a fixed count.
        QTRY_VERIFY_WITH_TIMEOUT(readLines() >= 2 &&
                                     lines.last().value(u"state"_s).toObject().value(u"reason"_s) ==
                                         u"helper_exited"_s,
                                 60000);
        const QJsonObject last = lines.last();
        QCOMPARE(last.value(u"screen"_s).toObject().value(u"label"_s).toString(),
                 u"VPN déconnecté"_s);
        QCOMPARE(last.value(u"tray"_s)
                     .toObject()
                     .value(u"toggle"_s)
                     .toObject()
                     .value(u"enabled"_s)
                     .toBool(),
                 false);
        // The list holds everything sent since the probe started, so a size of 1 also shows that
        // the connected state sent nothing.
        const QJsonArray sent = last.value(u"notifications"_s).toArray();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).toObject().value(u"title"_s).toString(), u"Trafic bloqué"_s);

        // The probe catches SIGTERM and leaves its event loop with 0, so the exit code below
        // checks an orderly end.
        process.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 30000);
        QCOMPARE(process.exitCode(), 0);
    }
};

// Supplies the application object whose event loop the played helper depends on.
QTEST_MAIN(TestSurfacesProbe)
#include "tst_surfaces_probe.moc"
