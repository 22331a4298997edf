// The settings screen's tiles, identity loading, key regeneration and sign-out, with the real
// auth client against the dev backend and fakes for the keychain and the tunnel helper.
#include "async.h"
#include "auth_client.h"
#include "devbackend_fixture.h"
#include "device_identity_service.h"
#include "errors.h"
#include "fake_secure_store.h"
#include "login_screen.h"
#include "screens_support.h"
#include "settings_screen.h"
#include "wait.h"
#include "wireguard_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace merlon;
using namespace merlon::test;

// Exercises the settings screen with a real auth client talking to a dev backend, while fakes
// stand in for secure storage and the tunnel. One backend serves the whole class; init() gives
// each data row a new signed-in client, an empty identity store and a fresh tunnel, and cleanup()
// fails the test if an error reached the unhandled-error handler. makeScreen() wires the services
// to those fixtures and starts the screen; the tests then drive it and poll until its asynchronous
// work ends. Scripted failures of the load must be in place before makeScreen(), because starting
// the screen starts the load.
class TestSettingsScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;
    // Kept apart from m_store, so the log and entries the tests read there come from the identity
    // service and not from the auth client's session.
    std::unique_ptr<FakeSecureStore> m_authStore;
    std::unique_ptr<AuthClient> m_auth;
    std::unique_ptr<FakeSecureStore> m_store;
    std::unique_ptr<ScriptedTunnel> m_tunnel;
    // Counts the screen's requests to return to the first page: one after a completed sign-out,
    // none after a failed one.
    int m_closes = 0;
    QStringList m_unhandled;

    // Returns a screen that has already started, so a caller can still catch it in its loading
    // state. The services hold raw pointers to m_store, m_tunnel and m_auth, so the screen must go
    // before those are replaced; the tests keep it in a local for that reason.
    std::unique_ptr<SettingsScreen> makeScreen(const AuthUser &user = {})
    {
        SettingsScreen::Services services;
        services.identity = std::make_unique<DeviceIdentityService>(m_store.get());
        services.wireGuard = std::make_unique<WireGuardService>(m_tunnel.get());
        services.auth = m_auth.get();
        services.closeToFirst = [this] { ++m_closes; };
        auto screen = std::make_unique<SettingsScreen>(std::move(services));
        screen->setUser(user);
        screen->start();
        return screen;
    }

    // Names only the logout path in the fault, so the other requests the screen or the client
    // makes are not part of it. The backend is shared, so the fault outlives the test until
    // cleanup() posts the mode "none".
    void setLogoutFault(const QString &mode)
    {
        QJsonObject fault{{QStringLiteral("mode"), mode},
                          {QStringLiteral("paths"), QJsonArray{QStringLiteral("/auth/v1/logout")}}};
        m_backend->admin(QStringLiteral("/_dev/fault"), QJsonDocument(fault).toJson(QJsonDocument::Compact));
    }

