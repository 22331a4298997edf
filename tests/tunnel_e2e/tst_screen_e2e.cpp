// The VPN screen and the tray following the real tunnel helper, end to end.
//
// run.sh builds the namespace test bed and starts merlon-tunneld inside the client namespace,
// with health thresholds short enough to wait for. The screen works as in the app: the real
// provisioning chain against the dev backend, WireGuardService over the real helper client, the
// host's system extension channel, and the tray service over a recording tray component (the
// tray icon itself is the one piece played here). The tests watch what the user would see: the
// status label and the tray's toggle item, while the tunnel is stopped, while its server goes
// quiet and comes back, while its WireGuard process dies, and while the helper is killed and
// started again.
//
// Run it through run.sh (as root); started on its own it skips.
#include "auth_client.h"
#include "desktop_tray_service.h"
#include "device_identity_service.h"
#include "device_name.h"
#include "fake_secure_store.h"
#include "fake_tray_component.h"
#include "merlon_api.h"
#include "method_channel.h"
#include "system_extension_channel.h"
#include "tunnel_client.h"
#include "tunnel_testbed.h"
#include "vpn_screen.h"
#include "wait.h"
#include "wireguard_service.h"

#include <QElapsedTimer>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;

using namespace merlon;
using merlon::test::DevBackend;
using merlon::test::TunnelTestbed;

namespace {

// The limit of every wait for something the helper reports: generous, the machine may be busy.
constexpr int stageWaitMs = 30000;

const QString connectedLabel = QStringLiteral("VPN connecté");
const QString disconnectedLabel = QStringLiteral("VPN déconnecté");
const QString disconnectingLabel = QStringLiteral("Deconnexion en cours");

} // namespace

class TestScreenE2e : public QObject {
    Q_OBJECT

    std::optional<TunnelTestbed> m_bed;
    std::unique_ptr<DevBackend> m_backend;
    AuthSession m_session;
    test::FakeSecureStore m_identityStore;
    engine::BinaryMessenger m_messenger;
    std::unique_ptr<TunnelClient> m_tunnel;
    test::FakeTrayComponent m_tray;
    QProcess *m_restartedHelper = nullptr;

    std::unique_ptr<VpnScreen> makeScreen()
    {
        VpnScreen::Services services;
        services.api = std::make_unique<MerlonApi>(m_backend->baseUrl());
        services.identity = std::make_unique<DeviceIdentityService>(&m_identityStore);
        services.wireGuard = std::make_unique<WireGuardService>(m_tunnel.get(), &m_messenger);
        auto screen = std::make_unique<VpnScreen>(std::move(services));
        screen->setSession(m_session);
        screen->start();
        return screen;
    }

    QString trayToggle() const { return m_tray.item(QStringLiteral("toggle_vpn")).label; }
    bool trayToggleEnabled() const { return !m_tray.item(QStringLiteral("toggle_vpn")).disabled; }

    // Connects from the screen, as a tap on the switch does.
    void connectFromScreen(VpnScreen &screen)
    {
        screen.toggle(true);
        QTRY_VERIFY_WITH_TIMEOUT(!screen.busy(), stageWaitMs);
        QVERIFY2(screen.connected(), qPrintable(screen.message()));
        QTRY_COMPARE(trayToggle(), QStringLiteral("disconnect"));
    }

    void disconnectFromScreen(VpnScreen &screen)
    {
        screen.toggle(false);
        QTRY_VERIFY_WITH_TIMEOUT(!screen.busy(), stageWaitMs);
        QCOMPARE(screen.stage(), TunnelStage::disconnected);
        QTRY_COMPARE(trayToggle(), QStringLiteral("connect"));
        QTRY_VERIFY2_WITH_TIMEOUT(m_bed->leftovers().isEmpty(), qPrintable(m_bed->leftovers().join(u"; ")), stageWaitMs);
    }

    // The gateway's link towards the server: down, the server is unreachable from the client.
    bool setServerLink(bool up)
    {
        return m_bed->inGateway({u"ip"_s, u"link"_s, u"set"_s, u"dev"_s, u"vs"_s, up ? u"up"_s : u"down"_s})
                   .exitCode == 0;
    }

    // Whether the helper's leak protection table is in force in the client namespace.
    bool leakProtectionInForce() const
    {
        return m_bed->inClient({u"nft"_s, u"list"_s, u"table"_s, u"inet"_s, u"merlon"_s}).exitCode == 0;
    }

