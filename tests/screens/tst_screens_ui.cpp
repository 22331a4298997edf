// The real main screens, loaded offscreen from the root of the application against the dev
// backend, at the window's smallest and its first size: a new account's consent, connect and
// disconnect from the switch and from the tray, open the settings, regenerate the keys and sign
// out back to the login screen, with a screenshot of each state. In every state each control is
// in reach (layout_check.h); focus rings show for the keyboard only, and a scrolling page opens
// at its top. The tunnel helper and the host's system extension channel are played by fakes.
#include "app_context.h"
#include "app_theme.h"
#include "async.h"
#include "auth_client.h"
#include "desktop_tray_service.h"
#include "devbackend_fixture.h"
#include "device_identity_service.h"
#include "errors.h"
#include "fake_secure_store.h"
#include "app_fixture.h"
#include "fake_tray_component.h"
#include "layout_check.h"
#include "merlon_api.h"
#include "screens_support.h"
#include "settings_screen.h"
#include "vpn_consent_service.h"
#include "vpn_screen.h"
#include "tunnel_status.h"
#include "vpn_settings_service.h"
#include "wait.h"

#include <QAccessible>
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

    // Clicks `item` as a user does in a small window: first scrolling its page until it shows.
    static void clickInView(QQuickWindow *window, QQuickItem *item)
    {
        QVERIFY(item);
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            auto *content = p->property("contentItem").value<QQuickItem *>();
            const QRectF r = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
            const qreal y = p->property("contentY").toReal();
            // Down or up until it shows whole, as far as a wheel goes.
            const qreal maxY = std::max(0.0, p->property("contentHeight").toReal() - p->height());
            if (r.bottom() > y + p->height())
                p->setProperty("contentY", std::min(maxY, r.bottom() + 8 - p->height()));
            else if (r.top() < y)
                p->setProperty("contentY", std::max(0.0, r.top() - 8));
            break;
        }
        clickItem(window, item);
    }

    // Scrolls `flick` by the least amount that leaves no control cut by an edge, as a user
    // scrolls a little further to see a line whole.
    static void settle(QQuickWindow *window, QQuickItem *flick)
    {
        const qreal start = flick->property("contentY").toReal();
        const qreal maxY = std::max(0.0, flick->property("contentHeight").toReal() - flick->height());
        for (qreal d = 0; d <= maxY; d += 1) {
            for (const qreal y : {start + d, start - d}) {
                if (y < 0 || y > maxY)
                    continue;
                flick->setProperty("contentY", y);
                if (layoutFaults(window).isEmpty())
                    return;
            }
        }
        flick->setProperty("contentY", start);
    }

    // The keychain holds the consent flags, the kept session and the device identity.
    BasicAppFixture<FakeSecureStore> m_app;

