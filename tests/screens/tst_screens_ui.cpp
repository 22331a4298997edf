// The real main screens, loaded offscreen from the root of the application against the dev
// backend: connect and disconnect from the switch and from the tray, open the settings,
// regenerate the keys and sign out back to the login screen, with a screenshot of each state.
// The tunnel helper and the host's system extension channel are played by fakes.
#include "app_context.h"
#include "app_theme.h"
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
#include "settings_screen.h"
#include "vpn_consent_service.h"
#include "vpn_screen.h"
#include "wait.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

extern void qml_register_types_Merlon();

using namespace merlon;
using namespace merlon::test;

class TestScreensUi : public QObject {
    Q_OBJECT

    // The navigation stack ignores input while a page moves in or out.
    static void waitForStack(QQuickItem *root)
    {
        QQuickItem *stack = findItem(root, "navigator");
        QVERIFY(stack);
        QTRY_VERIFY(!stack->property("busy").toBool());
    }

    std::unique_ptr<DevBackend> m_backend;
    FakeSecureStore m_store; // consent flags, the kept session and the device identity
    std::unique_ptr<AuthClient> m_auth;
    ScriptedTunnel m_tunnel;
    engine::BinaryMessenger m_messenger;
    std::unique_ptr<FakeExtensionHost> m_host;
    FakeTrayComponent m_tray;
    QStringList m_unhandled;

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
        qml_register_types_Merlon();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        setUnhandledErrorHandler([this](std::exception_ptr e) { m_unhandled << errorText(e); });
        m_host = std::make_unique<FakeExtensionHost>(&m_messenger);

        appContext().secureStore = &m_store;
        appContext().tunnel = &m_tunnel;
        appContext().messenger = &m_messenger;
        appContext().tray = &m_tray;
        DesktopTrayService::configure(&m_tray, &m_messenger, [] { QFAIL("quit"); });
        merlon::test::waitFor(DesktopTrayService::initialize());

