// The client of the tunnel helper against a fake helper in this process, for the fault cases:
// refusals, error replies, silence, and a helper that dies in the middle of a request.
#include "fake_helper.h"
#include "tunnel_client.h"
#include "tunnel_helper_messages.h"
#include "tunnel_state_reader.h"
#include "wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QSignalSpy>
#include <QtTest>

using namespace Qt::StringLiterals;

using namespace merlon;
using namespace std::chrono_literals;
using merlon::test::FakeHelper;

namespace {

const TunnelClient::Timeouts fast{200ms, 200ms, 20ms, 80ms};

QStringList codesOf(const QSignalSpy &spy)
{
    QStringList codes;
    for (const auto &args : spy)
        codes << args.at(0).toString();
    return codes;
}

QString failureOf(QCoro::Task<void> task)
{
    try {
        test::waitFor(std::move(task));
    } catch (const TunnelComponentError &e) {
        return e.message();
    }
    return {};
}

struct Finished {
    bool done = false;
    QString error;
};

QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<Finished> finished)
{
    try {
        co_await std::move(task);
    } catch (const TunnelComponentError &e) {
        finished->error = e.message();
    }
    finished->done = true;
}

// Warnings and notes written while a test runs.
QStringList g_logged;
void recordMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg || type == QtInfoMsg)
        g_logged << text;
}

} // namespace

class TestTunnelClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The first request greets and subscribes first; the requests carry their fields and ids.
    void requestsOnOneConnection()
    {
        FakeHelper helper;
        QVERIFY(helper.listen());
        TunnelClient client(helper.path(), fast);
        QVERIFY(!client.isConnected());

        test::waitFor(client.initialize(u"wgmerlon"_s, u"Merlon-vpn"_s, u"group.com.varnel.merlonVpn"_s));
        QVERIFY(client.isConnected());
        QCOMPARE(helper.ops(), (QStringList{u"hello"_s, u"subscribe"_s, u"initialize"_s}));
        QCOMPARE(helper.requests.at(0).value(u"version"_s).toInt(), 1);
        const QJsonObject init = helper.requests.at(2);
        QCOMPARE(init.value(u"interface"_s).toString(), u"wgmerlon"_s);
        QCOMPARE(init.value(u"vpn_name"_s).toString(), u"Merlon-vpn"_s);
        QCOMPARE(init.value(u"app_group"_s).toString(), u"group.com.varnel.merlonVpn"_s);

        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>());
        helper.stage = u"connected"_s;
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>(u"connected"_s));

        const QString config = u"[Interface]\nPrivateKey = x\n\n[Peer]\nEndpoint = 10.0.0.1:51820\n"_s;
        test::waitFor(client.start(u"com.varnel.merlonVpn.WGExtension"_s, u"10.0.0.1:51820"_s, config));
        test::waitFor(client.stop());
        const QJsonObject start = helper.requests.at(5);
        QCOMPARE(start.value(u"provider"_s).toString(), u"com.varnel.merlonVpn.WGExtension"_s);
        QCOMPARE(start.value(u"server"_s).toString(), u"10.0.0.1:51820"_s);
        QCOMPARE(start.value(u"config"_s).toString(), config);
        QCOMPARE(helper.ops().mid(3), (QStringList{u"stage"_s, u"stage"_s, u"start"_s, u"stop"_s}));
        QCOMPARE(helper.connections, 1);

        QSet<int> ids;
        for (const QJsonObject &r : std::as_const(helper.requests))
            ids.insert(r.value(u"id"_s).toInt());
        QCOMPARE(ids.size(), helper.requests.size());
    }

    // Stage events are passed on unchanged and in order; an event sent before a reply arrives
    // before the request completes.
    void stageEvents()
    {
        FakeHelper helper;
        QVERIFY(helper.listen());
        helper.eventsBefore.insert(u"start"_s, {u"prepare"_s, u"connected"_s});
        TunnelClient client(helper.path(), fast);
        QSignalSpy spy(&client, &TunnelComponent::stageChanged);
        test::waitFor(client.start(u"p"_s, u"s"_s, u"c"_s));
        QCOMPARE(spy.size(), 2);
        helper.sendStage(u"disconnecting"_s);
        helper.sendStage(u"something_new"_s);
        QTRY_COMPARE(spy.size(), 4);
        QStringList codes;
        for (const auto &args : spy)
            codes << args.at(0).toString();
        QCOMPARE(codes, (QStringList{u"prepare"_s, u"connected"_s, u"disconnecting"_s, u"something_new"_s}));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        // A request the helper turns down keeps the helper's words; a helper that cannot be used
        // gets the French advice of what to do.
        QTest::newRow("error reply") << "error" << "Invalid configuration: PostUp is not allowed";
        QTest::newRow("user refused") << "refuse" << tunnelHelperProblemText(TunnelHelperProblem::notAllowed);
        QTest::newRow("not running") << "missing" << tunnelHelperProblemText(TunnelHelperProblem::notRunning);
        QTest::newRow("silent") << "silent" << tunnelHelperProblemText(TunnelHelperProblem::silent);
        QTest::newRow("old protocol") << "version" << tunnelHelperProblemText(TunnelHelperProblem::incompatible);
        QTest::newRow("unreadable") << "garbage" << tunnelHelperProblemText(TunnelHelperProblem::unreadable);
    }

    void failures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        FakeHelper helper;
        if (setup != u"missing"_s)
            QVERIFY(helper.listen());
        if (setup == u"error"_s)
            helper.errors.insert(u"start"_s, message);
        if (setup == u"refuse"_s)
            helper.refusal = u"Permission denied: this user may not control the tunnel."_s;
        if (setup == u"version"_s)
            helper.errors.insert(u"hello"_s, u"Unsupported protocol version; this helper speaks version 1."_s);
        if (setup == u"garbage"_s)
            helper.garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
        helper.silent = setup == u"silent"_s;

        TunnelClient client(helper.path(), fast);
        QSignalSpy failed(&client, &TunnelComponent::stageEventsFailed);
        QCOMPARE(failureOf(client.start(u"p"_s, u"s"_s, u"c"_s)), message);
        // Events never flowed, so nobody is told they failed.
        QCOMPARE(failed.size(), 0);
        if (setup == u"error"_s)
            QVERIFY(client.isConnected()); // a refused request leaves the connection up
    }

    // The helper dies while a request waits: the request fails, listeners are told once, and the
    // next request connects again once the helper is back.
    void helperDiesMidRequest()
    {
        FakeHelper helper;
        QVERIFY(helper.listen());
        helper.dieOn = u"start"_s;
        TunnelClient client(helper.path(), fast);
        QSignalSpy failed(&client, &TunnelComponent::stageEventsFailed);
        QSignalSpy stages(&client, &TunnelComponent::stageChanged);
        test::waitFor(client.initialize(u"wgmerlon"_s, u"Merlon-vpn"_s, u"g"_s));

        auto first = std::make_shared<Finished>();
        auto second = std::make_shared<Finished>();
        auto t1 = track(client.start(u"p"_s, u"s"_s, u"c"_s), first);
        auto t2 = track(client.stop(), second);
        QTRY_VERIFY(first->done && second->done);
        QCOMPARE(first->error, u"La connexion au service de tunnel Merlon a été perdue."_s);
        QCOMPARE(second->error, first->error);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), first->error);
        QVERIFY(!client.isConnected());

        // Still gone: the next request fails at once, without another stageEventsFailed.
        QCOMPARE(failureOf(client.stop()), tunnelHelperProblemText(TunnelHelperProblem::notRunning));
        QCOMPARE(failed.size(), 1);

        // Back again: a new connection, greeted and subscribed again; it asks for the stage first,
        // which listeners get as the change they missed, and events flow again.
        helper.dieOn.clear();
        helper.stage = u"no_connection"_s;
        QVERIFY(helper.listen());
        const int before = helper.requests.size();
        test::waitFor(client.stop());
        QCOMPARE(helper.ops().mid(before), (QStringList{u"hello"_s, u"subscribe"_s, u"stage"_s, u"stop"_s}));
        QCOMPARE(codesOf(stages), QStringList{u"no_connection"_s});
        helper.sendStage(u"disconnected"_s);
        QTRY_COMPARE(codesOf(stages), (QStringList{u"no_connection"_s, u"disconnected"_s}));
    }

    // With nobody asking, the client connects again by itself while stage listeners exist, and
    // only then; a helper that refuses this user is not asked again.
    void reconnectsForListeners_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("refusedOnReturn");
        QTest::addColumn<bool>("reconnects");
        QTest::newRow("listener") << true << false << true;
        QTest::newRow("no listener") << false << false << false;
        QTest::newRow("refused on return") << true << true << false;
    }

    void reconnectsForListeners()
    {
        QFETCH(bool, listening);
        QFETCH(bool, refusedOnReturn);
        QFETCH(bool, reconnects);
        FakeHelper helper;
        QVERIFY(helper.listen());
        TunnelClient client(helper.path(), fast);
        std::optional<QSignalSpy> stages;
        if (listening)
            stages.emplace(&client, &TunnelComponent::stageChanged);
        QSignalSpy failed(&client, &TunnelComponent::stageEventsFailed);
        helper.stage = u"connected"_s;
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>(u"connected"_s));

        helper.die();
        QTRY_COMPARE(failed.size(), 1);
        QVERIFY(!client.isConnected());
        helper.stage = u"reconnect"_s;
        if (refusedOnReturn)
            helper.refusal = u"Permission denied: this user may not control the tunnel."_s;
        QVERIFY(helper.listen());

        if (!reconnects) {
            // Absence can only be watched for a while: many retry periods here.
            QTest::qWait(int(10 * fast.maxRetry.count()));
            QCOMPARE(helper.connections, refusedOnReturn ? 2 : 1);
            QVERIFY(!client.isConnected());
            return;
        }
        QTRY_VERIFY(client.isConnected());
        QCOMPARE(helper.ops(), (QStringList{u"hello"_s, u"subscribe"_s, u"stage"_s,
                                            u"hello"_s, u"subscribe"_s, u"stage"_s}));
        QCOMPARE(codesOf(*stages), QStringList{u"reconnect"_s});
        helper.sendStage(u"connected"_s);
        QTRY_COMPARE(codesOf(*stages), (QStringList{u"reconnect"_s, u"connected"_s}));
        // Connected: nothing more is tried on a timer.
        QTest::qWait(int(10 * fast.maxRetry.count()));
        QCOMPARE(helper.connections, 2);
    }

    // The tunnel's one state: from the helper's reply and its state events while it answers, from
    // the marker it left when it does not, and nothing from a marker that is not plainly its own.
    void stateFromTheHelperOrItsMarker_data()
    {
        QTest::addColumn<QByteArray>("reply");  // more fields of the stage reply; empty: no helper
        QTest::addColumn<QByteArray>("event");  // a state event after the reply; empty: none
        QTest::addColumn<QByteArray>("marker"); // the marker's bytes; "<link>": a link to them
        QTest::addColumn<bool>("helperDies");   // the helper goes away under a listener
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("protection");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("lift");
        const QStringList both{u"connect"_s, u"disconnect"_s};
        const QStringList start{u"start_service"_s};
        // A pid no process can have: the helper that wrote "running" is gone.
        const QByteArray crashed =
            R"({"helper":"running","pid":1073741823,"stage":"connected","protection":"tunnel"})";
        const QByteArray kept = R"({"helper":"stopped","pid":1,"stage":null,"protection":"blocked",)"
                                R"("reason":"tunnel_failed","lift":["connect","disconnect"]})";

        QTest::newRow("the helper tells its state")
            << QByteArray(R"({"protection":"tunnel"})") << QByteArray() << QByteArray() << false << "helper"
            << "tunnel" << "" << QStringList{};
        QTest::newRow("a helper that tells only of a block")
            << QByteArray(R"({"blocked":"Traffic is blocked by the leak protection."})") << QByteArray()
            << QByteArray() << false << "helper" << "blocked" << "tunnel_failed" << both;
        QTest::newRow("a state event replaces it")
            << QByteArray(R"({"protection":"tunnel"})")
            << QByteArray(R"({"event":"state","stage":"no_connection","protection":"blocked",)"
                          R"("reason":"no_handshake","lift":["connect","disconnect"]})")
            << QByteArray() << false << "helper" << "blocked" << "no_handshake" << both;
        QTest::newRow("unknown codes are dropped")
            << QByteArray(R"({"protection":"blocked","reason":"cosmic_rays","lift":["reboot","disconnect"]})")
            << QByteArray() << QByteArray() << false << "helper" << "blocked" << "" << QStringList{u"disconnect"_s};
        QTest::newRow("the helper crashes under a tunnel")
            << QByteArray(R"({"protection":"tunnel"})") << QByteArray() << crashed << true << "marker"
            << "blocked" << "helper_exited" << start;
        QTest::newRow("a crashed helper, asked later")
            << QByteArray() << QByteArray() << crashed << false << "marker" << "blocked" << "helper_exited" << start;
        QTest::newRow("stopped, keeping its protection")
            << QByteArray() << QByteArray() << kept << false << "marker" << "blocked" << "helper_stopped" << start;
        QTest::newRow("stopped, its protection gone")
            << QByteArray() << QByteArray() << QByteArray(R"({"helper":"stopped","pid":1,"protection":"off"})")
            << false << "marker" << "off" << "" << QStringList{};
        QTest::newRow("no marker") << QByteArray() << QByteArray() << QByteArray() << false << "none" << "off"
                                   << "" << QStringList{};
        QTest::newRow("a marker that is a link")
            << QByteArray() << QByteArray() << QByteArray("<link>") << false << "none" << "off" << "" << QStringList{};
        QTest::newRow("a marker that is not JSON")
            << QByteArray() << QByteArray() << QByteArray("{\"protection\":") << false << "none" << "off" << ""
            << QStringList{};
        QTest::newRow("a marker far too large")
            << QByteArray() << QByteArray() << QByteArray(R"({"protection":"blocked","pad":")") + QByteArray(70000, 'x') + "\"}"
            << false << "none" << "off" << "" << QStringList{};
    }

    void stateFromTheHelperOrItsMarker()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, event);
        QFETCH(QByteArray, marker);
        QFETCH(bool, helperDies);
        QFETCH(QString, source);
        QFETCH(QString, protection);
        QFETCH(QString, reason);
        QFETCH(QStringList, lift);
        FakeHelper helper;
        TunnelClient client(helper.path(), fast);
        QSignalSpy states(&client, &TunnelComponent::stateChanged);
        QSignalSpy stages(&client, &TunnelComponent::stageChanged); // a listener: it reconnects
        auto placeMarker = [&] {
            if (marker == "<link>") {
                const QString target = helper.markerPath() + u".real"_s;
                QFile file(target);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(R"({"helper":"stopped","protection":"blocked"})");
                file.close();
                QVERIFY(QFile::link(target, helper.markerPath()));
            } else if (!marker.isEmpty()) {
                helper.writeMarker(marker);
            }
        };

        if (!reply.isEmpty()) {
            helper.stage = u"connected"_s;
            helper.stateFields = QJsonDocument::fromJson(reply).object();
            QVERIFY(helper.listen());
            test::waitFor(client.stage());
            QCOMPARE(client.state().source, TunnelState::Source::helper);
            if (!event.isEmpty()) {
                const int before = int(states.size());
                helper.sendEvent(QJsonDocument::fromJson(event).object());
                QTRY_VERIFY(states.size() > before);
            }
            if (helperDies) {
                placeMarker();
                helper.die();
                QTRY_VERIFY(!client.state().helperAnswers());
            }
        } else {
            placeMarker();
            QVERIFY(!failureOf([&]() -> QCoro::Task<void> { co_await client.stage(); }()).isEmpty());
        }

        const TunnelState state = client.state();
        QCOMPARE(TunnelState::sourceCode(state.source), source);
        QCOMPARE(TunnelState::protectionCode(state.protection), protection);
        QCOMPARE(state.reason, reason);
        QCOMPARE(state.lift, lift);
        // Every change was told, and the last one told is the state.
        QVERIFY(!states.isEmpty() || state == TunnelState());
        if (!states.isEmpty())
            QCOMPARE(states.last().at(0).value<TunnelState>(), state);
    }

    // A helper that stays away is logged once, however many times the listeners try again, and
    // its return once.
    void outageLoggedOnce()
    {
        FakeHelper helper;
        QVERIFY(helper.listen());
        TunnelClient client(helper.path(), fast);
        QSignalSpy stages(&client, &TunnelComponent::stageChanged);
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>());

        g_logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        helper.die();
        // Absence can only be watched for a while: many retry periods here.
        QTest::qWait(int(10 * fast.maxRetry.count()));
        const QStringList during = g_logged;
        QVERIFY(helper.listen());
        QTRY_VERIFY(client.isConnected());
        qInstallMessageHandler(previous);

        QCOMPARE(during.size(), 1);
        QVERIFY2(during.at(0).startsWith(u"tunnel helper unavailable:"_s),
                 qPrintable(during.at(0)));
        QVERIFY(helper.connections > 1);
        QCOMPARE(g_logged.size(), 2);
        QVERIFY2(g_logged.at(1).startsWith(u"tunnel helper available again after"_s),
                 qPrintable(g_logged.at(1)));
    }

    // Requests made while the connection is being set up share it.
    void concurrentFirstRequests()
    {
        FakeHelper helper;
        QVERIFY(helper.listen());
        TunnelClient client(helper.path(), fast);
        auto a = std::make_shared<Finished>();
        auto b = std::make_shared<Finished>();
        auto c = std::make_shared<Finished>();
        auto ta = track(client.initialize(u"wgmerlon"_s, u"v"_s, u"g"_s), a);
        auto tb = track(client.stop(), b);
        auto tc = track(client.start(u"p"_s, u"s"_s, u"c"_s), c);
        QTRY_VERIFY(a->done && b->done && c->done);
        QCOMPARE(a->error + b->error + c->error, QString());
        QCOMPARE(helper.connections, 1);
        QCOMPARE(helper.ops().count(u"hello"_s), 1);
        QCOMPARE(helper.ops().count(u"subscribe"_s), 1);
    }
};

QTEST_GUILESS_MAIN(TestTunnelClient)
#include "tst_tunnel_client.moc"
