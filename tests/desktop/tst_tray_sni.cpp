// The tray over StatusNotifierItem, as a panel meets it on the session bus: a StatusNotifierWatcher
// on the desktop bed's private bus, and the panel's calls made by sni_tool.py (an independent
// client of the protocol, in its own process). The VPN screen behind the menu runs against the
// real dev backend, with the tunnel helper played at its process boundary.
#include "async.h"
#include "auth_client.h"
#include "dbus_menu_exporter.h"
#include "desktop_tray_service.h"
#include "devbackend_fixture.h"
#include "device_identity_service.h"
#include "errors.h"
#include "fake_secure_store.h"
#include "merlon_api.h"
#include "method_channel.h"
#include "screens_support.h"
#include "status_notifier_tray.h"
#include "tray_pixels.h"
#include "vpn_screen.h"
#include "wait.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QWindow>

using namespace merlon;
using namespace merlon::test;

namespace {

// One entry of the exported menu as a panel reads it: the label ("-" for a separator) and
// whether it can be chosen.
struct Entry {
    QString label;
    bool enabled = true;
    friend bool operator==(const Entry &, const Entry &) = default;
};

} // namespace

class TestTraySni : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;
    FakeSecureStore m_authStore;
    std::unique_ptr<AuthClient> m_auth;
    AuthSession m_session;

    std::unique_ptr<FakeSecureStore> m_store;
    std::unique_ptr<ScriptedTunnel> m_tunnel;
    std::unique_ptr<engine::BinaryMessenger> m_messenger;
    std::unique_ptr<FakeExtensionHost> m_host;
    std::unique_ptr<StatusNotifierTray> m_tray;
    int m_quits = 0;
    QStringList m_unhandled;

    // Runs sni_tool.py while this process's event loop goes on turning: the item it talks to
    // answers from this very loop. Its output, or none when it failed.
    std::optional<QByteArray> run(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral("/usr/bin/python3"),
                      QStringList{QStringLiteral(MERLON_SOURCE_DIR "/tests/desktop/sni_tool.py")} +
                          arguments);
        const QDeadlineTimer deadline(60000);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(5);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            qWarning() << "sni_tool.py" << arguments << "did not finish";
            return std::nullopt;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning().noquote() << "sni_tool.py" << arguments.join(' ')
                                 << "failed:" << process.readAllStandardError();
            return std::nullopt;
        }
        return process.readAllStandardOutput();
    }

    QByteArray tool(const QStringList &arguments) { return run(arguments).value_or(QByteArray()); }

    QJsonObject props()
    {
        return QJsonDocument::fromJson(tool({"props", m_tray->serviceName()})).object();
    }

    QList<Entry> menu()
    {
        const QJsonObject answer =
            QJsonDocument::fromJson(tool({"layout", m_tray->serviceName()})).object();
        QList<Entry> entries;
        for (const QJsonValue &child :
             answer.value("layout").toObject().value("children").toArray()) {
            const QJsonObject p = child.toObject().value("props").toObject();
            if (p.value("type").toString() == QLatin1String("separator"))
                entries << Entry{QStringLiteral("-"), false};
            else
                entries << Entry{p.value("label").toString(), p.value("enabled").toBool(true)};
        }
        return entries;
    }

    // Chooses the menu's item at `position` (from 1) as the panel reports a click, one event at a
    // time or as a group of one (each panel library has its way; the test takes turns).
    void click(int position)
    {
        const QString how =
            (m_clicks++ % 2) ? QStringLiteral("eventgroup") : QStringLiteral("event");
        QVERIFY(run({how, m_tray->serviceName(), QString::number(position)}));
    }
    int m_clicks = 0;

    std::unique_ptr<VpnScreen> makeScreen()
    {
        VpnScreen::Services services;
        services.api = std::make_unique<MerlonApi>(m_backend->baseUrl());
        services.identity = std::make_unique<DeviceIdentityService>(m_store.get());
        services.wireGuard = std::make_unique<WireGuardService>(m_tunnel.get(), m_messenger.get());
        auto screen = std::make_unique<VpnScreen>(std::move(services));
        screen->setSession(m_session);
        screen->start();
        return screen;
    }

    static QList<Entry> expectedMenu(const QString &toggle, bool toggleEnabled)
    {
        return {{QStringLiteral("Ouvrir VPN Merlon"), true},
                {toggle, toggleEnabled},
                {QStringLiteral("-"), false},
                {QStringLiteral("Quitter"), true}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!StatusNotifierTray::hostAvailable())
            QFAIL(
                "no StatusNotifierWatcher on the session bus: run on the desktop bed (--watcher)");
        m_backend = std::make_unique<DevBackend>();
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
        m_auth = std::make_unique<AuthClient>(&m_authStore);
        merlon::test::waitFor(m_auth->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        m_session = merlon::test::waitFor(
            m_auth->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
    }

    void init()
    {
        m_store = std::make_unique<FakeSecureStore>();
        m_tunnel = std::make_unique<ScriptedTunnel>();
        m_messenger = std::make_unique<engine::BinaryMessenger>();
        m_host = std::make_unique<FakeExtensionHost>(m_messenger.get());
        m_tray = std::make_unique<StatusNotifierTray>();
        m_quits = 0;
        m_unhandled.clear();
        setUnhandledErrorHandler([this](std::exception_ptr e) { m_unhandled << errorText(e); });
        DesktopTrayService::configure(m_tray.get(), m_messenger.get(), [this] { ++m_quits; });
        merlon::test::waitFor(DesktopTrayService::initialize());
    }

    void cleanup()
    {
        QVERIFY2(m_unhandled.isEmpty(), qPrintable(m_unhandled.join(QStringLiteral("; "))));
        DesktopTrayService::configure(nullptr, nullptr);
        setUnhandledErrorHandler({});
        m_tray.reset();
        // The watcher forgets an item whose owner left the bus: the next test's item is alone.
        QTRY_VERIFY_WITH_TIMEOUT(tool({"items"}).trimmed().isEmpty(), 30000);
    }

    // The item is known to the watcher, says it is a menu with its menu at /MenuBar, and shows the
    // logo at 18 pixels on light and dark panels.
    void theItemRegistersAndShowsTheLogo()
    {
        QTRY_COMPARE_WITH_TIMEOUT(
            QString::fromUtf8(tool({"items"})).split('\n', Qt::SkipEmptyParts),
            QStringList{m_tray->serviceName()}, 30000);
        const QJsonObject p = props();
        QCOMPARE(p.value("ItemIsMenu").toBool(), true);
        QCOMPARE(p.value("Menu").toString(), QStringLiteral("/MenuBar"));
        QCOMPARE(p.value("ToolTip").toArray().at(2).toString(), QStringLiteral("Merlon-vpn"));
        QCOMPARE(p.value("Status").toString(), QStringLiteral("Active"));
        QCOMPARE(p.value("Title").toString(), QStringLiteral("VPN Merlon"));

        QImage icon;
        for (const QJsonValue &picture : p.value("IconPixmap").toArray()) {
            const QJsonArray wh = picture.toArray();
            if (wh.at(0).toInt() != 18 || wh.at(1).toInt() != 18)
                continue;
            const QByteArray argb = QByteArray::fromBase64(wh.at(2).toString().toLatin1());
            QCOMPARE(argb.size(), 18 * 18 * 4);
            icon = QImage(18, 18, QImage::Format_ARGB32);
            for (int i = 0; i < 18 * 18; ++i) {
                const auto *px = reinterpret_cast<const uchar *>(argb.constData()) + 4 * i;
                icon.setPixel(i % 18, i / 18, qRgba(px[1], px[2], px[3], px[0]));
            }
        }
        QVERIFY2(!icon.isNull(), "no 18-pixel picture in IconPixmap");
        const QImage logo(
            QStringLiteral(":/macos/Runner/Assets.xcassets/AppIcon.appiconset/app_icon_512.png"));
        for (const QColor &panel : {QColor(0xf2, 0xf2, 0xf2), QColor(0x20, 0x21, 0x24)}) {
            saveTrayShot(
                icon, panel,
                QStringLiteral("tray_sni_icon_%1").arg(panel.lightness() > 128 ? "light" : "dark"));
            const TrayIconCheck check = checkTrayIcon(icon, logo, panel);
            QVERIFY2(check.meanDifferenceFromLogo < 12,
                     qPrintable(QString::number(check.meanDifferenceFromLogo)));
            QVERIFY2(check.standingOut > 0.7, qPrintable(QString::number(check.standingOut)));
        }
    }

    // The exported menu is the tray's, item for item, and follows the VPN screen; the toggle
    // chosen in the panel connects, then disconnects.
    void theMenuFollowsTheVpnScreenAndItsToggleConnects()
    {
        QCOMPARE(menu(), expectedMenu(QStringLiteral("connect"), false));

        auto screen = makeScreen();
        QTRY_COMPARE_WITH_TIMEOUT(menu(), expectedMenu(QStringLiteral("connect"), true), 30000);

        m_tunnel->startGate = Deferred<bool>();
        click(2);
        // While the connection is under way the toggle keeps its label and cannot be chosen.
        QTRY_COMPARE_WITH_TIMEOUT(m_tunnel->count(QStringLiteral("start")), 1, 30000);
        QCOMPARE(menu(), expectedMenu(QStringLiteral("connect"), false));
        click(2); // ignored while disabled
        m_tunnel->startGate->resolve(true);
        QTRY_VERIFY_WITH_TIMEOUT(screen->connected(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(menu(), expectedMenu(QStringLiteral("disconnect"), true), 30000);
        QCOMPARE(m_tunnel->count(QStringLiteral("start")), 1);

        click(2);
        QTRY_COMPARE_WITH_TIMEOUT(m_tunnel->count(QStringLiteral("stop")), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(menu(), expectedMenu(QStringLiteral("connect"), true), 30000);

        // The screen's end leaves the toggle disabled.
        screen.reset();
        QTRY_COMPARE_WITH_TIMEOUT(menu(), expectedMenu(QStringLiteral("connect"), false), 30000);
    }

    // "Ouvrir VPN Merlon" asks the host to show the window, "Quitter" quits, the separator and a
    // disabled item do nothing.
    void openAndQuitItems()
    {
        QStringList windowCalls;
        engine::MethodChannel(m_messenger.get(), QStringLiteral("merlon_vpn/window"))
            .setMethodCallHandler([&](const engine::MethodCall &call, engine::MethodResult result) {
                windowCalls << call.method;
                result.success();
            });
        click(2);
        click(3);
        click(1);
        QTRY_COMPARE_WITH_TIMEOUT(windowCalls, QStringList{"show"}, 30000);
        QCOMPARE(m_quits, 0);
        click(4);
        QTRY_COMPARE_WITH_TIMEOUT(m_quits, 1, 30000);
        QCOMPARE(windowCalls, QStringList{"show"});
    }

    // Left and right clicks reach the app as the panel sends them, and open no window of the app's
    // own (the panel draws the menu).
    void clicksOpenNoWindowOfTheApp()
    {
        const qsizetype windows = QGuiApplication::topLevelWindows().size();
        for (const char *method : {"Activate", "ContextMenu", "SecondaryActivate"})
            QVERIFY(run({"call", m_tray->serviceName(), QString::fromLatin1(method)}));
        QCOMPARE(QGuiApplication::topLevelWindows().size(), windows);
        QCOMPARE(menu(), expectedMenu(QStringLiteral("connect"), false));
    }
};

QTEST_MAIN(TestTraySni)
#include "tst_tray_sni.moc"