        m_auth = std::make_unique<AuthClient>(&m_store);
        merlon::test::waitFor(m_auth->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        AuthClient::setInstance(m_auth.get());
        const AuthSession session =
            merlon::test::waitFor(m_auth->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        m_store.entries.insert(VpnConsentService::storageKey(session.user.id), QStringLiteral("accepted"));

        // The screens' own services reach the dev backend's provisioning API; the rest is default.
        const QUrl api = m_backend->baseUrl();
        VpnScreen::setServicesFactory([api] {
            VpnScreen::Services services;
            services.api = std::make_unique<MerlonApi>(api);
            services.identity = std::make_unique<DeviceIdentityService>(appContext().secureStore);
            services.wireGuard = std::make_unique<WireGuardService>();
            return services;
        });
    }

    void cleanupTestCase()
    {
        VpnScreen::setServicesFactory({});
        DesktopTrayService::configure(nullptr, nullptr);
        AuthClient::setInstance(nullptr);
        appContext() = AppContext();
        setUnhandledErrorHandler({});
    }

    void connectOpenSettingsRegenerateAndSignOut()
    {
        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(720, 860);
        view.engine()->addImportPath(QStringLiteral("qrc:/")); // as the engine finds the App's module
        view.setSource(QUrl(QStringLiteral("qrc:/Merlon/main/MerlonVpnApp.qml")));
        QVERIFY2(view.status() == QQuickView::Ready,
                 qPrintable(view.errors().isEmpty() ? QString() : view.errors().first().toString()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QQuickItem *root = view.rootObject();

        // The gate shows the VPN screen: disconnected, switch ready.
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, "vpnScreen"), 10000);
        auto *screen = findItem(root, "vpnScreen")->property("screenState").value<VpnScreen *>();
        QVERIFY(screen);
        QQuickItem *status = findItem(root, "statusLabel");
        QQuickItem *message = findItem(root, "message");
        QQuickItem *connectionSwitch = findItem(root, "connectionSwitch");
        QTRY_COMPARE(status->property("text").toString(), QStringLiteral("VPN déconnecté"));
        QVERIFY(findItem(root, "powerIcon")->isVisible());
        QVERIFY(!findItem(root, "deviceSummary")->isVisible());
        QCOMPARE(findItem(root, "title")->property("text").toString(), QStringLiteral("Merlon-vpn"));
        QCOMPARE(findItem(root, "settingsButton")->property("toolTipText").toString(), QStringLiteral("Settings"));
        saveScreenshot(&view, QStringLiteral("vpn-disconnected"));

        // A click on the switch: spinner while the tunnel comes up, taps ignored.
        m_tunnel.startGate = Deferred<bool>();
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_VERIFY(findItem(root, "switchSpinner")->isVisible());
        QVERIFY(!findItem(root, "powerIcon")->isVisible());
        QTRY_COMPARE(m_tunnel.count(QStringLiteral("start")), 1);
        clickItem(&view, findItem(root, "switchDisc"));
        saveScreenshot(&view, QStringLiteral("vpn-connecting"));
        m_tunnel.startGate->resolve(true);
        m_tunnel.startGate.reset();
        QTRY_COMPARE_WITH_TIMEOUT(status->property("text").toString(), QStringLiteral("VPN connecté"), 10000);
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(m_tunnel.count(QStringLiteral("start")), 1);
        QCOMPARE(message->property("text").toString(), QStringLiteral("Votre connection est sécurisée et non censurée"));
        QCOMPARE(message->property("color").value<QColor>(), QColor(76, 175, 80));
        QVERIFY(connectionSwitch->property("connected").toBool());
        QVERIFY(findItem(root, "deviceSummary")->isVisible());
        QCOMPARE(findItem(root, "deviceName")->property("text").toString(), QStringLiteral("Merlon macOS"));
        QVERIFY(findItem(root, "assignedIp")->property("text").toString().startsWith(QStringLiteral("IP assignee: 10.66.0.")));
        QTest::qWait(300); // let the fill colour finish its change before the picture
        saveScreenshot(&view, QStringLiteral("vpn-connected"));

        // The tray's toggle item disconnects.
        QTRY_COMPARE(m_tray.item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        m_tray.choose(QStringLiteral("toggle_vpn"));
        QTRY_COMPARE(status->property("text").toString(), QStringLiteral("VPN déconnecté"));
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(message->property("text").toString(), QStringLiteral("Votre connection n'est pas sécurisée"));
        QCOMPARE(message->property("color").value<QColor>(), AppTheme::light().colors.error);
        QVERIFY(findItem(root, "deviceSummary")->isVisible());
        QTest::qWait(300);
        saveScreenshot(&view, QStringLiteral("vpn-disconnected-by-tray"));

        // Reconnecting: the helper holds the tunnel and blocks traffic; the screen says so and
        // the switch stops the tunnel rather than starting another.
        m_tunnel.report(QStringLiteral("reconnect"));
        QTRY_COMPARE(status->property("text").toString(), QStringLiteral("Reconnexion en cours"));
        QQuickItem *notice = findItem(root, "stageNotice");
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->property("text").toString(),
                 QStringLiteral("Le trafic est bloqué jusqu’à la reconnexion. Déconnectez le VPN "
                                "pour le débloquer."));
        QTRY_COMPARE(m_tray.item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        QCOMPARE(m_tray.item(QStringLiteral("reconnecting")).label,
                 QStringLiteral("Reconnexion en cours, trafic bloqué"));
        saveScreenshot(&view, QStringLiteral("vpn-reconnecting"));
        const int stopsBefore = m_tunnel.count(QStringLiteral("stop"));
        const int startsBefore = m_tunnel.count(QStringLiteral("start"));
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_COMPARE(m_tunnel.count(QStringLiteral("stop")), stopsBefore + 1);
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(m_tunnel.count(QStringLiteral("start")), startsBefore);
        QCOMPARE(status->property("text").toString(), QStringLiteral("VPN déconnecté"));
        QVERIFY(!notice->isVisible());

        // A refused activation shows its text.
        m_host->answer = FakeExtensionHost::Answer::Error;
        m_host->errorMessage = QStringLiteral("L'activation de l'extension a été refusée.");
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_COMPARE(message->property("text").toString(), QStringLiteral("L'activation de l'extension a été refusée."));
        QTRY_VERIFY(!screen->busy());
        saveScreenshot(&view, QStringLiteral("vpn-error"));
        m_host->answer = FakeExtensionHost::Answer::Success;

        // The settings page.
        clickItem(&view, findItem(root, "settingsButton"));
        QTRY_VERIFY(findItem(root, "settingsScreen"));
        QQuickItem *settingsPage = findItem(root, "settingsScreen");
        auto *settings = settingsPage->property("screenState").value<SettingsScreen *>();
        QVERIFY(settings);
        QTRY_VERIFY(!settings->loading());
        auto tileValue = [&](const char *tile) {
            return findItem(settingsPage, tile)->findChild<QQuickItem *>(QStringLiteral("tileValue"))->property("text").toString();
        };
        QCOMPARE(tileValue("applicationTile"), QStringLiteral("Merlon-vpn"));
        QCOMPARE(tileValue("emailTile"), DevBackend::demoEmail());
        QCOMPARE(tileValue("idTile"), m_auth->currentSession()->user.id);
        QCOMPARE(tileValue("createdTile"), m_auth->currentSession()->user.createdAt);
        const QString deviceId = m_store.entries.value(DeviceIdentityService::deviceIdKey);
        QCOMPARE(tileValue("deviceIdTile"), deviceId);
        waitForStack(root);
        saveScreenshot(&view, QStringLiteral("settings"));

        // Regeneration: Escape says no, the emphasised action says yes.
        const QString publicKey = m_store.entries.value(DeviceIdentityService::publicKeyKey);
        clickItem(&view, findItem(settingsPage, "regenerateButton"));
        auto *dialog = settingsPage->property("confirmDialog").value<QObject *>();
        QVERIFY(dialog);
        QTRY_VERIFY(settings->isAskingConfirmation());
        QTRY_VERIFY(dialog->property("opened").toBool());
        saveScreenshot(&view, QStringLiteral("settings-confirm"));
        QTest::keyClick(&view, Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTest::qWait(20);
        QVERIFY(!settings->hasMessage());
        QCOMPARE(m_store.entries.value(DeviceIdentityService::publicKeyKey), publicKey);

        clickItem(&view, findItem(settingsPage, "regenerateButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *confirm = nullptr;
        for (QQuickItem *item : view.contentItem()->findChildren<QQuickItem *>(QStringLiteral("dialogConfirm")))
            if (item->isVisible())
                confirm = item;
        QVERIFY(confirm);
        QCOMPARE(confirm->property("text").toString(), QStringLiteral("Regénerer"));
        clickItem(&view, confirm);
        QTRY_COMPARE(settings->message(), QStringLiteral("Clefs WireGuard regenerees"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(tileValue("deviceIdTile"), deviceId);
        QVERIFY(m_store.entries.value(DeviceIdentityService::publicKeyKey) != publicKey);
        saveScreenshot(&view, QStringLiteral("settings-regenerated"));

        // Back to the VPN screen; the next connection registers the new key.
        QQuickItem *back = nullptr;
        for (QQuickItem *item : settingsPage->findChildren<QQuickItem *>())
            if (item->property("toolTipText").toString() == QLatin1String("Back"))
                back = item;
        clickItem(&view, back);
        waitForStack(root);
        QTRY_VERIFY(!findItem(root, "settingsScreen"));
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_COMPARE_WITH_TIMEOUT(status->property("text").toString(), QStringLiteral("VPN connecté"), 10000);
        QTRY_VERIFY(!screen->busy());
        QVERIFY(m_tunnel.lastConfig.contains(m_store.entries.value(DeviceIdentityService::privateKeyKey)));

        // Sign-out: the tunnel stops and the login screen comes back, with no page above it.
        clickItem(&view, findItem(root, "settingsButton"));
        QTRY_VERIFY(findItem(root, "settingsScreen"));
        waitForStack(root);
        const int stops = m_tunnel.count(QStringLiteral("stop"));
        clickItem(&view, findItem(findItem(root, "settingsScreen"), "signOutButton"));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, "loginScreen"), 10000);
        QTRY_VERIFY(!findItem(root, "settingsScreen"));
        QCOMPARE(findItem(root, "navigator")->property("depth").toInt(), 1);
        QCOMPARE(m_tunnel.count(QStringLiteral("stop")), stops + 1);
        QVERIFY(!m_auth->currentSession());
        QVERIFY(!DesktopTrayService::hasToggleHandler());
        waitForStack(root);
        saveScreenshot(&view, QStringLiteral("signed-out"));
        QVERIFY2(m_unhandled.isEmpty(), qPrintable(m_unhandled.join(QStringLiteral("; "))));
    }
};

QTEST_MAIN(TestScreensUi)
#include "tst_screens_ui.moc"
