// The tray service's menus, click answers and rebuild order against a recording tray component,
// and the real tray component on QSystemTrayIcon and QMenu, down to the pixels of its icon.
#include "async.h"
#include "desktop_tray_service.h"
#include "errors.h"
#include "fake_tray_component.h"
#include "method_channel.h"
#include "qt_tray_component.h"
#include "screens_support.h"
#include "tunnel_status.h"
#include "tray_pixels.h"
#include "wait.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using namespace merlon;
using namespace merlon::test;
using namespace Qt::StringLiterals;

namespace {
// Checks the desktop tray from two sides: the tray service against a component that records what
// it is given, and the Qt component on its own. In the service tests a state change rebuilds the
// menu, the fake keeps each menu it receives, and choosing an item by key sends the click back to
// the service, which calls the toggle handler, the quit callback or the host over this window
// channel. Rebuilds are asynchronous, so the tests either await the update or call settle() before
// they read the last menu. The component tests bypass the service and look at the resulting icon,
// actions and signals.
const QString windowChannel = QStringLiteral("merlon_vpn/window");
}

// The tray service is reached through static functions, so its state is shared by the whole
// process. init() points it at fresh fakes and cleanup() detaches it, which keeps one test's
// handlers and menus out of the next.
class TestTray : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeTrayComponent> m_tray;
    std::unique_ptr<engine::BinaryMessenger> m_messenger;
    // Counts calls of the quit callback, which stands in for ending the process.
    int m_quits = 0;
    // Errors from work nobody awaits land here. cleanup() does not check the list in this class,
    // so a test that cares must look at it itself.
    QStringList m_unhandled;

    // Returns once initialization is complete, so the first menu has already arrived. Tests that
    // count menus start from 1 for that reason.
    void startTray()
    {
        merlon::test::waitFor(DesktopTrayService::initialize());
    }

    // Lets every rebuild started without waiting reach the component.
    static void settle() { QTest::qWait(0); QCoreApplication::processEvents(); }

