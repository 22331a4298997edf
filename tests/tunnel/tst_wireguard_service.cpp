// WireGuardService against a fake tunnel component and a fake host answering the system
// extension channel on a real messenger.
#include "fake_tunnel_component.h"
#include "logger.h"
#include "wait.h"
#include "method_channel.h"
#include "wireguard_service.h"

#include <QCborMap>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;

using namespace merlon;
using namespace std::chrono_literals;
using merlon::test::FakeTunnelComponent;

namespace {

// The shared input for connect. Three tests depend on its text: the start arguments are compared
// with this Endpoint and with the whole string, and everyConnectWritesOneEntry searches the log
// for this private key. A change here has to be carried over there; a changed key in particular
// would leave that search passing whatever is logged.
const QString config = QStringLiteral(
    "[Interface]\nPrivateKey = cHFqouR8HSjqsROokTEdbWBtJZoncpv7QUJmv0U0CSU=\nAddress = 10.66.0.2/32\n"
    "DNS = 10.66.0.1\n\n[Peer]\nPublicKey = cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMDA=\n"
    "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n");

// The host side of "merlon_vpn/system_extension" as the tests script it.
class FakeHost {
public:
    // ErrorWithoutMessage makes the service use its own wording. Hold gives no answer at all until
    // the test takes the result out of `held`, so it can stand for both a missing and a late
    // answer.
    enum class Mode { Success, ErrorWithMessage, ErrorWithoutMessage, Hold };

    // The handler captures `this`, so the object must stay at its address while calls can arrive.
    // The tests declare it after the messenger, which therefore outlives the channel.
    explicit FakeHost(engine::BinaryMessenger *messenger) : m_channel(messenger, QStringLiteral("merlon_vpn/system_extension"))
    {
        m_channel.setMethodCallHandler([this](const engine::MethodCall &call, engine::MethodResult result) {
            // Recorded before the mode is looked at, so a refused or held activation counts as
            // well.
            methods << call.method;
            switch (mode) {
            case Mode::Success:
                result.success();
                break;
            case Mode::ErrorWithMessage:
                // The details map goes along with the message, but activationFailures expects the
                // message alone as the exception's text.
                result.error(QStringLiteral("system-extension-activation-failed"), errorMessage,
                             QCborMap{{QStringLiteral("domain"), QStringLiteral("d")}, {QStringLiteral("code"), 3}});
                break;
            case Mode::ErrorWithoutMessage:
                result.error(QStringLiteral("system-extension-activation-failed"), std::nullopt);
                break;
            case Mode::Hold:
                // Keeping the result leaves the call open: the caller goes on waiting until
                // success() or error() is called on the stored entry, or until its own limit runs
                // out.
                held << result;
                break;
            }
        });
    }