    // Starts the helper again on the same socket, interface name and state folder, as its service
    // manager would.
    bool restartHelper()
    {
        m_restartedHelper = new QProcess(this);
        const QString log = QDir(qEnvironmentVariable("NETNS_TMPDIR")).filePath(u"tunneld-restarted.log"_s);
        m_restartedHelper->setStandardOutputFile(log, QIODevice::Append);
        m_restartedHelper->setStandardErrorFile(log, QIODevice::Append);
        m_restartedHelper->start(u"ip"_s, QStringList{u"netns"_s, u"exec"_s, m_bed->clientNamespace, m_bed->helperProgram,
                                                       u"--socket"_s, m_bed->helperSocket, u"--ifname"_s,
                                                       m_bed->interfaceName, u"--state-dir"_s, m_bed->helperStateDir}
                                          + m_bed->helperOptions);
        if (!m_restartedHelper->waitForStarted())
            return false;
        // `ip netns exec` becomes the helper: this PID is the helper's.
        m_bed->notePid(m_restartedHelper->processId());
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_bed = TunnelTestbed::fromEnvironment();
        if (!m_bed)
            QSKIP("needs the namespace test bed: run tests/tunnel_e2e/run.sh as root");
        m_backend = std::make_unique<DevBackend>(m_bed->backendOptions(u"10.66.0.0/24,fd66::/64"_s));
        QVERIFY2(m_backend->start(), qPrintable(m_backend->error()));
        m_bed->notePid(m_backend->processId());
        test::FakeSecureStore sessionStore;
        AuthClient auth(&sessionStore);
        test::waitFor(auth.initialize(m_backend->baseUrl(), m_backend->anonKey()));
        m_session = test::waitFor(auth.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));