private Q_SLOTS:
    void init()
    {
        m_tray = std::make_unique<FakeTrayComponent>();
        m_messenger = std::make_unique<engine::BinaryMessenger>();
        m_quits = 0;
        m_unhandled.clear();
        setUnhandledErrorHandler([this](std::exception_ptr e) { m_unhandled << errorText(e); });
        DesktopTrayService::configure(m_tray.get(), m_messenger.get(), [this] { ++m_quits; });
    }

    void cleanup()
    {
        // Must come before the next init() replaces the fakes; otherwise the service would keep
        // pointers to a destroyed component and messenger.
        DesktopTrayService::configure(nullptr, nullptr);
        setUnhandledErrorHandler({});
    }

    // Before any VPN screen reports (no one signed in yet), the menu's line follows the tunnel's
    // own state; while a screen reports, its report alone counts; after it, the tunnel again.
    void withoutAScreenTheMenuFollowsTheTunnel_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("line");
        QTest::newRow("a kept tunnel that never reached its server")
            << "helper" << "no_handshake" << TunnelStatus::blockedTray;
        QTest::newRow("the helper stopped and left its protection")
            << "marker" << "helper_stopped" << TunnelStatus::blockedWithoutHelperTray;
        // An empty reason makes the test leave the protection at its default, so the menu must
        // have no extra line although a state was reported.
        QTest::newRow("nothing held") << "marker" << "" << "";
    }

    void withoutAScreenTheMenuFollowsTheTunnel()
    {
        QFETCH(QString, source);
        QFETCH(QString, reason);
        QFETCH(QString, line);
        ScriptedTunnel tunnel;
        startTray();
        DesktopTrayService::followTunnel(&tunnel);
        settle();
        QCOMPARE(tunnel.count(QStringLiteral("stage")), 1); // asked once, at once

        TunnelState state;
        state.source = source == QLatin1String("helper") ? TunnelState::Source::helper : TunnelState::Source::marker;
        if (!reason.isEmpty()) {
            state.protection = TunnelState::Protection::blocked;
            state.reason = reason;
            // The lift list names what can end the block. A running helper can connect or
            // disconnect; after a stopped helper only starting the service is left.
            state.lift = source == QLatin1String("helper") ? QStringList{u"connect"_s, u"disconnect"_s}
                                                           : QStringList{u"start_service"_s};
        }
        tunnel.reportState(state);
        settle();
        // The plain menu has four entries: open, toggle, separator, quit. A line about the traffic
        // is put in at index 1, so a longer menu is read there, and a menu of exactly four means
        // that no line is shown.
        auto lineShown = [&] {
            const QList<TrayMenuItem> menu = m_tray->lastMenu();
            return menu.size() > 4 ? menu.at(1).label : QString();
        };
        QCOMPARE(lineShown(), line);
        QVERIFY(m_tray->item(u"toggle_vpn"_s).disabled); // no screen: nothing to toggle
        // A stop lifts a block the running helper holds: offered, since signing in may need the
        // network the block holds. Not for a stopped helper: no stop can reach it.
        const bool unblock = source == QLatin1String("helper") && !reason.isEmpty();
        // For a key that is not in the menu the fake gives back an item with an empty label, so
        // this one comparison covers both the offered and the absent entry.
        QCOMPARE(m_tray->item(u"unblock"_s).label, unblock ? DesktopTrayService::unblockText : QString());
        if (unblock)
            QVERIFY(!m_tray->item(u"unblock"_s).disabled);

        // A screen reports: its word alone.
        auto handler = std::make_shared<std::function<void()>>([] {});
        DesktopTrayService::registerVpnToggleHandler(handler);
        // Disconnected and not busy is a report with nothing to say about traffic, so the blocked
        // line must go even though the tunnel's own state has not changed.
        merlon::test::waitFor(DesktopTrayService::updateConnectionState(false, false));
        QCOMPARE(lineShown(), QString());
        QVERIFY(m_tray->item(u"unblock"_s).label.isEmpty()); // the screen offers its own
        // A change of the tunnel's state is the screen's to report, not the tray's to guess.
        TunnelState other = state;
        // This state would produce a blocked line if the menu still followed the tunnel, which
        // makes the empty line below a real proof that the screen's report wins.
        other.source = TunnelState::Source::helper;
        other.protection = TunnelState::Protection::blocked;
        other.reason = QString::fromLatin1(TunnelState::tunnelFailed);
        other.lift = {u"connect"_s, u"disconnect"_s};
        tunnel.reportState(other);
        settle();
        QCOMPARE(lineShown(), QString());
        // Puts the row's first state back, so that the line expected after the screen has gone is
        // the same one as at the start.
        tunnel.reportState(state);
        settle();
        // It goes: the tunnel's own state again.
        DesktopTrayService::unregisterVpnToggleHandler(handler);
        settle();
        QCOMPARE(lineShown(), line);
        if (!unblock)
            return;

        // Chosen, it stops the tunnel, which lifts the block; the menu follows.
        m_tray->choose(u"unblock"_s);
        QTRY_COMPARE(tunnel.count(QStringLiteral("stop")), 1);
        // The scripted tunnel only counts the stop here, so the test plays the helper's answer
        // itself: a stage of disconnected with the protection at its default.
        TunnelState lifted;
        lifted.source = TunnelState::Source::helper;
        lifted.stage = u"disconnected"_s;
        tunnel.reportState(lifted);
        settle();
        QCOMPARE(lineShown(), QString());
        QVERIFY(m_tray->item(u"unblock"_s).label.isEmpty());
    }

    void initializeSetsIconToolTipAndFirstMenu()
    {
        startTray();
        // Comparing the whole list fixes the order and also shows that start-up makes no further
        // call, such as a second menu.
        QCOMPARE(m_tray->calls, (QStringList{"setIcon", "setToolTip", "setContextMenu"}));
        QVERIFY(m_tray->icon);
        QCOMPARE(m_tray->icon->assetKey,
                 QStringLiteral("macos/Runner/Assets.xcassets/AppIcon.appiconset/app_icon_32.png"));
        QVERIFY(m_tray->icon->isTemplate);
        QCOMPARE(m_tray->icon->position, QStringLiteral("left"));
        QCOMPARE(m_tray->icon->size, 18);
        QCOMPARE(m_tray->toolTip, QStringLiteral("Merlon-vpn"));

        // Before any VPN screen: open, a disabled "connect", a separator, quit.
        using Kind = TrayMenuItem::Kind;
        // Compared field by field, so the separator's empty key and its disabled flag count too.
        // The toggle is disabled because no handler has been registered yet.
        const QList<TrayMenuItem> expected{
            {"open", Kind::Normal, "Ouvrir VPN Merlon", false},
            {"toggle_vpn", Kind::Normal, "connect", true},
            {QString(), Kind::Separator, QString(), true},
            {"quit", Kind::Normal, "Quitter", false},
        };
        QCOMPARE(m_tray->lastMenu(), expected);
    }

    // Two independent rules: the label follows connected alone, and the item is disabled when
    // there is no handler or when busy is true. For example, a handler with connected false and
    // busy true gives a disabled "connect".
    void toggleItemFollowsState_data()
    {
        QTest::addColumn<bool>("handler");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("no screen, down") << false << false << false << "connect" << true;
        QTest::newRow("no screen, up") << false << true << false << "disconnect" << true;
        QTest::newRow("down and idle") << true << false << false << "connect" << false;
        QTest::newRow("up and idle") << true << true << false << "disconnect" << false;
        QTest::newRow("connecting from down") << true << false << true << "connect" << true;
        QTest::newRow("transition while up") << true << true << true << "disconnect" << true;
    }

    void toggleItemFollowsState()
    {
        QFETCH(bool, handler);
        QFETCH(bool, connected);
        QFETCH(bool, busy);
        QFETCH(QString, label);
        QFETCH(bool, disabled);
        startTray();
        auto toggle = std::make_shared<std::function<void()>>([] {});
        if (handler)
            DesktopTrayService::registerVpnToggleHandler(toggle);
        // Registering the handler has already started a rebuild of its own. Rebuilds arrive in the
        // order they were started, so once this later one is awaited, the last menu is the one for
        // this state.
        merlon::test::waitFor(DesktopTrayService::updateConnectionState(connected, busy));
        const QList<TrayMenuItem> menu = m_tray->lastMenu();
        QCOMPARE(menu.size(), 4);
        QCOMPARE(menu[0].label, QStringLiteral("Ouvrir VPN Merlon"));
        QVERIFY(!menu[0].disabled);
        QCOMPARE(menu[1].label, label);
        QCOMPARE(menu[1].disabled, disabled);
        QCOMPARE(menu[2].kind, TrayMenuItem::Kind::Separator);
        QCOMPARE(menu[3].label, QStringLiteral("Quitter"));
        QVERIFY(!menu[3].disabled);
    }

    void rebuildsArriveInTheOrderStarted()
    {
        startTray();
        // From here on the component keeps each menu it is handed until the test releases it,
        // which makes a slow hand-over visible.
        m_tray->holdMenus = true;
        auto toggle = std::make_shared<std::function<void()>>([] {});
        DesktopTrayService::registerVpnToggleHandler(toggle);             // connect, enabled
        spawn(DesktopTrayService::updateConnectionState(false, true));     // connect, disabled
        spawn(DesktopTrayService::updateConnectionState(true, false));     // disconnect, enabled
        // Only one hand-over is under way at a time; release each as it comes.
        for (int i = 0; i < 3; ++i) {
            // The held list keeps counting released menus, while the delivered list starts with
            // the one from startTray(). In the first round one menu is held and one delivered; in
            // the third, three are held and three delivered. A second hand-over started too early
            // would make the held count jump ahead.
            QTRY_COMPARE(m_tray->heldMenus.size(), i + 1);
            QCOMPARE(m_tray->menus.size(), 1 + i);
            m_tray->releaseMenus({i});
        }
        QTRY_COMPARE(m_tray->menus.size(), 4);
        // Index 0 is the start-up menu, so 1 to 3 are the three rebuilds in the order they were
        // started; the second index picks the toggle item.
        QCOMPARE(m_tray->menus[1][1].label, QStringLiteral("connect"));
        QVERIFY(!m_tray->menus[1][1].disabled);
        QVERIFY(m_tray->menus[2][1].disabled);
        QCOMPARE(m_tray->menus[3][1].label, QStringLiteral("disconnect"));
        QVERIFY(!m_tray->menus[3][1].disabled);
    }

    void failedRebuildIsReportedAndTheNextOneStillArrives()
    {
        startTray();
        m_tray->failMenu = QStringLiteral("menu refused");
        // Started without waiting, so the refusal has no caller to go to and must reach the
        // unhandled-error handler. Had it been awaited, it would have been thrown here instead.
        spawn(DesktopTrayService::updateConnectionState(true, false));
        QTRY_COMPARE(m_unhandled, QStringList{"menu refused"});
        m_tray->failMenu.reset();
        // Rebuilds are queued one behind the other, and a failed one must not block or fail those
        // after it.
        merlon::test::waitFor(DesktopTrayService::updateConnectionState(false, false));
        QCOMPARE(m_tray->lastMenu()[1].label, QStringLiteral("connect"));
    }

    void leftPressPopsTheMenuUpAndOtherButtonsDoNothing()
    {
        startTray();
        Q_EMIT m_tray->mouseUp();
        Q_EMIT m_tray->rightMouseDown();
        Q_EMIT m_tray->rightMouseUp();
        settle();
        // Checked after settling, so a pop-up wrongly started by one of the three other events
        // would have been counted by now.
        QCOMPARE(m_tray->popUps, 0);
        Q_EMIT m_tray->mouseDown();
        QTRY_COMPARE(m_tray->popUps, 1);
        QCOMPARE(m_tray->calls.last(), QStringLiteral("popUpContextMenu:false"));
    }

    void configuringAgainListensOnce()
    {
        startTray();
        // Configures the same component a second time without detaching it first. If the old
        // signal connections stayed, the single press below would open the menu twice.
        DesktopTrayService::configure(m_tray.get(), m_messenger.get(), [this] { ++m_quits; });
        startTray();
        Q_EMIT m_tray->mouseDown();
        settle();
        QCOMPARE(m_tray->popUps, 1);
    }

    void openShowsTheWindow()
    {
        startTray();
        QStringList methods;
        // Plays the host window's side of the channel. The handler stays with the messenger after
        // this temporary channel object has gone, so it still answers the click below.
        engine::MethodChannel(m_messenger.get(), windowChannel)
            .setMethodCallHandler([&](const engine::MethodCall &call, engine::MethodResult result) {
                methods << call.method;
                result.success();
            });
        m_tray->choose(QStringLiteral("open"));
        QTRY_COMPARE(methods, QStringList{"show"});
        settle();
        QVERIFY(m_unhandled.isEmpty());
    }

    // A host that has no handler for the window channel is an accepted case and must stay silent;
    // openFailureOtherThanNoHandlerIsReported() covers the errors that must not be swallowed.
    void openWithoutHostHandlerDoesNothing()
    {
        startTray();
        m_tray->choose(QStringLiteral("open"));
        QTest::qWait(20);
        QVERIFY(m_unhandled.isEmpty());
    }

    void openFailureOtherThanNoHandlerIsReported()
    {
        startTray();
        engine::MethodChannel(m_messenger.get(), windowChannel)
            .setMethodCallHandler([](const engine::MethodCall &, engine::MethodResult result) {
                result.error(QStringLiteral("no_window"), QStringLiteral("window gone"));
            });
        m_tray->choose(QStringLiteral("open"));
        QTRY_COMPARE(m_unhandled.size(), 1);
    }

    void toggleCallsTheHandlerOnlyWhenOneIsSet()
    {
        startTray();
        // Chosen before any handler exists, so the click must simply do nothing.
        m_tray->choose(QStringLiteral("toggle_vpn"));
        int calls = 0;
        auto toggle = std::make_shared<std::function<void()>>([&] { ++calls; });
        DesktopTrayService::registerVpnToggleHandler(toggle);
        settle();
        m_tray->choose(QStringLiteral("toggle_vpn"));
        // Read straight after the click with no turn of the event loop: the handler is called from
        // within the click.
        QCOMPARE(calls, 1);
        m_tray->choose(QStringLiteral("something_else"));
        QCOMPARE(calls, 1);
        QCOMPARE(m_quits, 0);
    }

    // The count is read without waiting, so the quit callback has to run inside the click and not
    // after pending tray work.
    void quitEndsAtOnce()
    {
        startTray();
        m_tray->choose(QStringLiteral("quit"));
        QCOMPARE(m_quits, 1);
    }

    // The handler is recognised by its shared pointer, not by what it does; the two here have the
    // same empty body. A screen that ends late therefore cannot remove the handler a newer screen
    // has registered.
    void unregisterRemovesOnlyTheSameHandler()
    {
        startTray();
        auto mine = std::make_shared<std::function<void()>>([] {});
        auto other = std::make_shared<std::function<void()>>([] {});
        DesktopTrayService::registerVpnToggleHandler(mine);
        settle();
        const int menus = int(m_tray->menus.size());
        DesktopTrayService::unregisterVpnToggleHandler(other);
        settle();
        QVERIFY(DesktopTrayService::hasToggleHandler());
        // A refused removal changes nothing, so it must not cause a rebuild either; the real
        // removal further down adds exactly one.
        QCOMPARE(int(m_tray->menus.size()), menus);
        DesktopTrayService::unregisterVpnToggleHandler(mine);
        QTRY_COMPARE(int(m_tray->menus.size()), menus + 1);
        QVERIFY(!DesktopTrayService::hasToggleHandler());
        QVERIFY(m_tray->lastMenu()[1].disabled);
    }

    // --- The real component.

    // The icon as a light and a dark panel show it at 18 pixels: the logo, standing out from
    // the panel (not a shape filled with one colour that vanishes on one of them).
    void qtComponentShowsTheLogoOnLightAndDarkPanels_data()
    {
        QTest::addColumn<QColor>("panel");
        QTest::newRow("light panel") << QColor(0xf2, 0xf2, 0xf2);
        QTest::newRow("dark panel") << QColor(0x20, 0x21, 0x24);
    }

    void qtComponentShowsTheLogoOnLightAndDarkPanels()
    {
        QFETCH(QColor, panel);
        QtTrayComponent tray;
        merlon::test::waitFor(tray.setIcon(DesktopTrayService::iconAsset, true, QStringLiteral("left"), 18));
        const QImage icon = tray.trayIcon()->icon().pixmap(QSize(18, 18)).toImage();
        QCOMPARE(icon.size(), QSize(18, 18));
        const QImage logo(QStringLiteral(":/macos/Runner/Assets.xcassets/AppIcon.appiconset/app_icon_512.png"));
        // A resource that cannot be loaded gives a null image, and comparing the icon with that
        // would say nothing about the logo.
        QVERIFY(!logo.isNull());
        // The picture's name follows the panel's lightness: 0xf2 in all channels gives 242, above
        // 128, so "light"; 0x20, 0x21, 0x24 gives about 34, so "dark".
        saveTrayShot(icon, panel, QStringLiteral("tray_icon_%1").arg(panel.lightness() > 128 ? "light" : "dark"));
        const TrayIconCheck check = checkTrayIcon(icon, logo, panel);
        // The two limits catch different failures: this one an icon that no longer looks like the
        // logo, the next one an icon that blends into the panel. On failure the measured value is
        // printed.
        QVERIFY2(check.meanDifferenceFromLogo < 12, qPrintable(QString::number(check.meanDifferenceFromLogo)));
        QVERIFY2(check.standingOut > 0.7, qPrintable(QString::number(check.standingOut)));
    }

    void qtComponentKeepsTheToolTipAndRefusesAMissingIcon()
    {
        QtTrayComponent tray;
        merlon::test::waitFor(tray.setToolTip(QStringLiteral("Merlon-vpn")));
        QCOMPARE(tray.trayIcon()->toolTip(), QStringLiteral("Merlon-vpn"));
        // On the X11 tray the menu is never bound to the icon's own (right-click) context menu.
        QCOMPARE(tray.trayIcon()->contextMenu(), nullptr);
        // The load error has to travel through the awaited call as an exception, so that whoever
        // sets the icon learns of it.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 merlon::test::waitFor(tray.setIcon(QStringLiteral("no/such.png"), true, QStringLiteral("left"), 18)));
    }

    void qtComponentBuildsTheMenuAndReportsChoices()
    {
        QtTrayComponent tray;
        using Kind = TrayMenuItem::Kind;
        merlon::test::waitFor(tray.setContextMenu({{"open", Kind::Normal, "Ouvrir VPN Merlon", false},
                                     {"toggle_vpn", Kind::Normal, "connect", true},
                                     {QString(), Kind::Separator, QString(), true},
                                     {"quit", Kind::Normal, "Quitter", false}}));
        const QList<QAction *> actions = tray.menu()->actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0]->text(), QStringLiteral("Ouvrir VPN Merlon"));
        QVERIFY(actions[0]->isEnabled());
        QVERIFY(!actions[1]->isEnabled());
        QVERIFY(actions[2]->isSeparator());

        QStringList chosen;
        connect(&tray, &TrayComponent::menuItemClicked, this,
                [&](const TrayMenuItem &item) { chosen << item.key; });
        // Triggers the action as a user's choice would; the component must map it back to the item
        // and report that item's key.
        actions[3]->trigger();
        QCOMPARE(chosen, QStringList{"quit"});

        // A new menu replaces the old one whole.
        merlon::test::waitFor(tray.setContextMenu({{"open", Kind::Normal, "Ouvrir VPN Merlon", false}}));
        // One action and not five: the earlier entries are removed, not added to. Pointers taken
        // from the old menu must not be used after this.
        QCOMPARE(tray.menu()->actions().size(), 1);
    }

    void qtComponentTurnsClicksIntoEvents()
    {
        QtTrayComponent tray;
        QStringList events;
        connect(&tray, &TrayComponent::mouseDown, this, [&] { events << "down"; });
        connect(&tray, &TrayComponent::mouseUp, this, [&] { events << "up"; });
        connect(&tray, &TrayComponent::rightMouseDown, this, [&] { events << "rightDown"; });
        connect(&tray, &TrayComponent::rightMouseUp, this, [&] { events << "rightUp"; });
        // Emitting the icon's own signal stands in for a desktop click. Qt reports one activation
        // per click, so the component has to turn each into a press followed by a release.
        Q_EMIT tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
        Q_EMIT tray.trayIcon()->activated(QSystemTrayIcon::Context);
        QCOMPARE(events, (QStringList{"down", "up", "rightDown", "rightUp"}));
    }
};

// QSystemTrayIcon and QMenu are widgets classes and need a QApplication, which this macro creates
// when the test is built with Qt Widgets.
QTEST_MAIN(TestTray)
#include "tst_tray.moc"