private Q_SLOTS:
    void initTestCase() { m_app.start(); }
    void cleanupTestCase() { m_app.stop(); }

    void connectOpenSettingsRegenerateAndSignOut_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest window") << QSize(360, 520);
        QTest::newRow("first window") << QSize(480, 760);
        // Where a 1366×768 laptop leaves room for it (window_placement.h).
        QTest::newRow("on a 1366x768 laptop") << QSize(480, 728);
    }

    void connectOpenSettingsRegenerateAndSignOut()
    {
        QFETCH(QSize, size);
        // Signed in as an account that has not yet accepted the data-use notice.
        const AuthSession session =
            merlon::test::waitFor(m_app.auth->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        m_app.store.entries.remove(VpnConsentService::storageKey(session.user.id));
        m_app.tunnel.calls.clear();
        m_app.tunnel.settingsChanges.clear();

        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(size);
        const QString suffix = QStringLiteral("-%1x%2").arg(size.width()).arg(size.height());
        // Each state: the pages have settled, every control is in reach, and a picture.
        const auto shot = [&](const QString &name) {
            waitForStack(view.rootObject());
            QTRY_VERIFY2(layoutFaults(&view).isEmpty(), qPrintable(name + QStringLiteral(": ") + layoutFaults(&view).join(u"; ")));
            // What holds the focus and every alert shown are in view, without the user scrolling.
            QTRY_VERIFY2(attentionFaults(&view).isEmpty(),
                         qPrintable(name + QStringLiteral(": ") + attentionFaults(&view).join(u"; ")));
            saveScreenshot(&view, name + suffix);
        };
        const auto ringShown = [](QQuickItem *control) {
            auto *ring = control->findChild<QQuickItem *>(QStringLiteral("focusRing"));
            return ring && ring->isVisible();
        };
        view.engine()->addImportPath(QStringLiteral("qrc:/")); // as the engine finds the App's module
        view.setSource(QUrl(QStringLiteral("qrc:/Merlon/main/MerlonVpnApp.qml")));
        QVERIFY2(view.status() == QQuickView::Ready,
                 qPrintable(view.errors().isEmpty() ? QString() : view.errors().first().toString()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QQuickItem *root = view.rootObject();

        // The consent screen opens at its top, the title in view, the notice itself holding the
        // focus without a ring.
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, "consentScreen"), 10000);
        QQuickItem *consentPage = findItem(root, "consentScreen");
        QQuickItem *consentFlick = findItem(consentPage, "consentFlickable");
        QQuickItem *tick = findItem(consentPage, "consentConfirmation");
        QTRY_VERIFY(consentFlick->hasActiveFocus());
        shot(QStringLiteral("consent"));
        QCOMPARE(consentFlick->property("contentY").toReal(), 0.0);
        QVERIFY(consentFlick->property("contentHeight").toReal() > consentFlick->height()); // it does scroll
        QVERIFY(!findItem(consentPage, "noticeFocusRing")->isVisible());
        QVERIFY(!ringShown(tick));
        // The user scrolls until the tick box shows at the bottom edge, the button still below,
        // and clicks it: ticked, without a ring.
        QQuickItem *accept = findItem(consentPage, "acceptButton");
        const auto inView = [&](QQuickItem *item) {
            return item->mapRectToItem(consentFlick, QRectF(0, 0, item->width(), item->height()));
        };
        const QRectF tickAtTop = inView(tick);
        consentFlick->setProperty("contentY", tickAtTop.bottom() + 8 - consentFlick->height());
        QVERIFY(inView(accept).top() >= consentFlick->height());
        const qreal scrolled = consentFlick->property("contentY").toReal();
        clickItem(&view, findItem(tick, "tickBoxIndicator"));
        QTRY_VERIFY(tick->property("checked").toBool());
        QVERIFY(!ringShown(tick));
        // Tab moves the focus to the button below: the page follows it and the ring shows.
        QTRY_VERIFY(accept->isEnabled());
        QTest::keyClick(&view, Qt::Key_Tab);
        QTRY_VERIFY(accept->hasActiveFocus());
        QTRY_VERIFY(consentFlick->property("contentY").toReal() > scrolled);
        const QRectF acceptInView = accept->mapRectToItem(consentFlick, QRectF(0, 0, accept->width(), accept->height()));
        QVERIFY(acceptInView.top() >= 0 && acceptInView.bottom() <= consentFlick->height());
        QVERIFY(ringShown(accept));
        saveScreenshot(&view, QStringLiteral("consent-keyboard") + suffix);
        clickItem(&view, accept);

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
        shot(QStringLiteral("vpn-disconnected"));
        // At rest the switch holds the focus, yet shows neither ring nor focus layer: its disc
        // is exactly the idle brown.
        QVERIFY(connectionSwitch->hasActiveFocus());
        QVERIFY(!ringShown(connectionSwitch));
        {
            QQuickItem *disc = findItem(root, "switchDisc");
            const QImage picture = view.grabWindow();
            // Between the power symbol and the rim.
            const QPointF inside = disc->mapToScene(QPointF(disc->width() / 2, disc->height() * 0.12));
            const QPointF scale(picture.width() / qreal(view.width()), picture.height() / qreal(view.height()));
            const QColor fill = picture.pixelColor(qRound(inside.x() * scale.x()), qRound(inside.y() * scale.y()));
            QCOMPARE(fill.rgb(), QColor(42, 33, 26).rgb());
        }
        // The keyboard brings the ring back.
        QTest::keyClick(&view, Qt::Key_Tab);
        QTest::keyClick(&view, Qt::Key_Tab, Qt::ShiftModifier);
        QTRY_VERIFY(connectionSwitch->hasActiveFocus());
        QVERIFY(ringShown(connectionSwitch));

        // A click on the switch: spinner while the tunnel comes up, taps ignored.
        m_app.tunnel.startGate = Deferred<bool>();
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_VERIFY(findItem(root, "switchSpinner")->isVisible());
        QVERIFY(!findItem(root, "powerIcon")->isVisible());
        QVERIFY(!ringShown(connectionSwitch));
        QTRY_COMPARE(m_app.tunnel.count(QStringLiteral("start")), 1);
        clickItem(&view, findItem(root, "switchDisc"));
        shot(QStringLiteral("vpn-connecting"));
        m_app.tunnel.startGate->resolve(true);
        m_app.tunnel.startGate.reset();
        QTRY_COMPARE_WITH_TIMEOUT(status->property("text").toString(), QStringLiteral("VPN connecté"), 10000);
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(m_app.tunnel.count(QStringLiteral("start")), 1);
        QCOMPARE(message->property("text").toString(), QStringLiteral("Votre connection est sécurisée et non censurée"));
        QCOMPARE(message->property("color").value<QColor>(), QColor(76, 175, 80));
        QVERIFY(connectionSwitch->property("connected").toBool());
        QVERIFY(findItem(root, "deviceSummary")->isVisible());
        QCOMPARE(findItem(root, "deviceName")->property("text").toString(), QStringLiteral("Merlon Linux"));
        QVERIFY(findItem(root, "assignedIp")->property("text").toString().startsWith(QStringLiteral("IP assignee: 10.66.0.")));
        QTest::qWait(300); // let the fill colour finish its change before the picture
        shot(QStringLiteral("vpn-connected"));

        // The tray's toggle item disconnects.
        QTRY_COMPARE(m_app.tray.item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        m_app.tray.choose(QStringLiteral("toggle_vpn"));
        QTRY_COMPARE(status->property("text").toString(), QStringLiteral("VPN déconnecté"));
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(message->property("text").toString(), QStringLiteral("Votre connection n'est pas sécurisée"));
        QCOMPARE(message->property("color").value<QColor>(), AppTheme::light().colors.error);
        QVERIFY(findItem(root, "deviceSummary")->isVisible());
        QTest::qWait(300);
        shot(QStringLiteral("vpn-disconnected-by-tray"));

        // Reconnecting: the helper holds the tunnel and blocks traffic; the screen says so and
        // the switch stops the tunnel rather than starting another.
        m_app.tunnel.report(QStringLiteral("reconnect"));
        QTRY_COMPARE(status->property("text").toString(), QStringLiteral("Reconnexion en cours"));
        QQuickItem *notice = findItem(root, "stageNotice");
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->property("text").toString(),
                 QStringLiteral("Le trafic est bloqué jusqu’à la reconnexion. Déconnectez le VPN "
                                "pour le débloquer."));
        QTRY_COMPARE(m_app.tray.item(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        QCOMPARE(m_app.tray.item(QStringLiteral("reconnecting")).label,
                 QStringLiteral("Reconnexion en cours, trafic bloqué"));
        // In the smallest window too the status line, the notice and the gap below them show
        // as the notice comes, without the user scrolling.
        QTRY_VERIFY2(attentionFaults(&view).isEmpty(), qPrintable(attentionFaults(&view).join(u"; ")));
        QVERIFY(wholeInView(status));
        QVERIFY(wholeInView(notice));
        {
            QQuickItem *summary = findItem(root, "deviceSummary");
            const QRectF noticeRect = notice->mapRectToScene(QRectF(0, 0, notice->width(), notice->height()));
            const QRectF summaryRect = summary->mapRectToScene(QRectF(0, 0, summary->width(), summary->height()));
            const QRectF view = visibleArea(notice);
            QVERIFY2(summaryRect.top() - std::min(noticeRect.bottom(), view.bottom()) >= 8,
                     "the notice touches the device's frame");
        }
        saveScreenshot(&view, QStringLiteral("vpn-reconnecting") + suffix);
        const int stopsBefore = m_app.tunnel.count(QStringLiteral("stop"));
        const int startsBefore = m_app.tunnel.count(QStringLiteral("start"));
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_COMPARE(m_app.tunnel.count(QStringLiteral("stop")), stopsBefore + 1);
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(m_app.tunnel.count(QStringLiteral("start")), startsBefore);
        QCOMPARE(status->property("text").toString(), QStringLiteral("VPN déconnecté"));
        QVERIFY(!notice->isVisible());

        // A failed tunnel leaves the leak protection holding traffic: the screen says so and
        // offers the stop that lifts it; the switch still connects.
        m_app.tunnel.failHoldingTraffic();
        QTRY_VERIFY(notice->isVisible());
        QCOMPARE(status->property("text").toString(), QStringLiteral("VPN déconnecté"));
        QCOMPARE(notice->property("text").toString(),
                 QStringLiteral("Le tunnel s’est arrêté, mais la protection contre les fuites bloque toujours "
                                "le trafic. Reconnectez le VPN, ou débloquez le trafic."));
        QVERIFY(!message->isVisible()); // "not secured" belonged to the stop before
        QQuickItem *unblock = findItem(root, "unblockButton");
        QVERIFY(unblock->isVisible());
        QCOMPARE(unblock->property("text").toString(), QStringLiteral("Débloquer le trafic"));
        QTRY_COMPARE(m_app.tray.item(QStringLiteral("blocked")).label,
                     QStringLiteral("Trafic bloqué par la protection contre les fuites"));
        QCOMPARE(m_app.tray.item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        shot(QStringLiteral("vpn-traffic-blocked"));
        // The notice and the button that lifts the block show together, unscrolled.
        QVERIFY(wholeInView(notice));
        QVERIFY(wholeInView(unblock));
        clickInView(&view, unblock);
        QTRY_COMPARE(m_app.tunnel.count(QStringLiteral("stop")), stopsBefore + 2);
        QTRY_VERIFY(!screen->busy());
        QCOMPARE(m_app.tunnel.count(QStringLiteral("start")), startsBefore);
        QTRY_VERIFY(!notice->isVisible());
        QVERIFY(!unblock->isVisible());
        QTRY_VERIFY(m_app.tray.item(QStringLiteral("blocked")).label.isEmpty());

        // A refused activation shows its text.
        m_app.host->answer = FakeExtensionHost::Answer::Error;
        m_app.host->errorMessage = QStringLiteral("L'activation de l'extension a été refusée.");
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_COMPARE(message->property("text").toString(), QStringLiteral("L'activation de l'extension a été refusée."));
        QTRY_VERIFY(!screen->busy());
        shot(QStringLiteral("vpn-error"));
        m_app.host->answer = FakeExtensionHost::Answer::Success;

        // "Always require the VPN" holds traffic with no tunnel: the screen and the tray say so
        // and how to lift it; a stop would not, so the button beside the notice opens the
        // settings instead.
        m_app.tunnel.blockForAlwaysRequire();
        QTRY_VERIFY(notice->isVisible());
        QCOMPARE(notice->property("text").toString(),
                 QStringLiteral("Le réglage «\u00a0Toujours exiger le VPN\u00a0» bloque le trafic tant que le "
                                "VPN n’est pas connecté. Connectez le VPN, ou désactivez ce réglage dans les "
                                "paramètres."));
        QVERIFY(!unblock->isVisible());
        QQuickItem *openSettingsButton = findItem(root, "openSettingsButton");
        QVERIFY(openSettingsButton->isVisible());
        QCOMPARE(openSettingsButton->property("text").toString(), QStringLiteral("Ouvrir les paramètres"));
        QTRY_COMPARE(m_app.tray.item(QStringLiteral("blocked")).label, TunnelStatus::alwaysRequireTray);
        QCOMPARE(m_app.tray.item(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        shot(QStringLiteral("vpn-always-require"));

        // The settings page, opened by that button.
        const int stopsAtBlock = m_app.tunnel.count(QStringLiteral("stop"));
        clickInView(&view, openSettingsButton);
        QTRY_VERIFY(findItem(root, "settingsScreen"));
        QCOMPARE(m_app.tunnel.count(QStringLiteral("stop")), stopsAtBlock);
        m_app.tunnel.liftBlock();
        QQuickItem *settingsPage = findItem(root, "settingsScreen");
        auto *settings = settingsPage->property("screenState").value<SettingsScreen *>();
        QVERIFY(settings);
        QTRY_VERIFY(!settings->loading());
        auto tileValue = [&](const char *tile) {
            return findItem(settingsPage, tile)->findChild<QQuickItem *>(QStringLiteral("tileValue"))->property("text").toString();
        };
        QCOMPARE(tileValue("applicationTile"), QStringLiteral("Merlon-vpn"));
        QCOMPARE(tileValue("emailTile"), DevBackend::demoEmail());
        QCOMPARE(tileValue("idTile"), m_app.auth->currentSession()->user.id);
        QCOMPARE(tileValue("createdTile"), m_app.auth->currentSession()->user.createdAt);
        const QString deviceId = m_app.store.entries.value(DeviceIdentityService::deviceIdKey);
        QCOMPARE(tileValue("deviceIdTile"), deviceId);
        shot(QStringLiteral("settings"));
        // The page opened with the focus on its first action, and scrolled to it.
        QVERIFY(findItem(settingsPage, "regenerateButton")->hasActiveFocus());
        QVERIFY(wholeInView(findItem(settingsPage, "regenerateButton")));

        // The VPN's machine-wide switches, below the other tiles: off as the helper has them;
        // the keyboard and a click each flip one once the helper has the change; a change made
        // elsewhere shows at once; a refused one leaves the switch where the helper has it.
        QQuickItem *lanTile = findItem(settingsPage, "allowLanTile");
        QQuickItem *requireTile = findItem(settingsPage, "alwaysRequireTile");
        QQuickItem *startupTile = findItem(settingsPage, "connectAtStartupTile");
        QTRY_VERIFY(settings->vpnSettingsAvailable());
        const QList<std::pair<QQuickItem *, QString>> tiles{{lanTile, QStringLiteral("Autoriser le réseau local")},
                                                            {requireTile, QStringLiteral("Toujours exiger le VPN")},
                                                            {startupTile, QStringLiteral("Se connecter au démarrage")}};
        for (const auto &[tile, label] : tiles) {
            QCOMPARE(tile->property("text").toString(), label);
            QVERIFY(!tile->property("checked").toBool());
            QVERIFY(tile->isEnabled());
            // Screen readers hear a check box named by the label, with its description.
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(tile);
            QVERIFY(accessible);
            QCOMPARE(accessible->role(), QAccessible::CheckBox);
            QCOMPARE(accessible->text(QAccessible::Name), label);
            QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
            QVERIFY(accessible->state().checkable && !accessible->state().checked);
        }
        QVERIFY(findItem(settingsPage, "vpnSettingsHeading")->mapToItem(settingsPage, QPointF()).y()
                > findItem(settingsPage, "deviceIdTile")->mapToItem(settingsPage, QPointF()).y());
        // Tab from the sign-out button reaches the first switch, its ring shows; Space flips it.
        findItem(settingsPage, "signOutButton")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&view, Qt::Key_Tab);
        QTRY_VERIFY(lanTile->hasActiveFocus());
        QVERIFY(ringShown(lanTile));
        QTest::keyClick(&view, Qt::Key_Space);
        QTRY_VERIFY(lanTile->property("checked").toBool());
        QCOMPARE(m_app.tunnel.settingsChanges.size(), 1);
        QCOMPARE(m_app.tunnel.settingsChanges.last().allowLan, std::optional<bool>(true));
        QVERIFY(!m_app.tunnel.settingsChanges.last().alwaysRequire);
        // A click; turning "always require" on passes the hosts signing in needs.
        clickInView(&view, requireTile);
        QTRY_VERIFY(requireTile->property("checked").toBool());
        QCOMPARE(m_app.tunnel.settingsChanges.last().alwaysRequire, std::optional<bool>(true));
        QCOMPARE(m_app.tunnel.settingsChanges.last().alwaysRequireHosts, VpnSettingsService::defaultSignInHosts());
        QVERIFY(!m_app.tunnel.settingsChanges.last().alwaysRequireHosts.isEmpty());
        QTRY_VERIFY(QAccessible::queryAccessibleInterface(requireTile)->state().checked);
        QQuickItem *settingsFlick = findItem(settingsPage, "settingsFlickable");
        settle(&view, settingsFlick);
        QTest::qWait(300); // let the switches finish moving before the picture
        shot(QStringLiteral("settings-vpn-switches"));
        TunnelSettings elsewhere;
        elsewhere.connectAtStartup = true;
        m_app.tunnel.changeSettingsElsewhere(elsewhere);
        QTRY_VERIFY(startupTile->property("checked").toBool());
        QVERIFY(!lanTile->property("checked").toBool() && !requireTile->property("checked").toBool());
        m_app.tunnel.settingsError = QStringLiteral("Invalid settings: refused.");
        clickInView(&view, startupTile);
        QTRY_VERIFY(!findItem(settingsPage, "vpnSettingsMessage")->property("text").toString().isEmpty());
        QVERIFY(startupTile->property("checked").toBool());
        QCOMPARE(findItem(settingsPage, "vpnSettingsMessage")->property("text").toString(),
                 VpnSettingsService::refusedPrefix + QStringLiteral("Invalid settings: refused."));
        QVERIFY(startupTile->isEnabled());
        // The reason shows whole, scrolled into view.
        QQuickItem *vpnMessage = findItem(settingsPage, "vpnSettingsMessage");
        QTRY_VERIFY(vpnMessage->mapToItem(settingsFlick, QPointF(0, vpnMessage->height())).y() <= settingsFlick->height());
        settle(&view, settingsFlick);
        QTest::qWait(300);
        shot(QStringLiteral("settings-vpn-refused"));
        m_app.tunnel.settingsError.reset();
        m_app.tunnel.changeSettingsElsewhere({});
        QTRY_VERIFY(!startupTile->property("checked").toBool());
        QVERIFY(!vpnMessage->isVisible()); // the reason went with the state it was about
        settingsFlick->setProperty("contentY", 0.0);

        // Regeneration: Escape says no, the emphasised action says yes.
        const QString publicKey = m_app.store.entries.value(DeviceIdentityService::publicKeyKey);
        clickInView(&view, findItem(settingsPage, "regenerateButton"));
        auto *dialog = settingsPage->property("confirmDialog").value<QObject *>();
        QVERIFY(dialog);
        QTRY_VERIFY(settings->isAskingConfirmation());
        QTRY_VERIFY(dialog->property("opened").toBool());
        shot(QStringLiteral("settings-confirm"));
        QTest::keyClick(&view, Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTest::qWait(20);
        QVERIFY(!settings->hasMessage());
        QCOMPARE(m_app.store.entries.value(DeviceIdentityService::publicKeyKey), publicKey);

        clickInView(&view, findItem(settingsPage, "regenerateButton"));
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
        QVERIFY(m_app.store.entries.value(DeviceIdentityService::publicKeyKey) != publicKey);
        shot(QStringLiteral("settings-regenerated"));

        // Back to the VPN screen; the next connection registers the new key.
        QQuickItem *back = nullptr;
        for (QQuickItem *item : settingsPage->findChildren<QQuickItem *>())
            if (item->property("toolTipText").toString() == QLatin1String("Back"))
                back = item;
        clickItem(&view, back);
        waitForStack(root);
        QTRY_VERIFY(!findItem(root, "settingsScreen"));
        // Back by a click: the settings button has the focus again, without a ring.
        QTRY_VERIFY(findItem(root, "settingsButton")->hasActiveFocus());
        QVERIFY(!ringShown(findItem(root, "settingsButton")));
        clickItem(&view, findItem(root, "switchDisc"));
        QTRY_COMPARE_WITH_TIMEOUT(status->property("text").toString(), QStringLiteral("VPN connecté"), 10000);
        QTRY_VERIFY(!screen->busy());
        QVERIFY(m_app.tunnel.lastConfig.contains(m_app.store.entries.value(DeviceIdentityService::privateKeyKey)));

        // Sign-out: the tunnel stops and the login screen comes back, with no page above it.
        clickItem(&view, findItem(root, "settingsButton"));
        QTRY_VERIFY(findItem(root, "settingsScreen"));
        waitForStack(root);
        const int stops = m_app.tunnel.count(QStringLiteral("stop"));
        clickInView(&view, findItem(findItem(root, "settingsScreen"), "signOutButton"));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, "loginScreen"), 10000);
        QTRY_VERIFY(!findItem(root, "settingsScreen"));
        QCOMPARE(findItem(root, "navigator")->property("depth").toInt(), 1);
        QCOMPARE(m_app.tunnel.count(QStringLiteral("stop")), stops + 1);
        QVERIFY(!m_app.auth->currentSession());
        QVERIFY(!DesktopTrayService::hasToggleHandler());
        shot(QStringLiteral("signed-out"));

        // A refused sign-in by a click: the message, and no ring on the button once it is
        // usable again.
        QQuickItem *signIn = findItem(root, "signInButton");
        // (The fields filled as a paste would.)
        clickInView(&view, findItem(root, "emailFieldInput"));
        findItem(root, "emailFieldInput")->setProperty("text", DevBackend::demoEmail());
        clickInView(&view, findItem(root, "passwordFieldInput"));
        findItem(root, "passwordFieldInput")->setProperty("text", QStringLiteral("not the password"));
        clickInView(&view, findItem(findItem(root, "noticeConfirmation"), "tickBoxIndicator"));
        QTRY_VERIFY(signIn->isEnabled());
        clickInView(&view, signIn);
        QTRY_VERIFY_WITH_TIMEOUT(findItem(findItem(root, "loginScreen"), "message")->isVisible(), 10000);
        QTRY_VERIFY(signIn->isEnabled());
        QVERIFY(!ringShown(signIn));
        shot(QStringLiteral("login-refused"));
        QVERIFY2(m_app.unhandled.isEmpty(), qPrintable(m_app.unhandled.join(QStringLiteral("; "))));
    }
};

QTEST_MAIN(TestScreensUi)
#include "tst_screens_ui.moc"