    // Read on each call, so a test can set it after construction and before connect.
    Mode mode = Mode::Success;
    QString errorMessage;
    QStringList methods;
    // In order of arrival. After a timed-out connect and a second one, first() belongs to the
    // abandoned call and last() to the one still waited for.
    QList<engine::MethodResult> held;

private:
    engine::MethodChannel m_channel;
};

// What became of a tracked task. `done` false means it is still running; `done` true with a null
// `error` means success.
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    // Empty both for success and for a task that has not ended, so tests that use track check
    // `done` before they compare the text. An exception not derived from std::exception is not
    // caught here and leaves the method.
    QString text() const
    {
        try {
            // An exception_ptr can't be inspected directly; throwing it again is the way to reach
            // what().
            if (error)
                std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }
};

// Turns a task's end into state that a test can poll while it goes on scripting the fakes. Both
// parameters are taken by value: the coroutine frame then owns the task and shares the outcome,
// and neither depends on the caller's variables across a suspension.
QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<Outcome> outcome)
{
    try {
        co_await std::move(task);
    } catch (...) {
        // Stored before `done` is set, so whoever sees `done` can already read the error.
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// Runs `task` to its end and gives its failure text (empty for success).
QString failureOf(QCoro::Task<void> task)
{
    auto outcome = std::make_shared<Outcome>();
    test::waitFor(track(std::move(task), outcome));
    return outcome->text();
}

// Short limits, so that the tests which let one expire stay quick. Tests that must outlast the
// connected limit compute their delay from `fast.connected`, so they follow a change made here.
const WireGuardTimeouts fast{200ms, 100ms};

} // namespace

// Most tests build the tunnel, messenger, host and service in that order, so the service is
// destroyed before the objects it was given. A connect is started through track, QTRY waits until
// the tunnel's recorded calls show how far it has got, and only then does the test report the
// stage it should react to. The recorded `calls` list is also the proof of order: it shows which
// steps ran and that refused ones sent nothing further.
class TestWireGuardService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // In each row exactly one of `address` and `error` is filled; serverAddress uses an empty
    // `error` to tell that an address is expected.
    void serverAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("error");
        QTest::newRow("as generated") << config << "vpn.example.net:51820" << "";
        // Blanks and tabs before the key and blanks after the value are dropped.
        QTest::newRow("indented") << "[Peer]\n   \tEndpoint = 1.2.3.4:51820  \n" << "1.2.3.4:51820" << "";
        // The key is matched without regard to case, the carriage return is not part of the value,
        // and an IPv6 address keeps its brackets.
        QTest::newRow("capitals, no blanks") << "ENDPOINT=[fd00::1]:51820\r\n" << "[fd00::1]:51820" << "";
        // Only the first equals sign separates key and value; the later ones stay, which gives
        // `host=a=b:1`.
        QTest::newRow("value with equals sign") << "Endpoint = host=a=b:1 \n" << "host=a=b:1" << "";
        QTest::newRow("first endpoint line wins") << "Endpoint = a:1\nEndpoint = b:2\n" << "a:1" << "";
        // The commented-out line does not count as an endpoint line, hence "manquant" and not
        // "vide".
        QTest::newRow("no endpoint line") << "[Peer]\nPublicKey = x\n# Endpoint = a:1\n" << ""
                                          << "Configuration WireGuard invalide: Endpoint manquant.";
        QTest::newRow("empty text") << "" << "" << "Configuration WireGuard invalide: Endpoint manquant.";
        // From here on the line exists but gives no usable value, which is reported as "vide",
        // apart from the "manquant" of a line that is not there.
        QTest::newRow("empty value") << "Endpoint =" << "" << "Configuration WireGuard invalide: Endpoint vide.";
        QTest::newRow("blank value") << "Endpoint =   \n" << "" << "Configuration WireGuard invalide: Endpoint vide.";
        // The key alone is enough to be taken for the endpoint line; without an equals sign its
        // value counts as empty, although an address follows.
        QTest::newRow("no equals sign") << "Endpoint 1.2.3.4:51820" << "" << "Configuration WireGuard invalide: Endpoint vide.";
        // An equals sign at the very end makes the value count as empty even with text before it,
        // unlike the row above where the signs lie inside the value.
        QTest::newRow("ends with equals sign") << "Endpoint = a=" << "" << "Configuration WireGuard invalide: Endpoint vide.";
    }

    void serverAddress()
    {
        QFETCH(QString, text);
        QFETCH(QString, address);
        QFETCH(QString, error);
        try {
            // Both ways of missing an expected error are caught: a returned address differs from
            // the row's empty one, and an empty return still fails the check of `error`. In a row
            // that expects an address, a thrown exception fails because its message is compared
            // with an empty text.
            QCOMPARE(WireGuardService::serverAddressFromConfig(text), address);
            QVERIFY(error.isEmpty());
        } catch (const WireGuardConfigException &e) {
            QCOMPARE(e.message(), error);
            // what() has to carry the same text in UTF-8, since Outcome::text and so most failure
            // comparisons read only what().
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    // `query` is the stage that currentStage gives for a code, `event` the one a subscriber gets.
    // They differ in two cases: "denied" is kept by the query but reaches subscribers as
    // disconnected, and a text that is no known code becomes disconnected in the query and
    // noConnection in events.
    void stageConversion_data()
    {
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<TunnelStage>("query");
        QTest::addColumn<TunnelStage>("event");
        using S = TunnelStage;
        QTest::newRow("connected") << std::optional<QString>(u"connected"_s) << S::connected << S::connected;
        QTest::newRow("connecting") << std::optional<QString>(u"connecting"_s) << S::connecting << S::connecting;
        QTest::newRow("disconnecting") << std::optional<QString>(u"disconnecting"_s) << S::disconnecting << S::disconnecting;
        QTest::newRow("disconnected") << std::optional<QString>(u"disconnected"_s) << S::disconnected << S::disconnected;
        QTest::newRow("wait_connection") << std::optional<QString>(u"wait_connection"_s) << S::waitingConnection << S::waitingConnection;
        QTest::newRow("authenticating") << std::optional<QString>(u"authenticating"_s) << S::authenticating << S::authenticating;
        QTest::newRow("reconnect") << std::optional<QString>(u"reconnect"_s) << S::reconnect << S::reconnect;
        QTest::newRow("no_connection") << std::optional<QString>(u"no_connection"_s) << S::noConnection << S::noConnection;
        QTest::newRow("prepare") << std::optional<QString>(u"prepare"_s) << S::preparing << S::preparing;
        QTest::newRow("denied") << std::optional<QString>(u"denied"_s) << S::denied << S::disconnected;
        QTest::newRow("exiting") << std::optional<QString>(u"exiting"_s) << S::exiting << S::exiting;
        QTest::newRow("unknown") << std::optional<QString>(u"teleporting"_s) << S::disconnected << S::noConnection;
        // Codes are compared exactly. The enumerator is waitingConnection but its code is
        // `wait_connection`, so the enumerator's name falls back like any unknown text, as does
        // "Connected" with a capital.
        QTest::newRow("name, not code") << std::optional<QString>(u"waitingConnection"_s) << S::disconnected << S::noConnection;
        QTest::newRow("other case") << std::optional<QString>(u"Connected"_s) << S::disconnected << S::noConnection;
        QTest::newRow("empty") << std::optional<QString>(u""_s) << S::disconnected << S::noConnection;
        QTest::newRow("no value") << std::optional<QString>() << S::disconnected << S::noConnection;
    }

    // The same code through the stage query and through the stage events.
    void stageConversion()
    {
        QFETCH(std::optional<QString>, code);
        QFETCH(TunnelStage, query);
        QFETCH(TunnelStage, event);
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        WireGuardService service(&tunnel, &messenger, fast);
        tunnel.stageAnswer = code;
        QCOMPARE(test::waitFor(service.currentStage()), query);
        // The query initialises the component first, even though nothing else has used this
        // service yet.
        QCOMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"stage"_s}));

        if (!code)
            return; // events always carry a code
        auto subscription = service.stageStream();
        // The spy must be in place before report(). The count is checked right after it with no
        // event loop in between, so delivery has to be direct.
        QSignalSpy spy(subscription.get(), &TunnelStageSubscription::stage);
        tunnel.report(*code);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).value<TunnelStage>(), event);
        // The pair disconnected/noConnection marks the fallback rows, whose text belongs to no
        // stage and can't be had back. In the other rows the stage must survive the way to its
        // code and back: "denied" gives S::denied, whose code must be read as S::denied again.
        if (query != TunnelStage::disconnected || event != TunnelStage::noConnection)
            QCOMPARE(tunnelStageFromQuery(tunnelStageCode(query)), query);
    }

    void connectRunsEveryStep()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        // An unresolved gate keeps the start request unanswered, so the state between sending it
        // and its answer can be looked at.
        tunnel.startGate = Deferred<bool>();

        auto outcome = std::make_shared<Outcome>();
        auto task = track(service.connect(config), outcome);
        QTRY_COMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"start"_s}));
        QCOMPARE(host.methods, QStringList{u"activate"_s});
        // These names, like the extension identifier and address below, are what the component
        // receives word for word; changing one in the service needs the same change here.
        QCOMPARE(tunnel.initializeArgs, (QStringList{u"wgmerlon"_s, u"Merlon-vpn"_s, u"group.com.varnel.merlonVpn"_s}));
        // The address is the Endpoint value cut out of the text, while the configuration itself is
        // passed on unaltered.
        QCOMPARE(tunnel.startArgs, (QStringList{u"com.varnel.merlonVpn.WGExtension"_s, u"vpn.example.net:51820"_s, config}));
        QVERIFY(service.isInitialized());

        tunnel.startGate->resolve(true);
        tunnel.report(u"prepare"_s);
        tunnel.report(u"connecting"_s);
        QVERIFY(!outcome->done); // values before connected are passed over
        tunnel.report(u"connected"_s);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->text(), QString());

        // A second connect activates again, but does not initialise again.
        tunnel.startGate.reset();
        // A fresh outcome is needed, as the first one already has `done` set and would end the
        // wait at once.
        auto second = std::make_shared<Outcome>();
        auto secondTask = track(service.connect(config), second);
        // Three calls are initialize, start and the second start. Waiting for them makes sure that
        // "connected" is reported to the second connect and not before it has sent its request.
        QTRY_COMPARE(tunnel.calls.size(), 3);
        tunnel.report(u"connected"_s);
        QTRY_VERIFY(second->done);
        QCOMPARE(second->text(), QString());
        QCOMPARE(host.methods, (QStringList{u"activate"_s, u"activate"_s}));
        QCOMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"start"_s, u"start"_s}));
    }

    // The shared logger's one entry: every connect writes it, in a development build, and never
    // a byte of the configuration (it holds the private key); a release build writes nothing.
    void everyConnectWritesOneEntry()
    {
        std::FILE *sink = std::tmpfile();
        QVERIFY(sink);
        logger().setSink(sink);
        // The logger is shared by the whole process, so the sink must be taken back before the
        // file is closed. The guard also runs when a failed check returns early, and, being
        // declared before the service, it runs after the service is gone.
        const auto restore = qScopeGuard([sink] {
            logger().setSink(nullptr);
            std::fclose(sink);
        });
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        for (int round = 0; round < 2; ++round) {
            auto outcome = std::make_shared<Outcome>();
            auto task = track(service.connect(config), outcome);
            // Round 0 waits for one start, round 1 for two. A plain check for a start would pass
            // at once in round 1 on the call left from round 0.
            QTRY_COMPARE(tunnel.calls.count(u"start"_s), round + 1);
            tunnel.report(u"connected"_s);
            QTRY_VERIFY(outcome->done);
            QCOMPARE(outcome->text(), QString());
        }

        // Flushing and repositioning are needed between writing to a C stream and reading from it.
        std::fflush(sink);
        std::rewind(sink);
        QByteArray written;
        char buffer[4096];
        // Reads until fread returns 0, so a log longer than the buffer is still searched as a
        // whole.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;)
            written.append(buffer, qsizetype(n));
        const QString log = QString::fromUtf8(written);
#ifdef MERLON_RELEASE_BUILD
        QCOMPARE(log, QString());
#else
        QCOMPARE(log.count(u"connexion du tunnel demandee"_s), 2);
        QCOMPARE(log.count(QChar(0x250c)), 2); // two records, nothing else
#endif
        // Checked in both kinds of build: neither the key's name nor its value may appear.
        QVERIFY(!log.contains(u"PrivateKey"_s));
        QVERIFY(!log.contains(u"cHFqouR8HSjqsROokTEdbWBtJZoncpv7QUJmv0U0CSU="_s));
    }

    void activationFailures_data()
    {
        QTest::addColumn<FakeHost::Mode>("mode");
        QTest::addColumn<QString>("hostMessage");
        QTest::addColumn<QString>("expected");
        // The host's message must come through exactly, so both columns hold the same text.
        QTest::newRow("error with message")
            << FakeHost::Mode::ErrorWithMessage
            << "La System Extension sera active apres le redemarrage du Mac. (merlon_vpn.SystemExtensionActivationError, code 0)"
            << "La System Extension sera active apres le redemarrage du Mac. (merlon_vpn.SystemExtensionActivationError, code 0)";
        QTest::newRow("error without message") << FakeHost::Mode::ErrorWithoutMessage << ""
                                               << "Impossible d'activer la System Extension WireGuard.";
        // The held call is never answered; the service's own limit has to end the wait.
        QTest::newRow("no answer in time") << FakeHost::Mode::Hold << ""
                                           << "L'activation de la System Extension n'a pas ete approuvee a temps.";
    }

    // A failed activation ends connect before the component is touched.
    void activationFailures()
    {
        QFETCH(FakeHost::Mode, mode);
        QFETCH(QString, hostMessage);
        QFETCH(QString, expected);
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        // Has to be set before connect, because the handler reads it when the activation arrives.
        host.mode = mode;
        host.errorMessage = hostMessage;
        WireGuardService service(&tunnel, &messenger, fast);
        try {
            test::waitFor(service.connect(config));
            QFAIL("connect succeeded");
        } catch (const WireGuardConfigException &e) {
            QCOMPARE(e.message(), expected);
        }
        // No initialize either: activation comes first, and its failure leaves nothing to undo in
        // the component.
        QVERIFY(tunnel.calls.isEmpty());
        QVERIFY(!service.isInitialized());
    }

    // Channel failures other than an error reply reach the caller unchanged.
    void activationWithoutHost()
    {
        // No FakeHost is made here, so the channel has no handler for the first connect.
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        WireGuardService service(&tunnel, &messenger, fast);
        QVERIFY_THROWS_EXCEPTION(engine::MissingHandlerException, test::waitFor(service.connect(config)));

        // The channel object is a temporary that is gone after this statement, but its handler
        // stays registered with the messenger: the next connect gets NotImplementedException and
        // no longer MissingHandlerException.
        engine::MethodChannel(&messenger, u"merlon_vpn/system_extension"_s)
            .setMethodCallHandler([](const engine::MethodCall &, engine::MethodResult result) { result.notImplemented(); });
        QVERIFY_THROWS_EXCEPTION(engine::NotImplementedException, test::waitFor(service.connect(config)));
        QVERIFY(tunnel.calls.isEmpty());
    }

    // The user approves only after the limit: the late success is ignored, the next connect asks
    // again and goes on as soon as the host answers.
    void lateApproval()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        host.mode = FakeHost::Mode::Hold;
        WireGuardService service(&tunnel, &messenger, fast);
        // Returns only once the activation limit has run out, so the held result is overdue from
        // here on.
        QCOMPARE(failureOf(service.connect(config)),
                 u"L'activation de la System Extension n'a pas ete approuvee a temps."_s);
        QCOMPARE(host.held.size(), 1);
        host.held.first().success(); // too late: nobody acts on it
        // Gives a wrongly resumed connect the chance to run; without it the check below could pass
        // merely because nothing had been processed yet.
        QCoreApplication::processEvents();
        QVERIFY(tunnel.calls.isEmpty());

        auto outcome = std::make_shared<Outcome>();
        auto task = track(service.connect(config), outcome);
        // Two held calls prove that the second connect sent a request of its own and did not take
        // up the late answer to the first.
        QTRY_COMPARE(host.held.size(), 2);
        QVERIFY(tunnel.calls.isEmpty());
        host.held.last().success();
        QTRY_COMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"start"_s}));
        tunnel.report(u"connected"_s);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->text(), QString());
    }

    // The endpoint lookup comes after activation and initialisation; no start request is sent.
    void missingEndpointSendsNoStart()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        QCOMPARE(failureOf(service.connect(u"[Interface]\nPrivateKey = x\n[Peer]\nPublicKey = y\n"_s)),
                 u"Configuration WireGuard invalide: Endpoint manquant."_s);
        QCOMPARE(host.methods, QStringList{u"activate"_s});
        QCOMPARE(tunnel.calls, QStringList{u"initialize"_s});
        // The second attempt fails on the empty value. The list of calls stays at one entry
        // because the service is already initialised.
        QCOMPARE(failureOf(service.connect(u"Endpoint ="_s)), u"Configuration WireGuard invalide: Endpoint vide."_s);
        QCOMPARE(tunnel.calls, QStringList{u"initialize"_s});
    }

    // "denied" while connect waits: listeners see disconnected, connect runs into its limit.
    void deniedWhileWaiting()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        auto subscription = service.stageStream();
        QSignalSpy spy(subscription.get(), &TunnelStageSubscription::stage);

        auto outcome = std::make_shared<Outcome>();
        auto task = track(service.connect(config), outcome);
        // The two calls are initialize and start; "denied" must arrive after the start request to
        // fall into the wait.
        QTRY_COMPARE(tunnel.calls.size(), 2);
        tunnel.report(u"denied"_s);
        // "denied" does not end the wait, so `done` comes only when the connected limit has
        // passed.
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->text(), u"Le profil VPN a ete cree, mais l'extension WireGuard n'a pas demarre."_s);
        // One event only: the time-out and the stop that follows it add none of their own, as this
        // fake reports just what the test tells it to.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).value<TunnelStage>(), TunnelStage::disconnected);
        // The half-made tunnel is taken down before the failure is reported.
        QCOMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"start"_s, u"stop"_s}));
    }

    // A stop that fails after the time-out does not hide the time-out.
    void timeoutWithFailingStop()
    {
        FakeTunnelComponent tunnel;
        // Makes the clean-up after the time-out fail too. The caller must still get the time-out
        // text and not "helper gone".
        tunnel.stopError = u"helper gone"_s;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        QCOMPARE(failureOf(service.connect(config)),
                 u"Le profil VPN a ete cree, mais l'extension WireGuard n'a pas demarre."_s);
        // Shows that the stop was really tried, without which the test would prove nothing about
        // its failure.
        QCOMPARE(tunnel.calls.last(), u"stop"_s);
    }

    // connected reported while the start request is still being answered counts, and the wait's
    // limit counts from the end of the start request.
    void connectedDuringStart()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        tunnel.startGate = Deferred<bool>();

        auto outcome = std::make_shared<Outcome>();
        auto task = track(service.connect(config), outcome);
        QTRY_COMPARE(tunnel.calls.size(), 2);
        // Reported once and not repeated, so connect must already be listening while start is
        // unanswered and must keep the value until the answer comes.
        tunnel.report(u"connected"_s);
        QTest::qWait(int(fast.connected.count()) * 3); // longer than the limit, but start is not done
        QVERIFY(!outcome->done);
        tunnel.startGate->resolve(true);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->text(), QString());
    }

    // The counterpart of connectedDuringStart: here "connected" comes only after the start request
    // has ended. Three times the limit passes first, so a limit counted from the sending of the
    // request would have expired and the outcome would carry the time-out text.
    void waitLimitCountsFromStartCompletion()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        tunnel.startGate = Deferred<bool>();

        auto outcome = std::make_shared<Outcome>();
        auto task = track(service.connect(config), outcome);
        QTRY_COMPARE(tunnel.calls.size(), 2);
        QTest::qWait(int(fast.connected.count()) * 3);
        tunnel.startGate->resolve(true);
        // The end of the start request alone is not success; connect still has to see "connected".
        QVERIFY(!outcome->done);
        tunnel.report(u"connected"_s);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->text(), QString());
    }

    // An earlier subscriber sees every event while connect waits and after it has finished.
    void subscribersAreIndependent()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService screenService(&tunnel, &messenger, fast);
        // Two services on one component, so the early subscriber and the connecting operation
        // share nothing but the tunnel.
        WireGuardService service(&tunnel, &messenger, fast);
        auto early = screenService.stageStream();
        QSignalSpy earlySpy(early.get(), &TunnelStageSubscription::stage);

        auto outcome = std::make_shared<Outcome>();
        auto task = track(service.connect(config), outcome);
        QTRY_COMPARE(tunnel.calls.size(), 2);
        tunnel.report(u"prepare"_s);
        // Subscribed after "prepare", which must therefore be absent from its list: past stages
        // are not replayed.
        auto late = service.stageStream();
        QSignalSpy lateSpy(late.get(), &TunnelStageSubscription::stage);
        tunnel.report(u"connected"_s);
        QTRY_VERIFY(outcome->done);
        tunnel.report(u"disconnecting"_s);
        // Cancelling ends this subscription alone. "disconnected" below reaches the early
        // subscriber but not this one, giving four stages against two.
        late->cancel();
        QVERIFY(!late->isActive());
        tunnel.report(u"disconnected"_s);

        const auto stages = [](const QSignalSpy &spy) {
            QList<TunnelStage> out;
            for (const auto &args : spy)
                out << args.at(0).value<TunnelStage>();
            return out;
        };
        using S = TunnelStage;
        QCOMPARE(stages(earlySpy), (QList<S>{S::preparing, S::connected, S::disconnecting, S::disconnected}));
        QCOMPARE(stages(lateSpy), (QList<S>{S::connected, S::disconnecting}));
    }

    void failuresPropagateUnchanged()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);

        // Stays set until it is reset, so both connects below fail: one checks the exception's
        // type, the other its text.
        tunnel.startError = u"Invalid configuration: PostUp is not allowed"_s;
        QVERIFY_THROWS_EXCEPTION(TunnelComponentError, test::waitFor(service.connect(config)));
        QCOMPARE(failureOf(service.connect(config)), u"Invalid configuration: PostUp is not allowed"_s);

        tunnel.startError.reset();
        auto outcome = std::make_shared<Outcome>();
        auto task = track(service.connect(config), outcome);
        // The two refused attempts have already recorded a start each, so the third belongs to
        // this connect, which is then waiting for its stage.
        QTRY_COMPARE(tunnel.calls.count(u"start"_s), 3);
        // An error on the event stream must end the wait with that same error, not with the
        // time-out text.
        tunnel.failEvents(u"La connexion au service de tunnel Merlon a été perdue."_s);
        QTRY_VERIFY(outcome->done);
        QVERIFY_THROWS_EXCEPTION(TunnelComponentError, std::rethrow_exception(outcome->error));
        QCOMPARE(outcome->text(), u"La connexion au service de tunnel Merlon a été perdue."_s);
    }

    // A failed initialise leaves the instance uninitialised; the next operation tries again, and
    // once initialised it never initialises again.
    void failedInitializeIsRetried()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        WireGuardService service(&tunnel, &messenger, fast);
        // The first two attempts fail. connect uses up one and disconnect the other, so the stage
        // query below is the first to succeed.
        tunnel.initializeFailures = 2;

        QCOMPARE(failureOf(service.connect(config)), u"initialise refused"_s);
        QVERIFY(!service.isInitialized());
        QVERIFY_THROWS_EXCEPTION(TunnelComponentError, test::waitFor(service.disconnect()));
        // No "stop" appears: disconnect gives up when the initialisation it needs fails.
        QCOMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"initialize"_s}));

        tunnel.stageAnswer = u"connected"_s;
        QCOMPARE(test::waitFor(service.currentStage()), TunnelStage::connected);
        QVERIFY(service.isInitialized());
        test::waitFor(service.disconnect());
        // An explicit initialize on an initialised service does nothing, which is why the list
        // below has three entries for it and not four.
        test::waitFor(service.initialize());
        QCOMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"initialize"_s, u"initialize"_s, u"stage"_s, u"stop"_s}));

        // Another instance initialises on its own.
        WireGuardService other(&tunnel, &messenger, fast);
        test::waitFor(other.disconnect());
        // Skips the five calls of the first service; the rest shows that the initialised state
        // belongs to the instance and not to the component.
        QCOMPARE(tunnel.calls.mid(5), (QStringList{u"initialize"_s, u"stop"_s}));
    }

    // An operation that outlives its service finishes without touching it.
    void serviceDestroyedWhileConnecting()
    {
        FakeTunnelComponent tunnel;
        engine::BinaryMessenger messenger;
        FakeHost host(&messenger);
        auto service = std::make_unique<WireGuardService>(&tunnel, &messenger, fast);
        auto outcome = std::make_shared<Outcome>();
        auto task = track(service->connect(config), outcome);
        // connect is still under way and has not been awaited. The remaining steps must run from
        // what the operation holds itself, so initialize and start are still expected; the tunnel
        // and messenger do have to live on.
        service.reset();
        QTRY_COMPARE(tunnel.calls.size(), 2);
        tunnel.report(u"connected"_s);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->text(), QString());
    }
};

// No window is needed, but the timers, the QTRY waits and the coroutines need the event loop of a
// core application.
QTEST_GUILESS_MAIN(TestWireGuardService)
#include "tst_wireguard_service.moc"
