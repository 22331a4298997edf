// The VPN screen's flows against the real dev backend (provisioning and auth), with the tunnel
// helper and the host's system extension channel played by fakes at their process boundary.
#include "app_context.h"
#include "async.h"
#include "auth_client.h"
#include "desktop_tray_service.h"
#include "devbackend_fixture.h"
#include "device_identity_service.h"
#include "errors.h"
#include "fake_secure_store.h"
#include "fake_tray_component.h"
#include "merlon_api.h"
#include "screens_support.h"
#include "vpn_screen.h"
#include "wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace merlon;
using namespace merlon::test;
using namespace std::chrono_literals;

// One backend process and one signed-in session serve the whole run, while the store, tunnel,
// messenger, host and tray are new for each test. A test builds its screen with makeScreen(),
// drives it by toggles or by stages reported from the scripted tunnel, and then compares the
// screen with the tray menu. Screen changes can be read at once; tray changes need settle() first,
// because menu rebuilds are asynchronous.
class TestVpnScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;
    // Declared before m_auth, which keeps a pointer to it, so it is destroyed after it. It is
    // separate from m_store, which holds the device keys and is replaced for every test.
    FakeSecureStore m_authStore;
    std::unique_ptr<AuthClient> m_auth;
    // Shared by all tests as the session given to new screens. A test that makes the backend
    // expire its tokens must put a valid session back here.
    AuthSession m_session;

    // The screen's services hold raw pointers to these fakes. Tests keep the screen in a local
    // variable, so it is gone before the next init() replaces them.
    std::unique_ptr<FakeSecureStore> m_store;
    std::unique_ptr<ScriptedTunnel> m_tunnel;
    std::unique_ptr<engine::BinaryMessenger> m_messenger;
    std::unique_ptr<FakeExtensionHost> m_host;
    std::unique_ptr<FakeTrayComponent> m_tray;
    QStringList m_unhandled;

    // An empty URL means the real dev backend. Without an AuthClient the screen has nothing to
    // refresh with and sends the session's token as it is; only the suspend test passes one.
    std::unique_ptr<VpnScreen> makeScreen(const QUrl &apiUrl = {}, WireGuardTimeouts timeouts = {},
                                          AuthClient *auth = nullptr)
    {
        VpnScreen::Services services;
        services.auth = auth;
        services.api = std::make_unique<MerlonApi>(apiUrl.isEmpty() ? m_backend->baseUrl() : apiUrl);
        services.identity = std::make_unique<DeviceIdentityService>(m_store.get());
        services.wireGuard = std::make_unique<WireGuardService>(m_tunnel.get(), m_messenger.get(), timeouts);
        auto screen = std::make_unique<VpnScreen>(std::move(services));
        // The session is set before start(), so the screen already has a user and a token when its
        // first toggle can arrive.
        screen->setSession(m_session);
        screen->start();
        return screen;
    }

    // Lets the spawned work of this turn (stage query, tray reports) finish.
    static void settle()
    {
        // Several turns, because one piece of spawned work can start another: a stage answer
        // changes the screen, which then reports to the tray, which rebuilds its menu.
        for (int i = 0; i < 5; ++i)
            QTest::qWait(0);
    }

    // A connection makes real HTTP requests to the backend, so the limit is well above the 5
    // seconds QTRY_VERIFY allows by default.
    static void waitIdle(VpnScreen &screen) { QTRY_VERIFY_WITH_TIMEOUT(!screen.busy(), 15000); }

    // Asks the backend itself, so a key counts as registered only if it got there. An unreadable
    // answer gives an empty list, which makes the contains() checks fail instead of passing by
    // accident.
    QStringList registeredKeys()
    {
        QStringList keys;
        const QJsonObject answer = QJsonDocument::fromJson(m_backend->admin(QStringLiteral("/_dev/devices"))).object();
        for (const QJsonValue &device : answer.value(QStringLiteral("devices")).toArray())
            keys << device.toObject().value(QStringLiteral("public_key")).toString();
        return keys;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        // A failure in initTestCase() makes Qt Test skip the test functions, so a backend that
        // can't start gives one clear message and not a failure per test.
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
        m_auth = std::make_unique<AuthClient>(&m_authStore);
        // The client learns the backend's address and key here, so this must finish before the
        // sign-in.
        merlon::test::waitFor(m_auth->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        m_session = merlon::test::waitFor(m_auth->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
    }

    void init()
    {
        m_store = std::make_unique<FakeSecureStore>();
        m_tunnel = std::make_unique<ScriptedTunnel>();
        m_messenger = std::make_unique<engine::BinaryMessenger>();
        m_host = std::make_unique<FakeExtensionHost>(m_messenger.get());
        m_tray = std::make_unique<FakeTrayComponent>();
        m_unhandled.clear();
        setUnhandledErrorHandler([this](std::exception_ptr e) { m_unhandled << errorText(e); });
        // No test in this class chooses "quit", so any call of the callback is a failure.
        DesktopTrayService::configure(m_tray.get(), m_messenger.get(), [] { QFAIL("quit"); });
        // The first menu is built before any screen exists, so m_tray->item() has a menu to read
        // in every test.
        merlon::test::waitFor(DesktopTrayService::initialize());
    }

    void cleanup()
    {
        // Errors from spawned work may still be on their way when a test function returns. They
        // have to arrive before the list is checked, or they would be lost or blamed on the next
        // test.
        settle();
        QVERIFY2(m_unhandled.isEmpty(), qPrintable(m_unhandled.join(QStringLiteral("; "))));
        DesktopTrayService::configure(nullptr, nullptr);
        setUnhandledErrorHandler({});
        // The pusher is static and, in the settings test, captures local variables by reference,
        // so it must not outlive that test.
        VpnScreen::setPagePusher({});
    }

    void startRegistersQueriesAndReports()
    {
        // The gate holds back the answer to the stage query, which makes the state between start()
        // and the answer observable.
        m_tunnel->stageGate = Deferred<bool>();
        m_tunnel->stageAnswer = QStringLiteral("connected");
        auto screen = makeScreen();
        settle();
        // Before the query answers: disconnected, switch enabled, tray toggle enabled.
        QVERIFY(DesktopTrayService::hasToggleHandler());
        QCOMPARE(m_tunnel->count(QStringLiteral("stage")), 1);
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN déconnecté"));
        QVERIFY(!screen->isTransitioning());
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);

        // The screen takes over a tunnel that was already up when it opened. No message appears,
        // since the user asked for nothing.
        m_tunnel->stageGate->resolve(true);
        QTRY_VERIFY(screen->connected());
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN connecté"));
        QTRY_COMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        QVERIFY(!screen->hasMessage());

        // The end unregisters the handler: the toggle item is disabled.
        screen.reset();
        // Closing the screen starts a tray rebuild that nobody waits for; the disabled item can be
        // read only after it has arrived.
        settle();
        QVERIFY(!DesktopTrayService::hasToggleHandler());
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
    }

    // A stage can have the "in progress" label without being a transition: "wait_connection" reads
    // "Connexion en cours" but leaves the switch usable, while "prepare" has the same label and
    // locks it. An unknown code, a missing value and a failed query all fall back to disconnected.
    void initialStage_data()
    {
        QTest::addColumn<QString>("answer"); // "<none>": no value; "<error>": the query fails
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("transitioning");
        QTest::newRow("denied") << "denied" << "Permission refusée" << false;
        QTest::newRow("no value") << "<none>" << "VPN déconnecté" << false;
        QTest::newRow("unknown code") << "sleeping" << "VPN déconnecté" << false;
        QTest::newRow("failed query") << "<error>" << "VPN déconnecté" << false;
        QTest::newRow("waiting") << "wait_connection" << "Connexion en cours" << false;
        QTest::newRow("preparing") << "prepare" << "Connexion en cours" << true;
        QTest::newRow("disconnecting") << "disconnecting" << "Deconnexion en cours" << true;
    }

    void initialStage()
    {
        QFETCH(QString, answer);
        QFETCH(QString, label);
        QFETCH(bool, transitioning);
        // Both outcomes of the query, a value and an error, are released by the same gate, so each
        // row goes through the late-answer path.
        m_tunnel->stageGate = Deferred<bool>();
        if (answer == QLatin1String("<none>"))
            m_tunnel->stageAnswer.reset();
        else if (answer == QLatin1String("<error>"))
            m_tunnel->stageError = QStringLiteral("helper unreachable");
        else
            m_tunnel->stageAnswer = answer;
        auto screen = makeScreen();
        m_tunnel->stageGate->resolve(true);
        QTRY_COMPARE(screen->statusLabel(), label);
        QCOMPARE(screen->isTransitioning(), transitioning);
        // A failed query is not shown to the user, and cleanup() also checks that it didn't
        // surface as an unhandled error.
        QVERIFY(!screen->hasMessage());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).disabled, transitioning);
    }

    // Events and query answers don't map alike: "denied" as an event reads as disconnected,
    // whereas the initial query shows "Permission refusée" for it.
    void stageEvents_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("transitioning");
        QTest::newRow("connected") << "connected" << "VPN connecté" << false;
        QTest::newRow("connecting") << "connecting" << "Connexion en cours" << true;
        QTest::newRow("authenticating") << "authenticating" << "Connexion en cours" << true;
        QTest::newRow("preparing") << "prepare" << "Connexion en cours" << true;
        QTest::newRow("waiting") << "wait_connection" << "Connexion en cours" << false;
        QTest::newRow("disconnecting") << "disconnecting" << "Deconnexion en cours" << true;
        QTest::newRow("denied as an event") << "denied" << "VPN déconnecté" << false;
        QTest::newRow("reconnect") << "reconnect" << "Reconnexion en cours" << false;
        QTest::newRow("no connection") << "no_connection" << "VPN déconnecté" << false;
        QTest::newRow("exiting") << "exiting" << "VPN déconnecté" << false;
        QTest::newRow("unknown") << "sleeping" << "VPN déconnecté" << false;
    }

    void stageEvents()
    {
        QFETCH(QString, code);
        QFETCH(QString, label);
        QFETCH(bool, transitioning);
        auto screen = makeScreen();
        // The initial stage query must be over first, or its late answer could overwrite the stage
        // reported below.
        settle();
        m_tunnel->report(code);
        // Read without turning the event loop: the screen follows a report synchronously, while
        // the tray needs the settle() further down.
        QCOMPARE(screen->statusLabel(), label);
        QCOMPARE(screen->isTransitioning(), transitioning);
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).disabled, transitioning);
        // The tray offers a stop whenever the tunnel is held, not only when it is up. For
        // "reconnect" the item is therefore "disconnect" and enabled, since that stage is not a
        // transition.
        const bool held = code == QLatin1String("connected") || code == QLatin1String("reconnect");
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label,
                 held ? QStringLiteral("disconnect") : QStringLiteral("connect"));
    }

    // The helper holds the tunnel and blocks traffic while it reconnects: the screen and the
    // tray say so, and the switch and the tray's toggle stop the tunnel instead of starting one.
    void reconnectOffersTheStop_data()
    {
        QTest::addColumn<bool>("fromTray");
        QTest::newRow("switch") << false;
        QTest::newRow("tray") << true;
    }

    void reconnectOffersTheStop()
    {
        QFETCH(bool, fromTray);
        auto screen = makeScreen();
        settle();
        m_tunnel->report(QStringLiteral("reconnect"));
        QCOMPARE(screen->statusLabel(), QStringLiteral("Reconnexion en cours"));
        QCOMPARE(screen->stageNotice(), QStringLiteral("Le trafic est bloqué jusqu’à la reconnexion. "
                                                       "Déconnectez le VPN pour le débloquer."));
        QVERIFY(screen->holdsTunnel());
        settle();
        // This extra item exists only while reconnecting. It is disabled because it informs and
        // can't be chosen.
        const auto status = m_tray->item(QStringLiteral("reconnecting"));
        QCOMPARE(status.label, QStringLiteral("Reconnexion en cours, trafic bloqué"));
        QVERIFY(status.disabled);

        if (fromTray)
            screen->toggleFromTray();
        else
            screen->toggle(!screen->holdsTunnel()); // what the switch asks for
        waitIdle(*screen);
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), 1);
        // Treating "not connected" as "off" would start a second tunnel here instead of stopping
        // the held one; the zero count rules that out.
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), 0);
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QVERIFY(screen->stageNotice().isEmpty());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        // item() gives an entry with an empty key when the menu has no such item, so this checks
        // that the status line is gone.
        QCOMPARE(m_tray->item(QStringLiteral("reconnecting")).key, QString());
    }

    void connectAndDisconnect()
    {
        auto screen = makeScreen();
        settle();
        screen->toggle(true);
        // Busy is set before toggle() returns, so a second tap in the same turn already finds the
        // switch locked.
        QVERIFY(screen->busy());
        QVERIFY(screen->isTransitioning());
        settle();
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        waitIdle(*screen);

        QCOMPARE(screen->stage(), TunnelStage::connected);
        QCOMPARE(screen->message(), QStringLiteral("Votre connection est sécurisée et non censurée"));
        QVERIFY(screen->messageIsSuccess());
        QVERIFY(screen->hasProvisioning());
        QCOMPARE(screen->deviceName(), QStringLiteral("Merlon macOS"));
        QVERIFY2(screen->assignedIp().startsWith(QStringLiteral("10.66.0.")), qPrintable(screen->assignedIp()));

        // The chain ran through: identity stored, key registered, config with our private key.
        const QString publicKey = m_store->entries.value(DeviceIdentityService::publicKeyKey);
        const QString privateKey = m_store->entries.value(DeviceIdentityService::privateKeyKey);
        // Three places are compared: the keys in the local store, the public key known to the
        // backend and the private key in the configuration given to the tunnel. They must belong
        // to one identity, or the server would not recognise the device.
        QVERIFY(registeredKeys().contains(publicKey));
        QVERIFY(m_tunnel->lastConfig.contains(privateKey));
        QCOMPARE(m_tunnel->lastServerAddress, QStringLiteral("127.0.0.1:51820"));
        QCOMPARE(m_host->activations, 1);
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);

        // The labels of the disconnection, in order: never disconnected before disconnecting.
        QStringList labels;
        // The connection is kept in a variable so that recording can be ended after the
        // disconnection. The exact list also catches a repeated signal, which would add a label
        // twice.
        const auto labelConnection = connect(screen.get(), &VpnScreen::stageChanged, this,
                                             [&] { labels << screen->statusLabel(); });
        screen->toggle(false);
        waitIdle(*screen);
        disconnect(labelConnection);
        QCOMPARE(labels, (QStringList{QStringLiteral("Deconnexion en cours"), QStringLiteral("VPN déconnecté")}));
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), 1);
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QCOMPARE(screen->message(), QStringLiteral("Votre connection n'est pas sécurisée"));
        QVERIFY(!screen->messageIsSuccess());
        QVERIFY(screen->hasProvisioning()); // kept across disconnections
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));

        // The next connection runs the whole chain again, and registers a regenerated key.
        DeviceIdentityService other(m_store.get());
        const DeviceIdentity regenerated = merlon::test::waitFor(other.regenerateKeys());
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->stage(), TunnelStage::connected);
        QCOMPARE(m_host->activations, 2);
        QVERIFY(registeredKeys().contains(regenerated.publicKey));
        QVERIFY(m_tunnel->lastConfig.contains(regenerated.privateKey));
    }

    void connectReadsTheCurrentToken()
    {
        auto screen = makeScreen();
        // Only the token is replaced, so the user and the rest of the session stay valid and the
        // backend's refusal can only come from the token.
        AuthSession stale = m_session;
        stale.accessToken = QStringLiteral("not-a-token");
        screen->setSession(stale);
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QCOMPARE(screen->message(), QStringLiteral("Unauthorized"));
        // The refusal ends the chain before the tunnel is touched. The same screen then connects
        // with the good session, so the token is read at each connection and not stored when the
        // screen starts.
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), 0);

        // A refreshed session handed over later is the one the next connection uses.
        screen->setSession(m_session);
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->stage(), TunnelStage::connected);
    }

    // Qt's timers stand still while the machine sleeps: after a night the refresh timer has
    // not fired yet, but the token has expired. The connection refreshes it before sending it.
    void connectAfterASuspendSendsAFreshToken()
    {
        FakeSecureStore authStore;
        // The clock is set by hand and starts at an arbitrary value; only differences matter. The
        // client reads it through a reference, so it is declared before the client and outlives
        // it.
        qint64 steadyMs = 1'000'000'000;
        AuthClient auth(&authStore);
        // Installed before the sign-in, so the token's age is counted on this clock from the
        // beginning.
        auth.setSteadyClock([&] { return steadyMs; });
        merlon::test::waitFor(auth.initialize(m_backend->baseUrl(), m_backend->anonKey()));
        const AuthSession before =
            merlon::test::waitFor(auth.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        // The screen is declared after the client it points to, and so is destroyed first.
        auto screen = makeScreen({}, {}, &auth);
        screen->setSession(before);
        // Both sides have to move. The backend stops accepting the old tokens, and the clock jumps
        // 8 × 3600 × 1000 = 28,800,000 ms so that the client can tell its token is old. With only
        // the first, the stale token would be sent and refused.
        m_backend->admin(QStringLiteral("/_dev/expire-all"));
        steadyMs += qint64(8) * 3600 * 1000;

        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->message(), QStringLiteral("Votre connection est sécurisée et non censurée"));
        QCOMPARE(screen->stage(), TunnelStage::connected);
        // The success message alone could come from an old token still being accepted; a changed
        // token proves that the refresh took place.
        QVERIFY(auth.currentSession()->accessToken != before.accessToken);

        // Every token issued so far has expired: the other tests go on with a fresh one.
        merlon::test::waitFor(m_auth->refreshSession());
        m_session = *m_auth->currentSession();
    }

    // Each row breaks one step of the connection and names the message the user gets. Most texts
    // are passed through from the failing step; "extension-bare" gives no text, so the screen
    // falls back to its own sentence.
    void connectFailure_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("message");
        QTest::newRow("identity") << "identity" << "Trousseau verrouillé";
        QTest::newRow("registration") << "registration" << "Clef publique invalide";
        QTest::newRow("configuration") << "configuration" << "Configuration WireGuard invalide: Endpoint manquant.";
        QTest::newRow("extension refused") << "extension" << "L'utilisateur a refusé l'extension";
        QTest::newRow("extension without message") << "extension-bare" << "Impossible d'activer la System Extension WireGuard.";
        QTest::newRow("start") << "start" << "helper unreachable";
        QTest::newRow("time-out") << "timeout" << "Le profil VPN a ete cree, mais l'extension WireGuard n'a pas demarre.";
    }

    void connectFailure()
    {
        QFETCH(QString, step);
        QFETCH(QString, message);
        // Listens in every row, but only the rows that set apiUrl use it. The others keep an empty
        // URL and run against the dev backend, so their earlier steps really succeed.
        FixedAnswerServer server;
        QVERIFY(server.listen());
        QUrl apiUrl;
        WireGuardTimeouts timeouts;
        if (step == QLatin1String("identity")) {
            m_store->failRead = [](const QString &) { return std::optional<QString>(QStringLiteral("Trousseau verrouillé")); };
        } else if (step == QLatin1String("registration")) {
            // The text shown to the user is the answer's statusMessage, not the HTTP status.
            server.status = 422;
            server.body = R"({"statusCode":422,"statusMessage":"Clef publique invalide"})";
            apiUrl = server.url();
        } else if (step == QLatin1String("configuration")) {
            // A record of the right form whose own configuration text has no endpoint.
            server.body = R"({"config":"[Interface]\nPrivateKey = x\n","device":{"id":1,"device_id":"d",
                "name":"Merlon macOS","public_key":"p","assigned_ip":"10.66.0.9","assigned_ipv6":null,
                "server":{"id":1,"name":"dev-1","country":"CH","hostname":"dev-1.merlon.test","public_ip":"127.0.0.1",
                "wg_public_key":"k","wg_port":51820,"dns":"1.1.1.1","allowed_ips":"0.0.0.0/0","keepalive_seconds":25}}})";
            apiUrl = server.url();
        } else if (step == QLatin1String("extension")) {
            m_host->answer = FakeExtensionHost::Answer::Error;
            m_host->errorMessage = message;
        } else if (step == QLatin1String("extension-bare")) {
            m_host->answer = FakeExtensionHost::Answer::Error;
        } else if (step == QLatin1String("start")) {
            m_tunnel->startError = message;
        } else if (step == QLatin1String("timeout")) {
            m_tunnel->reportConnected = false; // it reports connecting, never connected
            // Starting succeeds in this row, and the failure comes from waiting for "connected".
            // The short limit keeps the test quick.
            timeouts.connected = 50ms;
        }
        // The screen is built after the step is chosen because the URL and the time-outs are fixed
        // when its services are created.
        auto screen = makeScreen(apiUrl, timeouts);
        settle();
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->message(), message);
        QVERIFY(!screen->messageIsSuccess());
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN déconnecté"));
        QVERIFY(!screen->isTransitioning());
        // In the extension, start and time-out rows the dev backend did register the device, yet
        // the screen keeps no provisioning: it is kept only for a connection that completes.
        QVERIFY(!screen->hasProvisioning());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        // Until the next stage event.
        m_tunnel->report(QStringLiteral("connecting"));
        QCOMPARE(screen->statusLabel(), QStringLiteral("Connexion en cours"));
    }

    // The opposite of a failed start, which ends as disconnected: when the stop fails, the tunnel
    // is still up, so the screen must go on saying connected and must leave the switch free for
    // another try.
    void disconnectFailureKeepsTheStage()
    {
        auto screen = makeScreen();
        screen->toggle(true);
        waitIdle(*screen);
        QVERIFY(screen->connected());
        m_tunnel->stopError = QStringLiteral("stop refused");
        screen->toggle(false);
        waitIdle(*screen);
        QCOMPARE(screen->message(), QStringLiteral("stop refused"));
        QVERIFY(screen->connected());
        QVERIFY(!screen->isTransitioning());
    }

    void tapsAndTrayTogglesIgnoredInTransition()
    {
        auto screen = makeScreen();
        settle();
        // Holds the tunnel's start open, which keeps the screen in the middle of a connection for
        // as long as the test needs.
        m_tunnel->startGate = Deferred<bool>();
        screen->toggle(true);
        QTRY_COMPARE(m_tunnel->count(QStringLiteral("start")), 1);
        // A connection reads the device keys from the store, so an unchanged log shows that none
        // of the four requests below began a second one, not even its first step.
        const int reads = int(m_store->log.size());
        screen->toggle(true);
        screen->toggle(false);
        m_tray->choose(QStringLiteral("toggle_vpn"));
        screen->toggleFromTray();
        settle();
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), 1);
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), 0);
        QCOMPARE(int(m_store->log.size()), reads);
        QCOMPARE(m_host->activations, 1);
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        m_tunnel->startGate->resolve(true);
        waitIdle(*screen);
        QVERIFY(screen->connected());

        // A transition reported by the tunnel (a stop from elsewhere) also ignores taps.
        m_tunnel->report(QStringLiteral("disconnecting"));
        // Here the screen itself is not busy; only the reported stage makes this a transition.
        // Taps must be ignored on either ground.
        screen->toggle(false);
        m_tray->choose(QStringLiteral("toggle_vpn"));
        settle();
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), 0);
        QVERIFY(!screen->busy());
    }

    void waitingConnectionAllowsAFullConnection()
    {
        auto screen = makeScreen();
        settle();
        m_tunnel->report(QStringLiteral("wait_connection"));
        QCOMPARE(screen->statusLabel(), QStringLiteral("Connexion en cours"));
        QVERIFY(!screen->isTransitioning());
        settle();
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        // The label already says a connection is in progress, but the tunnel is only waiting, so a
        // tap must run the complete chain and not be taken for a repeat.
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), 1);
        QVERIFY(screen->connected());
    }

    void trayToggleConnectsAndDisconnects()
    {
        auto screen = makeScreen();
        settle();
        // Goes through the handler the screen registered with the tray service, unlike
        // toggleFromTray(), which calls the screen directly.
        m_tray->choose(QStringLiteral("toggle_vpn"));
        QVERIFY(screen->busy());
        waitIdle(*screen);
        QVERIFY(screen->connected());
        // The tray has to show the connected state before it is clicked again, as it would for a
        // user; until the rebuild arrives its toggle may still be disabled.
        settle();
        m_tray->choose(QStringLiteral("toggle_vpn"));
        waitIdle(*screen);
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), 1);
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
    }

    void screenClosedMidConnection()
    {
        auto screen = makeScreen();
        settle();
        m_tunnel->startGate = Deferred<bool>();
        screen->toggle(true);
        QTRY_COMPARE(m_tunnel->count(QStringLiteral("start")), 1);
        // Tray updates caused by the start itself must be through before the screen goes, so that
        // the count taken below is stable.
        settle();
        // Destroyed while its connection still waits for the tunnel. The steps that follow must
        // not touch the screen once they resume.
        screen.reset();
        settle();
        QVERIFY(!DesktopTrayService::hasToggleHandler());
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        // Taken after the rebuild caused by unregistering, so any further menu would have to come
        // from the closed screen.
        const int menus = int(m_tray->menus.size());

        // The tunnel service goes on to the end of its own steps; nothing reaches the tray.
        m_tunnel->startGate->resolve(true);
        QTRY_COMPARE(m_tunnel->current, QStringLiteral("connected"));
        settle();
        QCOMPARE(int(m_tray->menus.size()), menus);
        // The last state reported was a running connection, and a closed screen reports nothing
        // more, so the service stays busy. Together with the missing handler this keeps the toggle
        // disabled.
        QVERIFY(DesktopTrayService::isBusy());
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
    }

    // The helper goes away under a connected tunnel: the screen and the tray stop claiming a
    // tunnel, and follow the helper's stage again once it reports.
    void helperLostAndBack()
    {
        auto screen = makeScreen();
        screen->toggle(true);
        waitIdle(*screen);
        QVERIFY(screen->connected());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));

        // The stage becomes noConnection and not disconnected: nobody asked for a stop. Both have
        // the same label, and the toggle stays enabled so that the user can connect again.
        m_tunnel->loseHelper();
        QCOMPARE(screen->stage(), TunnelStage::noConnection);
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN déconnecté"));
        QVERIFY(!screen->isTransitioning());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);

        // The report alone brings the screen back to connected, without a toggle or a new
        // connection.
        m_tunnel->report(QStringLiteral("connected"));
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN connecté"));
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
    }

    void lastWriterWinsOnStage()
    {
        auto screen = makeScreen();
        screen->toggle(true);
        waitIdle(*screen);
        QVERIFY(screen->connected());
        // A report after the connection has completed replaces the stage but not the message,
        // which belongs to the user's last action and stays until the next one.
        m_tunnel->report(QStringLiteral("no_connection"));
        QCOMPARE(screen->stage(), TunnelStage::noConnection);
        QCOMPARE(screen->message(), QStringLiteral("Votre connection est sécurisée et non censurée"));
    }

    void openSettingsHandsTheUserOver()
    {
        QString url;
        QVariantMap properties;
        // Stands in for the page navigation and only records its arguments, so no QML is loaded.
        VpnScreen::setPagePusher([&](const QString &u, const QVariantMap &p) {
            url = u;
            properties = p;
        });
        auto screen = makeScreen();
        screen->openSettings();
        QCOMPARE(url, QStringLiteral("qrc:/Merlon/src/screens/SettingsScreenView.qml"));
        // value<AuthUser>() gives a default user if the property is absent or has another type, so
        // the comparison with the session's user catches both.
        QCOMPARE(properties.value(QStringLiteral("user")).value<AuthUser>(), m_session.user);
    }
};

// The class is declared in this source file, so its moc output has to be included below for the
// signals, slots and test functions to be found.
QTEST_MAIN(TestVpnScreen)
#include "tst_vpn_screen.moc"
