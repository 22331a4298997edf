// The client of the tunnel helper against a fake helper in this process, for the fault cases:
// refusals, error replies, silence, and a helper that dies in the middle of a request.
#include "fake_helper.h"
#include "tunnel_client.h"
#include "tunnel_helper_messages.h"
#include "wait.h"

#include <QSignalSpy>
#include <QtTest>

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

        test::waitFor(client.initialize(u"wgmerlon"_qs, u"Merlon-vpn"_qs, u"group.com.varnel.merlonVpn"_qs));
        QVERIFY(client.isConnected());
        QCOMPARE(helper.ops(), (QStringList{u"hello"_qs, u"subscribe"_qs, u"initialize"_qs}));
        QCOMPARE(helper.requests.at(0).value(u"version"_qs).toInt(), 1);
        const QJsonObject init = helper.requests.at(2);
        QCOMPARE(init.value(u"interface"_qs).toString(), u"wgmerlon"_qs);
        QCOMPARE(init.value(u"vpn_name"_qs).toString(), u"Merlon-vpn"_qs);
        QCOMPARE(init.value(u"app_group"_qs).toString(), u"group.com.varnel.merlonVpn"_qs);

        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>());
        helper.stage = u"connected"_qs;
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>(u"connected"_qs));

        const QString config = u"[Interface]\nPrivateKey = x\n\n[Peer]\nEndpoint = 10.0.0.1:51820\n"_qs;
        test::waitFor(client.start(u"com.varnel.merlonVpn.WGExtension"_qs, u"10.0.0.1:51820"_qs, config));
        test::waitFor(client.stop());
        const QJsonObject start = helper.requests.at(5);
        QCOMPARE(start.value(u"provider"_qs).toString(), u"com.varnel.merlonVpn.WGExtension"_qs);
        QCOMPARE(start.value(u"server"_qs).toString(), u"10.0.0.1:51820"_qs);
        QCOMPARE(start.value(u"config"_qs).toString(), config);
        QCOMPARE(helper.ops().mid(3), (QStringList{u"stage"_qs, u"stage"_qs, u"start"_qs, u"stop"_qs}));
        QCOMPARE(helper.connections, 1);

        QSet<int> ids;
        for (const QJsonObject &r : std::as_const(helper.requests))
            ids.insert(r.value(u"id"_qs).toInt());
        QCOMPARE(ids.size(), helper.requests.size());
    }

    // Stage events are passed on unchanged and in order; an event sent before a reply arrives
    // before the request completes.
    void stageEvents()
    {
        FakeHelper helper;
        QVERIFY(helper.listen());
        helper.eventsBefore.insert(u"start"_qs, {u"prepare"_qs, u"connected"_qs});
        TunnelClient client(helper.path(), fast);
        QSignalSpy spy(&client, &TunnelComponent::stageChanged);
        test::waitFor(client.start(u"p"_qs, u"s"_qs, u"c"_qs));
        QCOMPARE(spy.size(), 2);
        helper.sendStage(u"disconnecting"_qs);
        helper.sendStage(u"something_new"_qs);
        QTRY_COMPARE(spy.size(), 4);
        QStringList codes;
        for (const auto &args : spy)
            codes << args.at(0).toString();
        QCOMPARE(codes, (QStringList{u"prepare"_qs, u"connected"_qs, u"disconnecting"_qs, u"something_new"_qs}));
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
        if (setup != u"missing"_qs)
            QVERIFY(helper.listen());
        if (setup == u"error"_qs)
            helper.errors.insert(u"start"_qs, message);
        if (setup == u"refuse"_qs)
            helper.refusal = u"Permission denied: this user may not control the tunnel."_qs;
        if (setup == u"version"_qs)
            helper.errors.insert(u"hello"_qs, u"Unsupported protocol version; this helper speaks version 1."_qs);
        if (setup == u"garbage"_qs)
            helper.garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
        helper.silent = setup == u"silent"_qs;

        TunnelClient client(helper.path(), fast);
        QSignalSpy failed(&client, &TunnelComponent::stageEventsFailed);
        QCOMPARE(failureOf(client.start(u"p"_qs, u"s"_qs, u"c"_qs)), message);
        // Events never flowed, so nobody is told they failed.
        QCOMPARE(failed.size(), 0);
        if (setup == u"error"_qs)
            QVERIFY(client.isConnected()); // a refused request leaves the connection up
    }

    // The helper dies while a request waits: the request fails, listeners are told once, and the
    // next request connects again once the helper is back.
    void helperDiesMidRequest()
    {
        FakeHelper helper;
        QVERIFY(helper.listen());
        helper.dieOn = u"start"_qs;
        TunnelClient client(helper.path(), fast);
        QSignalSpy failed(&client, &TunnelComponent::stageEventsFailed);
        QSignalSpy stages(&client, &TunnelComponent::stageChanged);
        test::waitFor(client.initialize(u"wgmerlon"_qs, u"Merlon-vpn"_qs, u"g"_qs));

        auto first = std::make_shared<Finished>();
        auto second = std::make_shared<Finished>();
        auto t1 = track(client.start(u"p"_qs, u"s"_qs, u"c"_qs), first);
        auto t2 = track(client.stop(), second);
        QTRY_VERIFY(first->done && second->done);
        QCOMPARE(first->error, u"La connexion au service de tunnel Merlon a été perdue."_qs);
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
        helper.stage = u"no_connection"_qs;
        QVERIFY(helper.listen());
        const int before = helper.requests.size();
        test::waitFor(client.stop());
        QCOMPARE(helper.ops().mid(before), (QStringList{u"hello"_qs, u"subscribe"_qs, u"stage"_qs, u"stop"_qs}));
        QCOMPARE(codesOf(stages), QStringList{u"no_connection"_qs});
        helper.sendStage(u"disconnected"_qs);
        QTRY_COMPARE(codesOf(stages), (QStringList{u"no_connection"_qs, u"disconnected"_qs}));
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
        helper.stage = u"connected"_qs;
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>(u"connected"_qs));

        helper.die();
        QTRY_COMPARE(failed.size(), 1);
        QVERIFY(!client.isConnected());
        helper.stage = u"reconnect"_qs;
        if (refusedOnReturn)
            helper.refusal = u"Permission denied: this user may not control the tunnel."_qs;
        QVERIFY(helper.listen());

        if (!reconnects) {
            // Absence can only be watched for a while: many retry periods here.
            QTest::qWait(int(10 * fast.maxRetry.count()));
            QCOMPARE(helper.connections, refusedOnReturn ? 2 : 1);
            QVERIFY(!client.isConnected());
            return;
        }
        QTRY_VERIFY(client.isConnected());
        QCOMPARE(helper.ops(), (QStringList{u"hello"_qs, u"subscribe"_qs, u"stage"_qs,
                                            u"hello"_qs, u"subscribe"_qs, u"stage"_qs}));
        QCOMPARE(codesOf(*stages), QStringList{u"reconnect"_qs});
        helper.sendStage(u"connected"_qs);
        QTRY_COMPARE(codesOf(*stages), (QStringList{u"reconnect"_qs, u"connected"_qs}));
        // Connected: nothing more is tried on a timer.
        QTest::qWait(int(10 * fast.maxRetry.count()));
        QCOMPARE(helper.connections, 2);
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
        QVERIFY2(during.at(0).startsWith(u"tunnel helper unavailable:"_qs),
                 qPrintable(during.at(0)));
        QVERIFY(helper.connections > 1);
        QCOMPARE(g_logged.size(), 2);
        QVERIFY2(g_logged.at(1).startsWith(u"tunnel helper available again after"_qs),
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
        auto ta = track(client.initialize(u"wgmerlon"_qs, u"v"_qs, u"g"_qs), a);
        auto tb = track(client.stop(), b);
        auto tc = track(client.start(u"p"_qs, u"s"_qs, u"c"_qs), c);
        QTRY_VERIFY(a->done && b->done && c->done);
        QCOMPARE(a->error + b->error + c->error, QString());
        QCOMPARE(helper.connections, 1);
        QCOMPARE(helper.ops().count(u"hello"_qs), 1);
        QCOMPARE(helper.ops().count(u"subscribe"_qs), 1);
    }
};

QTEST_GUILESS_MAIN(TestTunnelClient)
#include "tst_tunnel_client.moc"