        installSystemExtensionChannel(&m_messenger, HostPluginOptions{m_bed->helperSocket});
        m_tunnel = std::make_unique<TunnelClient>(m_bed->helperSocket);
        DesktopTrayService::configure(&m_tray, &m_messenger, [] { QFAIL("the tray quit the test"); });
        test::waitFor(DesktopTrayService::initialize());
    }

    void cleanupTestCase()
    {
        if (m_bed)
            setServerLink(true);
        if (m_restartedHelper && m_restartedHelper->state() != QProcess::NotRunning) {
            ::kill(pid_t(m_restartedHelper->processId()), SIGTERM);
            if (!m_restartedHelper->waitForFinished(10000)) {
                ::kill(pid_t(m_restartedHelper->processId()), SIGKILL);
                m_restartedHelper->waitForFinished(2000);
            }
        }
        DesktopTrayService::configure(nullptr, nullptr);
    }

    // A disconnection shows "Deconnexion en cours" then "VPN déconnecté", never the second first:
    // the helper answers the stop once the tunnel is down, after its stages.
    void disconnectionLabels()
    {
        auto screen = makeScreen();
        connectFromScreen(*screen);
        QStringList labels;
        connect(screen.get(), &VpnScreen::stageChanged, this, [&] { labels << screen->statusLabel(); });
        disconnectFromScreen(*screen);
        QCOMPARE(labels, (QStringList{disconnectingLabel, disconnectedLabel}));
    }

    // The server goes quiet under a connected tunnel: the screen and the tray stop claiming a
    // working tunnel ("reconnect", shown as reconnecting), and follow it back once it answers.
    void serverGoesQuietAndComesBack()
    {
        auto screen = makeScreen();
        connectFromScreen(*screen);
        QVERIFY(m_bed->pingFromClient(m_bed->serverTunnelAddress));

        QVERIFY(setServerLink(false));
        QVERIFY(!m_bed->pingFromClient(m_bed->serverTunnelAddress, 1)); // traffic that gets no answer
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::reconnect, stageWaitMs);
        // Traffic is held meanwhile: the screen says it reconnects and offers the stop that
        // lifts the block, never a plain "disconnected".
        QCOMPARE(screen->statusLabel(), QStringLiteral("Reconnexion en cours"));
        QVERIFY(!screen->isTransitioning());
        QTRY_COMPARE(trayToggle(), QStringLiteral("disconnect"));
        QVERIFY(trayToggleEnabled());
        QVERIFY2(m_bed->leftovers().contains(u"interface %1 is still there"_s.arg(m_bed->interfaceName)),
                 "the tunnel must stay in place while it reconnects");

        QVERIFY(setServerLink(true));
        QVERIFY2(m_bed->pingFromClient(m_bed->serverTunnelAddress), "no answer through the tunnel once back");
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::connected, stageWaitMs);
        QCOMPARE(screen->statusLabel(), connectedLabel);
        QTRY_COMPARE(trayToggle(), QStringLiteral("disconnect"));
        disconnectFromScreen(*screen);
    }

    // wireguard-go dies under a connected tunnel: no tunnel runs, yet the leak protection holds
    // every packet. The screen and the tray say so rather than a plain "disconnected" (a screen
    // opened afterwards as well), and the screen's unblock lifts the protection.
    void failedTunnelLeavesTrafficBlocked()
    {
        auto screen = makeScreen();
        connectFromScreen(*screen);
        QVERIFY(!screen->trafficBlocked());
        QVERIFY(screen->stageNotice().isEmpty());

        const pid_t wireguard = TunnelTestbed::wireguardGoPid(m_bed->interfaceName);
        QVERIFY(wireguard > 0);
        QCOMPARE(::kill(wireguard, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(screen->trafficBlocked(), stageWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::noConnection, stageWaitMs);
        QVERIFY(leakProtectionInForce());
        QCOMPARE(screen->statusLabel(), disconnectedLabel);
        QCOMPARE(screen->stageNotice(), VpnScreen::blockedNotice);
        QTRY_COMPARE(m_tray.item(u"blocked"_s).label, TunnelStatus::blockedTray);
        QCOMPARE(trayToggle(), QStringLiteral("connect"));

        {
            auto later = makeScreen();
            QTRY_VERIFY_WITH_TIMEOUT(later->trafficBlocked(), stageWaitMs);
            QCOMPARE(later->stageNotice(), VpnScreen::blockedNotice);
        }

        screen->unblock();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), stageWaitMs);
        QVERIFY2(!screen->trafficBlocked(), qPrintable(screen->message()));
        QCOMPARE(screen->stage(), TunnelStage::disconnected);
        QVERIFY(screen->stageNotice().isEmpty());
        QVERIFY(!leakProtectionInForce());
        QTRY_VERIFY(m_tray.item(u"blocked"_s).label.isEmpty());
        QTRY_VERIFY2_WITH_TIMEOUT(m_bed->leftovers().isEmpty(), qPrintable(m_bed->leftovers().join(u"; ")), stageWaitMs);
    }

    // The helper is killed under a connected tunnel and started again: the screen and the tray
    // show at once that no tunnel is known, then the tunnel the restarted helper brings back,
    // and they go on following it (here: another program connects the tunnel) without any
    // action of theirs.
    void helperKilledAndRestarted()
    {
        QVERIFY2(m_bed->helperPid > 0, "run.sh gave no helper PID");
        auto screen = makeScreen();
        connectFromScreen(*screen);

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(m_bed->helperPid), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::noConnection, stageWaitMs);
        qInfo("the screen showed the lost helper after %lld ms", clock.elapsed());
        QCOMPARE(screen->statusLabel(), disconnectedLabel);
        QTRY_COMPARE(trayToggle(), QStringLiteral("connect"));
        QVERIFY(trayToggleEnabled());

        clock.restart();
        QVERIFY(restartHelper());
        // The restarted helper brings back the tunnel the user started, by itself.
        QTRY_VERIFY_WITH_TIMEOUT(screen->connected(), stageWaitMs);
        qInfo("the screen showed the tunnel brought back %lld ms after the helper's start", clock.elapsed());
        QVERIFY(m_tunnel->isConnected());
        QCOMPARE(screen->statusLabel(), connectedLabel);
        QTRY_COMPARE(trayToggle(), QStringLiteral("disconnect"));
        QVERIFY(m_bed->pingFromClient(m_bed->serverTunnelAddress));
        disconnectFromScreen(*screen);

        // Another program (the command line client, say) connects the tunnel.
        const DeviceIdentity identity = test::waitFor(DeviceIdentityService(&m_identityStore).getOrCreate());
        const Provisioning provisioning = test::waitFor(MerlonApi(m_backend->baseUrl())
            .createDevice(m_session.accessToken, identity.deviceId, buildDefaultDeviceName(), identity.publicKey));
        TunnelClient otherClient(m_bed->helperSocket);
        WireGuardService other(&otherClient, &m_messenger);
        test::waitFor(other.connect(provisioning.wireGuardConfig(identity.privateKey)));
        QTRY_VERIFY_WITH_TIMEOUT(screen->connected(), stageWaitMs);
        QCOMPARE(screen->statusLabel(), connectedLabel);
        QTRY_COMPARE(trayToggle(), QStringLiteral("disconnect"));

        disconnectFromScreen(*screen);
    }
};

QTEST_GUILESS_MAIN(TestScreenE2e)
#include "tst_screen_e2e.moc"
