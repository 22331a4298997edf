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
#include "tunnel_status.h"
#include "vpn_screen.h"
#include "vpn_settings_service.h"
#include "wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace merlon;
using namespace merlon::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {
// What the tunnel component says when the helper is not running (the helper client's words).
QString tunnelHelperNotRunningText()
{
    return QStringLiteral("Le service de tunnel Merlon VPN n'est pas démarré. Démarrez-le avec "
                          "«\u00a0sudo systemctl start merlon-tunneld\u00a0», puis réessayez.");
}
} // namespace

// Drives the VPN screen through whole connections: identity from the store, registration at a real
// dev backend, activation of the extension, start of the tunnel, and the resulting stage on screen
// and in the tray. The backend and the signed-in session last for the whole class, while stores,
// tunnel, messenger, extension host and tray are new for each data row. makeScreen() joins them
// and starts the screen. The screen follows the fake tunnel's reports at once, but the tray
// follows through spawned rebuilds, so tests call settle() before reading a tray item and
// waitIdle() before judging a flow's outcome.
class TestVpnScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;
    FakeSecureStore m_authStore;
    std::unique_ptr<AuthClient> m_auth;
    // Shared by the tests. One that expires the backend's tokens must refresh m_auth and store the
    // new session here, or the tests after it would send a dead token.
    AuthSession m_session;

    std::unique_ptr<FakeSecureStore> m_store;
    std::unique_ptr<ScriptedTunnel> m_tunnel;
    std::unique_ptr<engine::BinaryMessenger> m_messenger;
    std::unique_ptr<FakeExtensionHost> m_host;
    std::unique_ptr<FakeTrayComponent> m_tray;
    // Errors from work nobody awaits; cleanup() fails the test if there are any.
    QStringList m_unhandled;

    // An empty apiUrl means the dev backend. Without an auth client the screen can only send the
    // token of the session it was given; pass one to test refreshing. The services hold raw
    // pointers to the fixtures, so the screen has to end before init() replaces them. No settings
    // service is passed, so tests of the start-up connection build their own screen.
    std::unique_ptr<VpnScreen> makeScreen(const QUrl &apiUrl = {}, WireGuardTimeouts timeouts = {},
                                          AuthClient *auth = nullptr)
    {
        VpnScreen::Services services;
        services.auth = auth;
        services.api = std::make_unique<MerlonApi>(apiUrl.isEmpty() ? m_backend->baseUrl() : apiUrl);
        services.identity = std::make_unique<DeviceIdentityService>(m_store.get());
        services.wireGuard = std::make_unique<WireGuardService>(m_tunnel.get(), m_messenger.get(), timeouts);
        auto screen = std::make_unique<VpnScreen>(std::move(services));
        screen->setSession(m_session);
        screen->start();
        return screen;
    }

    // Lets the spawned work of this turn (stage query, tray reports) finish.
    static void settle()
    {
        // One turn is not enough for a chain such as stage answer, then screen, then tray rebuild,
        // where each link is queued by the one before.
        for (int i = 0; i < 5; ++i)
            QTest::qWait(0);
    }

    // Allows 15 seconds, because a connection includes real requests to the backend. On a time-out
    // the macro marks the test as failed but returns only from this helper, so the caller's next
    // checks still run.
    static void waitIdle(VpnScreen &screen) { QTRY_VERIFY_WITH_TIMEOUT(!screen.busy(), 15000); }

    // Asks the backend which keys it holds, so a test can prove that a registration arrived and
    // not merely that the screen believes it did. Devices of earlier tests are in the list too, so
    // callers look for a key and do not count.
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
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
        m_auth = std::make_unique<AuthClient>(&m_authStore);
        merlon::test::waitFor(m_auth->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        // One sign-in serves all tests; the session is copied, and makeScreen() hands that copy to
        // each screen.
        m_session = merlon::test::waitFor(m_auth->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
    }

    void init()
    {
        m_store = std::make_unique<FakeSecureStore>();
        m_tunnel = std::make_unique<ScriptedTunnel>();
        m_messenger = std::make_unique<engine::BinaryMessenger>();
        // Answers the extension calls on the same messenger that the tunnel service uses, so it
        // has to exist before a connection starts.
        m_host = std::make_unique<FakeExtensionHost>(m_messenger.get());
        m_tray = std::make_unique<FakeTrayComponent>();
        m_unhandled.clear();
        setUnhandledErrorHandler([this](std::exception_ptr e) { m_unhandled << errorText(e); });
        // No test here chooses the quit item, so a call of this callback is itself a failure.
        DesktopTrayService::configure(m_tray.get(), m_messenger.get(), [] { QFAIL("quit"); });
        merlon::test::waitFor(DesktopTrayService::initialize());
    }

    void cleanup()
    {
        // Lets the last spawned work end while the fakes it uses are still attached and before the
        // error list is read.
        settle();
        QVERIFY2(m_unhandled.isEmpty(), qPrintable(m_unhandled.join(QStringLiteral("; "))));
        DesktopTrayService::configure(nullptr, nullptr);
        setUnhandledErrorHandler({});
        // openSettingsHandsTheUserOver() installs a function that refers to its own local
        // variables, so it must not outlive that test.
        VpnScreen::setPagePusher({});
    }

    void startRegistersQueriesAndReports()
    {
        // Holds back the answer to the stage query, so the screen can be examined in the state it
        // has before it knows anything about the tunnel.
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

        // The answer now arrives and corrects the first guess: the tunnel was already up when the
        // screen opened.
        m_tunnel->stageGate->resolve(true);
        QTRY_VERIFY(screen->connected());
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN connecté"));
        QTRY_COMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        // A tunnel found at start is not the outcome of a flow on this screen, so it changes the
        // status but leaves no message.
        QVERIFY(!screen->hasMessage());

        // The end unregisters the handler: the toggle item is disabled.
        screen.reset();
        settle();
        QVERIFY(!DesktopTrayService::hasToggleHandler());
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
    }

    // "Connect at start-up": the first screen of the process connects on its own only when the
    // helper has the setting on and nothing is up or coming up; later screens never do.
    void connectsAtStartup_data()
    {
        QTest::addColumn<bool>("settingOn");
        QTest::addColumn<QString>("stageAtStart");
        QTest::addColumn<bool>("settingsReadable");
        QTest::addColumn<bool>("connects");
        QTest::newRow("on, nothing up") << true << "disconnected" << true << true;
        // The stage is disconnected as in the row above, but the helper blocks traffic until a VPN
        // is up. The block must not count as a tunnel that is already there.
        QTest::newRow("on, blocked by always require") << true << "disconnected" << true << true;
        QTest::newRow("on, the helper brought the tunnel back at boot") << true << "connected" << true << false;
        QTest::newRow("on, a tunnel coming up") << true << "connecting" << true << false;
        QTest::newRow("off") << false << "disconnected" << true << false;
        // Settings that cannot be read count as "do not connect", and the failure must not surface
        // as an unhandled error either.
        QTest::newRow("settings unreadable") << true << "disconnected" << false << false;
    }

    void connectsAtStartup()
    {
        QFETCH(bool, settingOn);
        QFETCH(QString, stageAtStart);
        QFETCH(bool, settingsReadable);
        QFETCH(bool, connects);
        // The start-up connection is allowed once per process. Without this reset the first row
        // would use it up and the later rows would prove nothing.
        VpnScreen::resetStartupConnection();
        m_tunnel->stageAnswer = stageAtStart;
        m_tunnel->heldSettings.connectAtStartup = settingOn;
        if (!settingsReadable)
            m_tunnel->settingsError = QStringLiteral("the helper keeps no settings");
        // The row's name selects the block, not a column, so renaming the row would silently turn
        // it into a copy of the first one.
        if (QString::fromLatin1(QTest::currentDataTag()).contains(u"always require"))
            m_tunnel->blockForAlwaysRequire();
        // Like makeScreen() but with a settings service, through which the screen learns whether
        // to connect at start.
        const auto makeStartupScreen = [this] {
            VpnScreen::Services services;
            services.api = std::make_unique<MerlonApi>(m_backend->baseUrl());
            services.identity = std::make_unique<DeviceIdentityService>(m_store.get());
            services.wireGuard = std::make_unique<WireGuardService>(m_tunnel.get(), m_messenger.get());
            services.vpnSettings = std::make_unique<VpnSettingsService>(m_tunnel.get(), QStringList{});
            auto screen = std::make_unique<VpnScreen>(std::move(services));
            screen->setSession(m_session);
            screen->start();
            return screen;
        };
        auto screen = makeStartupScreen();
        // The settings are read once in every row, including those that end without a connection.
        QTRY_COMPARE(m_tunnel->count(QStringLiteral("settings")), 1);
        settle();
        waitIdle(*screen);
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), connects ? 1 : 0);
        if (connects) {
            QTRY_VERIFY(screen->connected());
            // Once the tunnel is up, the block from "always require" must be gone from the status
            // as well.
            QVERIFY(!screen->status().trafficBlocked);
        }
        // A later screen of the same process (a sign-out, a new sign-in) leaves it to the user.
        m_tunnel->stageAnswer = QStringLiteral("disconnected");
        screen.reset();
        auto later = makeStartupScreen();
        settle();
        waitIdle(*later);
        // Still 1: a later screen does not even ask for the setting, although nothing is up and
        // the setting may be on.
        QCOMPARE(m_tunnel->count(QStringLiteral("settings")), 1);
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), connects ? 1 : 0);
    }

    // The answer to the first query and a later event are judged differently: "denied" shows the
    // refused permission here, but plain disconnected in stageEvents_data(). A missing value, an
    // unknown code and a failed query all fall back to disconnected. "wait_connection" has the
    // connecting label without counting as a transition, so the switch stays usable.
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
        // With the gate closed, the answer is sure to come after start() has returned, as with a
        // real helper.
        m_tunnel->stageGate = Deferred<bool>();
        // The two markers set up cases no stage code can express: an answer without a value, and a
        // query that fails.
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
        // Even the failed query stays quiet; a message is kept for something the user asked for.
        QVERIFY(!screen->hasMessage());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).disabled, transitioning);
    }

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

    // The label is read straight after the report, because the screen takes the event in the same
    // call. The tray item is read only after settle(), because its rebuild is spawned.
    void stageEvents()
    {
        QFETCH(QString, code);
        QFETCH(QString, label);
        QFETCH(bool, transitioning);
        auto screen = makeScreen();
        settle();
        m_tunnel->report(code);
        QCOMPARE(screen->statusLabel(), label);
        QCOMPARE(screen->isTransitioning(), transitioning);
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).disabled, transitioning);
        // The toggle offers a stop only while a tunnel is held, and a reconnecting one still
        // counts. During "disconnecting" the label is already "connect", but the item is disabled.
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
        // This, not connected(), decides what the switch asks for: a reconnecting tunnel is not
        // connected but still has to be stopped.
        QVERIFY(screen->holdsTunnel());
        settle();
        const auto status = m_tray->item(QStringLiteral("reconnecting"));
        QCOMPARE(status.label, QStringLiteral("Reconnexion en cours, trafic bloqué"));
        // The line only informs, so it must not be selectable.
        QVERIFY(status.disabled);

        // Both paths must lead to a stop. The tray path lets the screen choose the direction; the
        // switch passes the opposite of holdsTunnel(), here false.
        if (fromTray)
            screen->toggleFromTray();
        else
            screen->toggle(!screen->holdsTunnel()); // what the switch asks for
        waitIdle(*screen);
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), 1);
        // A start here would mean that the toggle had taken "not connected" for "no tunnel".
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), 0);
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QVERIFY(screen->stageNotice().isEmpty());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        // An empty key means the item is no longer in the menu.
        QCOMPARE(m_tray->item(QStringLiteral("reconnecting")).key, QString());
    }

    // Walks one screen through connecting, disconnecting and connecting again with a regenerated
    // key, and checks each end of the chain: store, backend, extension host, tunnel and tray.
    void connectAndDisconnect()
    {
        auto screen = makeScreen();
        settle();
        screen->toggle(true);
        // True before the event loop has turned, so a second tap right after the first already
        // finds the switch locked.
        QVERIFY(screen->busy());
        QVERIFY(screen->isTransitioning());
        settle();
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        waitIdle(*screen);

        QCOMPARE(screen->stage(), TunnelStage::connected);
        QCOMPARE(screen->message(), QStringLiteral("Votre connection est sécurisée et non censurée"));
        QVERIFY(screen->messageIsSuccess());
        QVERIFY(screen->hasProvisioning());
        QCOMPARE(screen->deviceName(), QStringLiteral("Merlon Linux"));
        // Only the network part is compared, because the backend picks the last number and earlier
        // tests may have taken some.
        QVERIFY2(screen->assignedIp().startsWith(QStringLiteral("10.66.0.")), qPrintable(screen->assignedIp()));

        // The chain ran through: identity stored, key registered, config with our private key.
        const QString publicKey = m_store->entries.value(DeviceIdentityService::publicKeyKey);
        const QString privateKey = m_store->entries.value(DeviceIdentityService::privateKeyKey);
        QVERIFY(registeredKeys().contains(publicKey));
        // The backend is asked for the public key alone; the private key has to be put into the
        // configuration on this side, from the store.
        QVERIFY(m_tunnel->lastConfig.contains(privateKey));
        QCOMPARE(m_tunnel->lastServerAddress, QStringLiteral("127.0.0.1:51820"));
        // Each connection asks for the extension once; the second connection below brings the
        // count to 2.
        QCOMPARE(m_host->activations, 1);
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);

        // The labels of the disconnection, in order: never disconnected before disconnecting.
        QStringList labels;
        // Records each label as it appears. Comparing only the final one would miss a short jump
        // to disconnected before the stop had begun.
        const auto labelConnection = connect(screen.get(), &VpnScreen::stageChanged, this,
                                             [&] { labels << screen->statusLabel(); });
        screen->toggle(false);
        waitIdle(*screen);
        // The lambda refers to labels, which is destroyed before screen, so it must not stay
        // connected to the screen's signals.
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
        // A second service on the same store changes the keys behind the screen's back. The
        // screen's own service has to read the store again on the next connection, or it would
        // register the old key.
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
        // Built without an auth client, so nothing can refresh this token and the backend's
        // refusal comes through as the message.
        AuthSession stale = m_session;
        stale.accessToken = QStringLiteral("not-a-token");
        screen->setSession(stale);
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QCOMPARE(screen->message(), QStringLiteral("Unauthorized"));
        // The refusal comes at registration, before the tunnel is touched.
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
        // The client's clock is replaced by this variable, so the test can let hours pass at once.
        // It is declared before the client, because the clock function refers to it until the
        // client is gone.
        qint64 steadyMs = 1'000'000'000;
        AuthClient auth(&authStore);
        auth.setSteadyClock([&] { return steadyMs; });
        merlon::test::waitFor(auth.initialize(m_backend->baseUrl(), m_backend->anonKey()));
        const AuthSession before =
            merlon::test::waitFor(auth.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        auto screen = makeScreen({}, {}, &auth);
        screen->setSession(before);
        // Makes the backend refuse the old token too, so the connection below cannot succeed by
        // sending it unchanged.
        m_backend->admin(QStringLiteral("/_dev/expire-all"));
        // Adds eight hours, 28,800,000 ms, to the clock without running any timer, just as a sleep
        // would. The client has to notice the expiry when asked for a token.
        steadyMs += qint64(8) * 3600 * 1000;

        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->message(), QStringLiteral("Votre connection est sécurisée et non censurée"));
        QCOMPARE(screen->stage(), TunnelStage::connected);
        // Proves that the session was renewed on the way, and not only that the connection worked.
        QVERIFY(auth.currentSession()->accessToken != before.accessToken);

        // Every token issued so far has expired: the other tests go on with a fresh one.
        merlon::test::waitFor(m_auth->refreshSession());
        m_session = *m_auth->currentSession();
    }

    // The service refuses a token the client holds for good (a paused machine, a wall clock far
    // ahead): the session is refreshed once and the registration tried once more; a second
    // refusal signs out. Other refusals are shown as they come, with no refresh.
    void aRefusedTokenIsRefreshedOnce_data()
    {
        // What the service does to POST /devices. A fault answers `count` requests, then the
        // service answers normally: an outcome that connects after N refusals proves N tries, and
        // one that stays refused proves no try beyond them.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("signedIn");
        // Compared only while a session remains; in the row that signs out there is no token left
        // to compare.
        QTest::addColumn<bool>("refreshed");
        QTest::addColumn<QString>("message");
        const QString secured = QStringLiteral("Votre connection est sécurisée et non censurée");
        const QString refused = QStringLiteral("Request failed with status code 401");
        QTest::newRow("the service expired the token") << "expire-all" << true << true << true << secured;
        // The first registration gets the 401, the session is refreshed, and the second attempt
        // meets a backend that answers normally again.
        QTest::newRow("one 401") << "401 x1" << true << true << true << secured;
        // The fault covers both attempts, so the second refusal ends the session and its text is
        // the message shown.
        QTest::newRow("a 401 after the refresh") << "401 x2" << false << false << true << refused;
        // One refused attempt is enough to stay disconnected, which shows that a 403 is not tried
        // again, and the access token is still the old one.
        QTest::newRow("a 403 is not a stale token")
            << "403 x1" << false << true << false << QStringLiteral("Request failed with status code 403");
    }

    void aRefusedTokenIsRefreshedOnce()
    {
        QFETCH(QString, fault);
        QFETCH(bool, connected);
        QFETCH(bool, signedIn);
        QFETCH(bool, refreshed);
        QFETCH(QString, message);
        FakeSecureStore authStore;
        AuthClient auth(&authStore);
        merlon::test::waitFor(auth.initialize(m_backend->baseUrl(), m_backend->anonKey()));
        const AuthSession before =
            merlon::test::waitFor(auth.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        auto screen = makeScreen({}, {}, &auth);
        screen->setSession(before);
        if (fault == QLatin1String("expire-all")) {
            m_backend->admin(QStringLiteral("/_dev/expire-all"));
        } else {
            // "401 x2" becomes "401" and "2": the status to answer and how many requests get it.
            const QStringList parts = fault.split(QLatin1String(" x"));
            // The status field sets the code actually sent; the number in the mode's name does not
            // apply here. Only /devices is listed, so the refresh request itself gets through.
            const QJsonObject answer{{QStringLiteral("mode"), QStringLiteral("status_500_text")},
                                     {QStringLiteral("paths"), QJsonArray{QStringLiteral("/devices")}},
                                     {QStringLiteral("status"), parts.at(0).toInt()},
                                     {QStringLiteral("count"), parts.at(1).toInt()}};
            m_backend->admin(QStringLiteral("/_dev/fault"), QJsonDocument(answer).toJson(QJsonDocument::Compact));
        }
        screen->toggle(true);
        waitIdle(*screen);
        // Cleared before the first check, because a failing check leaves the function at once and
        // cleanup() does not reset faults in this class. A fault with unused counts would then hit
        // the next test.
        m_backend->admin(QStringLiteral("/_dev/fault"), R"({"mode":"none"})");

        QCOMPARE(screen->connected(), connected);
        QCOMPARE(screen->message(), message);
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), connected ? 1 : 0);
        QCOMPARE(bool(auth.currentSession()), signedIn);
        // The token is compared in both directions: it must differ after a 401 and must be the
        // same after a 403.
        if (signedIn)
            QCOMPARE(auth.currentSession()->accessToken != before.accessToken, refreshed);

        // Every token issued so far may have expired: the other tests go on with a fresh one.
        merlon::test::waitFor(m_auth->refreshSession());
        m_session = *m_auth->currentSession();
    }

    // One row for each step of the connection, in the order the flow takes them, so a failure at
    // any point is seen to leave the same clean, retryable state. The time-out is the last:
    // everything was accepted, but the tunnel never reported that it was connected.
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
        // Used only by the rows that need an answer the real backend would not give; the others
        // leave apiUrl empty and register as usual.
        FixedAnswerServer server;
        QVERIFY(server.listen());
        QUrl apiUrl;
        WireGuardTimeouts timeouts;
        if (step == QLatin1String("identity")) {
            m_store->failRead = [](const QString &) { return std::optional<QString>(QStringLiteral("Trousseau verrouillé")); };
        } else if (step == QLatin1String("registration")) {
            // The message shown is the statusMessage from the body, not a text made from the
            // number 422.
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
            // No error text is set, so the screen has to supply its own sentence instead of
            // showing an empty line.
            m_host->answer = FakeExtensionHost::Answer::Error;
        } else if (step == QLatin1String("start")) {
            m_tunnel->startError = message;
        } else if (step == QLatin1String("timeout")) {
            m_tunnel->reportConnected = false; // it reports connecting, never connected
            // Shortens the wait for the connected stage, so that the row does not last as long as
            // the default.
            timeouts.connected = 50ms;
        }
        auto screen = makeScreen(apiUrl, timeouts);
        settle();
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(screen->message(), message);
        QVERIFY(!screen->messageIsSuccess());
        // Holds for the time-out row too, although the tunnel had already reported connecting: the
        // failed flow's result replaces that stage.
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN déconnecté"));
        QVERIFY(!screen->isTransitioning());
        // In the extension, start and time-out rows the registration had succeeded, yet its data
        // is not kept; only a completed connection leaves provisioning behind.
        QVERIFY(!screen->hasProvisioning());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        // Until the next stage event.
        m_tunnel->report(QStringLiteral("connecting"));
        // The disconnected stage set by the failure is not final: the next report from the tunnel
        // takes over again.
        QCOMPARE(screen->statusLabel(), QStringLiteral("Connexion en cours"));
    }

    void disconnectFailureKeepsTheStage()
    {
        auto screen = makeScreen();
        screen->toggle(true);
        waitIdle(*screen);
        QVERIFY(screen->connected());
        // Set only now, so the connection above works and just the stop fails. The tunnel is then
        // still up, and the screen must go back to connected instead of claiming it has ended.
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
        // Stops the flow in the middle of the tunnel start, which leaves the screen in a
        // transition for as long as the test needs.
        m_tunnel->startGate = Deferred<bool>();
        screen->toggle(true);
        QTRY_COMPARE(m_tunnel->count(QStringLiteral("start")), 1);
        // A new connection begins by reading the identity from the store, so an unchanged log
        // length shows that none was started, even one that failed early.
        const int reads = int(m_store->log.size());
        screen->toggle(true);
        screen->toggle(false);
        // The item is disabled in the menu, but a click may already be on its way, so the screen
        // has to ignore it as well.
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
        screen->toggle(false);
        m_tray->choose(QStringLiteral("toggle_vpn"));
        settle();
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), 0);
        // Here the tunnel's stage is the transition, not a flow of this screen, so the taps must
        // be refused although busy() is false.
        QVERIFY(!screen->busy());
    }

    // This stage looks like a connection in progress but nobody may be working on it, so the
    // switch must stay usable and run the whole chain.
    void waitingConnectionAllowsAFullConnection()
    {
        auto screen = makeScreen();
        settle();
        m_tunnel->report(QStringLiteral("wait_connection"));
        QCOMPARE(screen->statusLabel(), QStringLiteral("Connexion en cours"));
        QVERIFY(!screen->isTransitioning());
        settle();
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        screen->toggle(true);
        waitIdle(*screen);
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), 1);
        QVERIFY(screen->connected());
    }

    void trayToggleConnectsAndDisconnects()
    {
        auto screen = makeScreen();
        settle();
        m_tray->choose(QStringLiteral("toggle_vpn"));
        // The click reaches the screen in the same call, so the flow has begun before the event
        // loop turns.
        QVERIFY(screen->busy());
        waitIdle(*screen);
        QVERIFY(screen->connected());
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
        settle();
        // Ends the screen while the tunnel service is still waiting inside the start. The work
        // under way must not touch the destroyed screen when it resumes.
        screen.reset();
        settle();
        QVERIFY(!DesktopTrayService::hasToggleHandler());
        QVERIFY(m_tray->item(QStringLiteral("toggle_vpn")).disabled);
        // Taken after the rebuild caused by unregistering has arrived, so any later increase could
        // only come from the abandoned connection.
        const int menus = int(m_tray->menus.size());

        // The tunnel service goes on to the end of its own steps; nothing reaches the tray.
        m_tunnel->startGate->resolve(true);
        QTRY_COMPARE(m_tunnel->current, QStringLiteral("connected"));
        settle();
        QCOMPARE(int(m_tray->menus.size()), menus);
        // The tray keeps the last report of the closed screen, which was busy, because no one has
        // reported since. The item is disabled anyway, as there is no handler.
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

        m_tunnel->loseHelper();
        // A lost helper gives its own stage, although the label is the same as for disconnected.
        QCOMPARE(screen->stage(), TunnelStage::noConnection);
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN déconnecté"));
        QVERIFY(!screen->isTransitioning());
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        // The toggle stays enabled: a new attempt is allowed and will tell the user if the helper
        // is still away.
        QVERIFY(!m_tray->item(QStringLiteral("toggle_vpn")).disabled);

        m_tunnel->report(QStringLiteral("connected"));
        QCOMPARE(screen->statusLabel(), QStringLiteral("VPN connecté"));
        settle();
        QCOMPARE(m_tray->item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
    }

    // Every state the tunnel can be in shows its own label, its own notice and the actions that
    // can work: the screen and the tray, from the same state.
    void eachStateShowsItsOwnLines_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("source");     // where the state came from: helper, marker, none
        QTest::addColumn<QString>("protection");
        QTest::addColumn<QString>("reason");
        // In these rows the list of ways out decides the actions. "disconnect" in it brings the
        // unblock offer; a list with only "start_service" switches the toggle off, since nothing
        // can reach the helper; an empty list leaves the toggle usable.
        QTest::addColumn<QStringList>("lift");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("unblock");       // "Débloquer le trafic" offered
        QTest::addColumn<bool>("toggleWorks");   // the switch and the tray's toggle can act
        QTest::addColumn<QString>("trayToggle"); // the toggle item's label
        QTest::addColumn<QString>("trayLine");   // the tray's line about traffic; empty: none

        const QStringList both{u"connect"_s, u"disconnect"_s};
        const QStringList start{u"start_service"_s};
        const QString reconnecting =
            u"Le trafic est bloqué jusqu’à la reconnexion. Déconnectez le VPN pour le débloquer."_s;
        const QString startIt =
            u" Démarrez-le pour débloquer le trafic\u00a0:\nsudo systemctl start merlon-tunneld"_s;
        QTest::newRow("connected") << "connected" << "helper" << "tunnel" << "" << QStringList{} << "VPN connecté"
                                   << "" << false << true << "disconnect" << "";
        QTest::newRow("reconnecting") << "reconnect" << "helper" << "tunnel" << "" << QStringList{}
                                      << "Reconnexion en cours" << reconnecting << false << true << "disconnect"
                                      << TunnelStatus::reconnectingTray;
        QTest::newRow("a tunnel failed, protection holds")
            << "no_connection" << "helper" << "blocked" << "tunnel_failed" << both << "VPN déconnecté"
            << VpnScreen::blockedNotice << true << true << "connect" << TunnelStatus::blockedTray;
        // The helper still says "connecting", but a block with a reason outranks the stage: the
        // screen shows disconnected and lets the user try again.
        QTest::newRow("a tunnel that never reached its server")
            << "connecting" << "helper" << "blocked" << "no_handshake" << both << "VPN déconnecté"
            << u"Le serveur VPN n’a pas répondu, et la protection contre les fuites bloque le trafic. "
               "Reconnectez le VPN, ou débloquez le trafic."_s
            << true << true << "connect" << TunnelStatus::blockedTray;
        QTest::newRow("a kept tunnel not brought back")
            << "no_connection" << "helper" << "blocked" << "kept_tunnel_failed" << both << "VPN déconnecté"
            << u"Le tunnel gardé au redémarrage n’a pas pu être rétabli, et la protection contre les fuites "
               "bloque le trafic. Reconnectez le VPN, ou débloquez le trafic."_s
            << true << true << "connect" << TunnelStatus::blockedTray;
        // A plain disconnect would not lift this block, so no unblock is offered; the notice
        // points to connecting or to the setting instead.
        QTest::newRow("the VPN is always required")
            << "disconnected" << "helper" << "blocked" << "always_require"
            << QStringList{u"connect"_s, u"disable_always_require"_s} << "VPN déconnecté"
            << u"Le réglage «\u00a0Toujours exiger le VPN\u00a0» bloque le trafic tant que le VPN n’est pas connecté. "
               "Connectez le VPN, ou désactivez ce réglage dans les paramètres."_s
            << false << true << "connect" << TunnelStatus::alwaysRequireTray;
        QTest::newRow("the helper crashed under a tunnel")
            << "no_connection" << "marker" << "blocked" << "helper_exited" << start << "VPN déconnecté"
            << u"Le service de tunnel Merlon VPN s’est arrêté brutalement, et la protection contre les "
               "fuites bloque tout le trafic."_s + startIt
            << false << false << "connect" << TunnelStatus::blockedWithoutHelperTray;
        QTest::newRow("the helper was stopped under a tunnel")
            << "no_connection" << "marker" << "blocked" << "helper_stopped" << start << "VPN déconnecté"
            << u"Le service de tunnel Merlon VPN est arrêté, et la protection contre les fuites bloque tout "
               "le trafic."_s + startIt
            << false << false << "connect" << TunnelStatus::blockedWithoutHelperTray;
        // The last stage was "connected" and came from the helper itself, yet the reason says it
        // is stopping. Showing a connected VPN here would be wrong, so the row expects the same
        // lines as after the stop.
        QTest::newRow("the helper on its way out")
            << "connected" << "helper" << "blocked" << "helper_stopped" << start << "VPN déconnecté"
            << u"Le service de tunnel Merlon VPN est arrêté, et la protection contre les fuites bloque tout "
               "le trafic."_s + startIt
            << false << false << "connect" << TunnelStatus::blockedWithoutHelperTray;
        // No block and no helper: the toggle stays usable, unlike in the rows where a block
        // outlives the helper.
        QTest::newRow("the helper was stopped, nothing held")
            << "no_connection" << "marker" << "off" << "" << QStringList{} << "VPN déconnecté" << "" << false
            << true << "connect" << "";
        QTest::newRow("no helper ever") << "disconnected" << "none" << "off" << "" << QStringList{}
                                        << "VPN déconnecté" << "" << false << true << "connect" << "";
    }

    void eachStateShowsItsOwnLines()
    {
        QFETCH(QString, stage);
        QFETCH(QString, source);
        QFETCH(QString, protection);
        QFETCH(QString, reason);
        QFETCH(QStringList, lift);
        QFETCH(QString, label);
        QFETCH(QString, notice);
        QFETCH(bool, unblock);
        QFETCH(bool, toggleWorks);
        QFETCH(QString, trayToggle);
        QFETCH(QString, trayLine);
        auto screen = makeScreen();
        settle();
        // Sends the bare stage first and the full state after it, so the lines checked below must
        // come from the later and more complete report.
        m_tunnel->report(stage);
        TunnelState state;
        state.source = source == u"helper"_s ? TunnelState::Source::helper
            : source == u"marker"_s          ? TunnelState::Source::marker
                                              : TunnelState::Source::none;
        // Only a running helper can tell its stage; a state read from a marker, or from nowhere,
        // carries none.
        state.stage = source == u"helper"_s ? std::optional<QString>(stage) : std::nullopt;
        state.protection = protection == u"tunnel"_s ? TunnelState::Protection::tunnel
            : protection == u"blocked"_s             ? TunnelState::Protection::blocked
                                                      : TunnelState::Protection::off;
        state.reason = reason;
        state.lift = lift;
        m_tunnel->reportState(state);
        settle();

        QCOMPARE(screen->statusLabel(), label);
        QCOMPARE(screen->stageNotice(), notice);
        QCOMPARE(screen->offersUnblock(), unblock);
        QCOMPARE(screen->toggleAvailable(), toggleWorks);
        QCOMPARE(m_tray->item(u"toggle_vpn"_s).label, trayToggle);
        QCOMPARE(m_tray->item(u"toggle_vpn"_s).disabled, !toggleWorks);
        const QList<TrayMenuItem> menu = m_tray->lastMenu();
        // Four entries without a line about traffic, five with it. The tray adds no unblock entry
        // of its own here, because the open screen offers it.
        QCOMPARE(menu.size(), trayLine.isEmpty() ? 4 : 5);
        if (!trayLine.isEmpty()) {
            QCOMPARE(menu.at(1).label, trayLine);
            QVERIFY(menu.at(1).disabled);
        }

        // What cannot reach the helper is not tried: neither the switch nor the tray's toggle.
        if (!toggleWorks) {
            // Goes past the disabled controls and calls the screen directly, so it is the screen's
            // own check that is tested and not the look of the button.
            screen->toggle(true);
            m_tray->choose(u"toggle_vpn"_s);
            settle();
            QVERIFY(!screen->busy());
            QCOMPARE(m_tunnel->count(u"start"_s) + m_tunnel->count(u"stop"_s), 0);
        }
    }

    // The last flow's outcome lives only as long as what it was written for: no green "secured"
    // line under a reconnect, a block or a lost helper, and no stale failure under a tunnel that
    // came back.
    void staleLinesGo_data()
    {
        // Steps in brackets are full state reports built in the test; those without are plain
        // stage codes. In short, a message stays while the situation it describes still holds:
        // "secured" survives another "connected", and "not running" survives a helper that is
        // still away.
        QTest::addColumn<bool>("connectFirst"); // the flow connects; otherwise it fails (no helper)
        QTest::addColumn<QStringList>("after"); // what the helper reports next
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("messageStays");
        QTest::newRow("connected again") << true << QStringList{u"connected"_s} << "VPN connecté" << true;
        QTest::newRow("the protection told after the flow")
            << true << QStringList{u"(tunnel guarded)"_s} << "VPN connecté" << true;
        // The tunnel is still held, but "secured" is no longer true while it reconnects, so the
        // line must go.
        QTest::newRow("reconnecting") << true << QStringList{u"reconnect"_s} << "Reconnexion en cours" << false;
        QTest::newRow("the tunnel fails, protection holds")
            << true << QStringList{u"(blocked)"_s, u"no_connection"_s} << "VPN déconnecté" << false;
        QTest::newRow("the helper crashes")
            << true << QStringList{u"(helper lost)"_s, u"(helper gone, blocked)"_s} << "VPN déconnecté" << false;
        // The start had failed because the helper was away. Once a tunnel is up, that sentence is
        // out of date and must not stand under "VPN connecté".
        QTest::newRow("the helper is back, the tunnel with it")
            << false << QStringList{u"connected"_s} << "VPN connecté" << false;
        QTest::newRow("the helper still away") << false << QStringList{u"(helper gone)"_s} << "VPN déconnecté" << true;
    }

    void staleLinesGo()
    {
        QFETCH(bool, connectFirst);
        QFETCH(QStringList, after);
        QFETCH(QString, label);
        QFETCH(bool, messageStays);
        const QString notRunning = tunnelHelperNotRunningText();
        if (!connectFirst)
            m_tunnel->startError = notRunning;
        auto screen = makeScreen();
        settle();
        screen->toggle(true);
        waitIdle(*screen);
        // Kept for the end, so that a message that stays is also shown to be the same one and not
        // a new text.
        const QString outcome = screen->message();
        QCOMPARE(outcome, connectFirst ? VpnScreen::connectedMessage : notRunning);

        for (const QString &step : after) {
            // Starts from the state the fake already holds, so a step changes only the protection
            // and its reason, and the stage stays as it was.
            TunnelState state = m_tunnel->state();
            if (step == u"(tunnel guarded)"_s) {
                state.protection = TunnelState::Protection::tunnel;
                m_tunnel->reportState(state);
            } else if (step == u"(blocked)"_s) {
                state.protection = TunnelState::Protection::blocked;
                state.reason = QString::fromLatin1(TunnelState::tunnelFailed);
                state.lift = {u"connect"_s, u"disconnect"_s};
                m_tunnel->reportState(state);
            } else if (step == u"(helper lost)"_s) {
                m_tunnel->loseHelper();
            } else if (step.startsWith(u"(helper gone"_s)) {
                // Starts from an empty state instead, since a helper that has gone leaves no stage
                // behind. The two "helper gone" steps share this branch, and the word "blocked"
                // adds the block.
                TunnelState left;
                left.source = TunnelState::Source::marker;
                if (step.contains(u"blocked"_s)) {
                    left.protection = TunnelState::Protection::blocked;
                    left.reason = QString::fromLatin1(TunnelState::helperExited);
                    left.lift = {u"start_service"_s};
                }
                m_tunnel->reportState(left);
            } else {
                m_tunnel->report(step);
            }
        }
        settle();
        QCOMPARE(screen->statusLabel(), label);
        QCOMPARE(screen->hasMessage(), messageStays);
        if (messageStays)
            QCOMPARE(screen->message(), outcome);
    }

    // A stage event after the flow's result replaces it, and the flow's outcome goes with it:
    // no green "secured" line under a tunnel that has ended.
    void lastWriterWinsOnStage()
    {
        auto screen = makeScreen();
        screen->toggle(true);
        waitIdle(*screen);
        QVERIFY(screen->connected());
        // Repeats the stage the screen already shows; the success line still fits and must
        // survive.
        m_tunnel->report(QStringLiteral("connected"));
        QCOMPARE(screen->message(), QStringLiteral("Votre connection est sécurisée et non censurée"));
        m_tunnel->report(QStringLiteral("no_connection"));
        QCOMPARE(screen->stage(), TunnelStage::noConnection);
        QVERIFY(!screen->hasMessage());
    }

    void openSettingsHandsTheUserOver()
    {
        QString url;
        QVariantMap properties;
        // Stands in for the application's page stack and records what the screen asks it to open.
        VpnScreen::setPagePusher([&](const QString &u, const QVariantMap &p) {
            url = u;
            properties = p;
        });
        auto screen = makeScreen();
        screen->openSettings();
        QCOMPARE(url, QStringLiteral("qrc:/Merlon/src/screens/SettingsScreenView.qml"));
        // The settings page gets the user of the current session as a property, so it does not
        // have to look it up itself.
        QCOMPARE(properties.value(QStringLiteral("user")).value<AuthUser>(), m_session.user);
    }
};

QTEST_MAIN(TestVpnScreen)
#include "tst_vpn_screen.moc"