private Q_SLOTS:
    // Starts the backend once for the class. If it fails, Qt Test runs none of the test functions,
    // so they need no check of their own.
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
    }

    // Runs before each data row, not just each test function. The sign-in is awaited, so a test
    // body starts with a current session that signOut() can then end.
    void init()
    {
        m_authStore = std::make_unique<FakeSecureStore>();
        m_auth = std::make_unique<AuthClient>(m_authStore.get());
        merlon::test::waitFor(m_auth->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        merlon::test::waitFor(m_auth->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        m_store = std::make_unique<FakeSecureStore>();
        // With store calls that yield, the identity load cannot finish inside start();
        // openingCreatesTheIdentity() relies on that to see loading() and the placeholder text.
        m_store->yieldEachCall = true;
        m_tunnel = std::make_unique<ScriptedTunnel>();
        m_closes = 0;
        m_unhandled.clear();
        setUnhandledErrorHandler([this](std::exception_ptr e) { m_unhandled << errorText(e); });
    }

    void cleanup()
    {
        // Gives work the test left running one turn of the event loop, so that its errors are in
        // the list before the list is read.
        QTest::qWait(0);
        QVERIFY2(m_unhandled.isEmpty(), qPrintable(m_unhandled.join(QStringLiteral("; "))));
        setUnhandledErrorHandler({});
        m_backend->admin(QStringLiteral("/_dev/fault"), R"({"mode":"none"})");
    }

    void tiles_data()
    {
        QTest::addColumn<QString>("email"); // "<none>": absent
        QTest::addColumn<QString>("lastSignIn");
        QTest::addColumn<QString>("shownEmail");
        QTest::addColumn<QString>("shownLastSignIn");
        // The two time formats, a fraction with "+00:00" here and a plain "Z" in the next row,
        // must both come out as they went in; a tile that parsed and reformatted its value would
        // fail one of them.
        QTest::newRow("complete") << "ana@merlon.test" << "2026-03-04T10:11:12.5+00:00"
                                  << "ana@merlon.test" << "2026-03-04T10:11:12.5+00:00";
        QTest::newRow("no e-mail") << "<none>" << "2026-03-04T10:11:12Z" << "-" << "2026-03-04T10:11:12Z";
        QTest::newRow("never signed in") << "ana@merlon.test" << "<none>" << "ana@merlon.test" << "-";
    }

    void tiles()
    {
        QFETCH(QString, email);
        QFETCH(QString, lastSignIn);
        QFETCH(QString, shownEmail);
        QFETCH(QString, shownLastSignIn);
        AuthUser user;
        user.id = QStringLiteral("5f0c6a8e-1111-4c2d-9e3f-000000000001");
        // The marker leaves the field at its default instead of setting an empty text, and the
        // tile must then show "-".
        if (email != QLatin1String("<none>"))
            user.email = email;
        // One microsecond before the new year: rounding to the second would show 2026, and a
        // conversion to local time could show another day.
        user.createdAt = QStringLiteral("2025-12-31T23:59:59.999999Z");
        if (lastSignIn != QLatin1String("<none>"))
            user.lastSignInAt = lastSignIn;
        auto screen = makeScreen(user);
        QCOMPARE(screen->applicationText(), QStringLiteral("Merlon-vpn"));
        QCOMPARE(screen->emailText(), shownEmail);
        QCOMPARE(screen->userIdText(), user.id);
        QCOMPARE(screen->createdAtText(), QStringLiteral("2025-12-31T23:59:59.999999Z")); // verbatim
        QCOMPARE(screen->lastSignInText(), shownLastSignIn);
        QTRY_VERIFY(!screen->loading());
    }

    void openingCreatesTheIdentity()
    {
        auto screen = makeScreen();
        QVERIFY(screen->loading());
        QCOMPARE(screen->deviceIdText(), QStringLiteral("Chargement..."));
        QVERIFY(screen->canRegenerate());
        QVERIFY(screen->canSignOut());
        QTRY_VERIFY(!screen->loading());
        // Reading the store's own entry proves that the id on screen is the one saved, not one
        // made for display alone. The store was empty, so this load created it.
        const QString stored = m_store->entries.value(DeviceIdentityService::deviceIdKey);
        QCOMPARE(stored.size(), 36);
        QCOMPARE(screen->deviceIdText(), stored);
        QVERIFY(!screen->hasMessage());
    }

    // A hook that returns a text makes the read fail with that text. It is set before the screen
    // starts, and the screen must replace the loading placeholder with "-" and show the error's
    // words unchanged.
    void loadingFailureShowsTheError()
    {
        m_store->failRead = [](const QString &) { return std::optional<QString>(QStringLiteral("Trousseau verrouillé")); };
        auto screen = makeScreen();
        QTRY_VERIFY(!screen->loading());
        QCOMPARE(screen->deviceIdText(), QStringLiteral("-"));
        QCOMPARE(screen->message(), QStringLiteral("Trousseau verrouillé"));
    }

    void regeneration_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Regénerer") << true;
        // The ways of dismissing the dialog reach the screen as the same answer, so one row covers
        // them.
        QTest::newRow("Annuler, Escape or a click outside") << false;
    }

    void regeneration()
    {
        QFETCH(bool, yes);
        auto screen = makeScreen();
        QTRY_VERIFY(!screen->loading());
        const DeviceIdentity before = *screen->identity();
        QSignalSpy asked(screen.get(), &SettingsScreen::confirmationRequested);
        screen->regenerateKeys();
        QCOMPARE(asked.size(), 1);
        // A second click while the dialog is open asks nothing more.
        screen->regenerateKeys();
        QCOMPARE(asked.size(), 1);
        QVERIFY(!screen->regenerating());
        // Taken after the question and before the answer: an equal log later proves that a "no"
        // neither reads nor writes the store.
        const QStringList logBefore = m_store->log;
        screen->answerConfirmation(yes);
        if (!yes) {
            // There is no signal to wait for when nothing should happen, so a short fixed wait
            // gives wrongly started work time to show in the log.
            QTest::qWait(20);
            QCOMPARE(m_store->log, logBefore);
            QVERIFY(!screen->hasMessage());
            QVERIFY(screen->canRegenerate());
            QCOMPARE(*screen->identity(), before);
            return;
        }
        // While it runs: spinner on, regeneration disabled, sign-out still enabled.
        QVERIFY(screen->regenerating());
        QVERIFY(!screen->canRegenerate());
        QVERIFY(screen->canSignOut());
        screen->regenerateKeys();
        QCOMPARE(asked.size(), 1);
        QTRY_VERIFY(!screen->regenerating());
        QCOMPARE(screen->message(), QStringLiteral("Clefs WireGuard regenerees"));
        QCOMPARE(screen->deviceIdText(), before.deviceId);
        QVERIFY(screen->identity()->publicKey != before.publicKey);
        // The new key must be the saved one as well as the shown one, since a later connection
        // takes its keys from the store.
        QCOMPARE(m_store->entries.value(DeviceIdentityService::publicKeyKey), screen->identity()->publicKey);
        // The tunnel is not touched.
        QVERIFY(m_tunnel->calls.isEmpty());
    }

    void regenerationFailureShowsTheError()
    {
        auto screen = makeScreen();
        QTRY_VERIFY(!screen->loading());
        // Set only after the load has ended. The load has to write a new identity into the empty
        // store, so an earlier hook would break the load instead of the regeneration.
        m_store->failWrite = [](const QString &) { return std::optional<QString>(QStringLiteral("Écriture refusée")); };
        screen->regenerateKeys();
        screen->answerConfirmation(true);
        QTRY_VERIFY(!screen->regenerating());
        QCOMPARE(screen->message(), QStringLiteral("Écriture refusée"));
        QVERIFY(screen->canRegenerate());
    }

    // Sign-out succeeds in these rows; they differ in what becomes of the tunnel. An own tunnel
    // logs one "stop_if_own" and one "stop". With alice as owner the request is logged but no
    // "stop" follows, so stops is 0 and the stage stays connected. An unreachable helper counts
    // its one failed "stop", yet gives no message and does not hold the sign-out back.
    void signOut_data()
    {
        QTest::addColumn<bool>("stopFails");
        QTest::addColumn<QString>("owner");     // empty: the tunnel is this user's own
        QTest::addColumn<int>("stops");         // stop requests the tunnel got
        QTest::addColumn<QString>("stage");     // the tunnel's stage afterwards
        QTest::addColumn<QString>("message");   // the settings page's message line
        QTest::addColumn<QString>("landsWith"); // the message line of the login page it lands on
        const QString kept = QStringLiteral("Le tunnel VPN démarré par alice reste connecté.");
        QTest::newRow("own tunnel stopped")
            << false << QString() << 1 << QStringLiteral("disconnected") << QString() << QString();
        QTest::newRow("helper unreachable")
            << true << QString() << 1 << QStringLiteral("connected") << QString() << QString();
        QTest::newRow("another user's tunnel kept")
            << false << QStringLiteral("alice") << 0 << QStringLiteral("connected") << kept << kept;
    }

    void signOut()
    {
        QFETCH(bool, stopFails);
        QFETCH(QString, owner);
        QFETCH(int, stops);
        QFETCH(QString, stage);
        QFETCH(QString, message);
        QFETCH(QString, landsWith);
        m_tunnel->report(QStringLiteral("connected"));
        if (stopFails)
            m_tunnel->stopError = QStringLiteral("helper unreachable");
        if (!owner.isEmpty())
            m_tunnel->othersTunnelOwner = owner;
        // Holds the stop open so that the running sign-out can be examined; without the gate it
        // could finish before the button checks. It is released further down.
        m_tunnel->stopGate = Deferred<bool>();
        auto screen = makeScreen();
        QTRY_VERIFY(!screen->loading());
        screen->signOut();
        // While it runs, both buttons are disabled, and clicks start nothing.
        QVERIFY(screen->signingOut());
        QVERIFY(!screen->canSignOut());
        QVERIFY(!screen->canRegenerate());
        QSignalSpy asked(screen.get(), &SettingsScreen::confirmationRequested);
        screen->regenerateKeys();
        screen->signOut();
        QCOMPARE(asked.size(), 0);
        // Only ever the stop that spares another user's tunnel.
        QTRY_COMPARE(m_tunnel->count(QStringLiteral("stop_if_own")), 1);
        m_tunnel->stopGate->resolve(true);
        QTRY_COMPARE(m_closes, 1);
        QVERIFY(!m_auth->currentSession());
        // The flag stays on after success, which keeps both buttons disabled until the page is
        // gone.
        QVERIFY(screen->signingOut());
        QCOMPARE(m_tunnel->count(QStringLiteral("stop_if_own")), 1);
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), stops);
        QCOMPARE(m_tunnel->current, stage);
        QCOMPARE(screen->message(), message);
        // The login screen the gate shows next says it in its message line, and only that one.
        QCOMPARE(LoginScreen(m_auth.get()).message(), landsWith);
        // Building the first login screen used the notice up, so a second one starts with an empty
        // line.
        QCOMPARE(LoginScreen(m_auth.get()).message(), QString());
        // The device identity stays.
        QVERIFY(m_store->entries.contains(DeviceIdentityService::deviceIdKey));
    }

    void signOutFailureKeepsThePage_data()
    {
        QTest::addColumn<QString>("owner"); // empty: the tunnel is this user's own
        QTest::addColumn<int>("stops");
        QTest::addColumn<QString>("message");
        QTest::newRow("own tunnel") << QString() << 1 << QStringLiteral("upstream exploded");
        // Two facts share the one message line: the logout error comes first, then the notice
        // about the kept tunnel, joined by a space.
        QTest::newRow("another user's tunnel")
            << QStringLiteral("alice") << 0
            << QStringLiteral("upstream exploded Le tunnel VPN démarré par alice reste connecté.");
    }

    void signOutFailureKeepsThePage()
    {
        QFETCH(QString, owner);
        QFETCH(int, stops);
        QFETCH(QString, message);
        if (!owner.isEmpty())
            m_tunnel->othersTunnelOwner = owner;
        setLogoutFault(QStringLiteral("status_500_text"));
        auto screen = makeScreen();
        QTRY_VERIFY(!screen->loading());
        screen->signOut();
        QTRY_VERIFY(!screen->signingOut());
        QCOMPARE(screen->message(), message);
        QVERIFY(screen->canSignOut());
        QCOMPARE(m_closes, 0);
        // The own tunnel has been stopped even though the logout then failed, so the user is still
        // signed in but without a tunnel.
        QCOMPARE(m_tunnel->count(QStringLiteral("stop")), stops);
        // Still signed in: no login page is coming to say it.
        QCOMPARE(LoginScreen(m_auth.get()).message(), QString());
    }

    void screenEndedWhileLoadingAndAsking()
    {
        auto screen = makeScreen();
        // Asked while the identity is still loading, so the screen ends with two things open: the
        // load and the dialog.
        screen->regenerateKeys();
        screen.reset(); // the open dialog counts as no; the load's result is dropped
        // The identity service still finishes its own steps.
        QTRY_VERIFY(m_store->entries.contains(DeviceIdentityService::publicKeyKey));
    }
};

// The moc include after it is needed because the Q_OBJECT class is declared in a .cpp file;
// without it the class's meta-object code would be missing at link time.
QTEST_MAIN(TestSettingsScreen)
#include "tst_settings_screen.moc"
