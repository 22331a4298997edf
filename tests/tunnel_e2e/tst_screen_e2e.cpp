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
#include "connection_notifications.h"
#include "desktop_notifier.h"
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

// The notifications the app would send, as sent.
class RecordingNotifier : public DesktopNotifier {
public:
    QStringList titles;
    QStringList bodies;
    void notify(const QString &title, const QString &body) override
    {
        titles << title;
        bodies << body;
    }
};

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
    RecordingNotifier m_notifier;
    std::unique_ptr<ConnectionNotifications> m_notifications;
    QProcess *m_restartedHelper = nullptr;

    // The tray's line about traffic, under its open item (empty: none).
    QString trayLine() const
    {
        const QList<TrayMenuItem> menu = m_tray.lastMenu();
        return menu.size() > 4 ? menu.at(1).label : QString();
    }

    // What the real screen and tray show now, saved for people to look at (the surfaces probe
    // on the same socket, with the app's own view and menu).
    void shootSurfaces(const QString &name)
    {
        const QString dir = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QProcess probe;
        probe.start(QStringLiteral(SURFACES_PROBE), {u"--socket"_s, m_bed->helperSocket, u"--screenshots"_s, dir,
                                                     u"--name"_s, u"e2e-"_s + name});
        QVERIFY(probe.waitForFinished(60000));
        QCOMPARE(probe.exitCode(), 0);
        qInfo().noquote() << name << probe.readAllStandardOutput().trimmed();
    }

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
        m_notifications = std::make_unique<ConnectionNotifications>(m_tunnel.get(), &m_notifier);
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
        QTRY_COMPARE(trayLine(), TunnelStatus::reconnectingTray);
        QVERIFY(!screen->hasMessage()); // the green line went with the working tunnel
        shootSurfaces(u"reconnecting"_s);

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
        QVERIFY(!screen->hasMessage());
        shootSurfaces(u"tunnel-failed"_s);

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

    // The helper's service is stopped under a connected tunnel: the helper says so before it
    // goes, and its protection stays; every surface says traffic is held until the service
    // starts again. Started again, it is followed with no line left over.
    void helperStoppedUnderATunnel()
    {
        auto screen = makeScreen();
        connectFromScreen(*screen);
        m_notifier.titles.clear();
        const qint64 helper = m_restartedHelper ? m_restartedHelper->processId() : m_bed->helperPid;
        QVERIFY(helper > 0);
        QCOMPARE(::kill(pid_t(helper), SIGTERM), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->tunnelState().helperAnswers(), stageWaitMs);
        if (m_restartedHelper)
            QTRY_VERIFY_WITH_TIMEOUT(m_restartedHelper->state() == QProcess::NotRunning, stageWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(screen->tunnelState().reason, QString::fromLatin1(TunnelState::helperStopped),
                                  stageWaitMs);
        QCOMPARE(screen->statusLabel(), disconnectedLabel);
        QVERIFY2(screen->stageNotice().startsWith(u"Le service de tunnel Merlon VPN est arrêté"_s),
                 qPrintable(screen->stageNotice()));
        QVERIFY(!screen->toggleAvailable());
        QTRY_COMPARE(trayLine(), TunnelStatus::blockedWithoutHelperTray);
        QVERIFY(!trayToggleEnabled());
        QVERIFY(m_notifier.titles.contains(ConnectionNotifications::helperGoneTrafficBlocked.title));
        QVERIFY(leakProtectionInForce());
        QVERIFY(!m_bed->pingFromClient(m_bed->serverTunnelAddress, 1));
        shootSurfaces(u"helper-stopped"_s);

        QVERIFY(restartHelper());
        QTRY_VERIFY_WITH_TIMEOUT(screen->tunnelState().helperAnswers(), stageWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->stageNotice().contains(u"service de tunnel"_s), stageWaitMs);
        QTRY_VERIFY(trayToggleEnabled());
        if (screen->holdsTunnel())
            disconnectFromScreen(*screen);
        else if (screen->offersUnblock())
            screen->unblock();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy() && !leakProtectionInForce(), stageWaitMs);
    }

    // The helper is killed under a connected tunnel and started again. Meanwhile its protection
    // still holds every packet: the screen, the tray and a notification say so and that only
    // starting the service lifts it, and neither offers a connection that cannot work. The
    // restarted helper brings the tunnel back; the screen and the tray follow it (here: another
    // program connects the tunnel) without any action of theirs, with no line left over.
    void helperKilledAndRestarted()
    {
        // The helper running now: run.sh's, or the one an earlier test started again.
        const qint64 helper = m_restartedHelper ? m_restartedHelper->processId() : m_bed->helperPid;
        QVERIFY2(helper > 0, "run.sh gave no helper PID");
        auto screen = makeScreen();
        connectFromScreen(*screen);
        shootSurfaces(u"connected"_s);
        m_notifier.titles.clear();

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(helper), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(screen->stage(), TunnelStage::noConnection, stageWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(screen->tunnelState().reason, QString::fromLatin1(TunnelState::helperExited),
                                  stageWaitMs);
        qInfo("the screen showed the lost helper after %lld ms", clock.elapsed());
        QCOMPARE(screen->statusLabel(), disconnectedLabel);
        QVERIFY2(screen->stageNotice().startsWith(u"Le service de tunnel Merlon VPN s’est arrêté brutalement"_s),
                 qPrintable(screen->stageNotice()));
        QVERIFY(screen->stageNotice().contains(u"sudo systemctl start merlon-tunneld"_s));
        QVERIFY(!screen->hasMessage()); // no green line left over
        QVERIFY(!screen->toggleAvailable());
        QTRY_COMPARE(trayLine(), TunnelStatus::blockedWithoutHelperTray);
        QCOMPARE(trayToggle(), QStringLiteral("connect"));
        QVERIFY(!trayToggleEnabled());
        QCOMPARE(m_notifier.titles, QStringList{ConnectionNotifications::helperGoneTrafficBlocked.title});
        // What the traffic does: held by the protection that outlived the helper.
        QVERIFY(leakProtectionInForce());
        QVERIFY(!m_bed->pingFromClient(m_bed->serverTunnelAddress, 1));
        shootSurfaces(u"helper-killed"_s);

        clock.restart();
        QVERIFY(restartHelper());
        // The restarted helper brings back the tunnel the user started, by itself.
        QTRY_VERIFY_WITH_TIMEOUT(screen->connected(), stageWaitMs);
        qInfo("the screen showed the tunnel brought back %lld ms after the helper's start", clock.elapsed());
        QVERIFY(m_tunnel->isConnected());
        QCOMPARE(screen->statusLabel(), connectedLabel);
        QVERIFY(screen->stageNotice().isEmpty());
        QVERIFY(!screen->hasMessage());
        QTRY_COMPARE(trayToggle(), QStringLiteral("disconnect"));
        QVERIFY(trayToggleEnabled());
        QVERIFY(trayLine().isEmpty());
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

    // The helper brings its tunnel back after a restart while the server is unreachable: past
    // the helper's handshake bound (its default), the leak protection holds traffic with no
    // tunnel. The screen, the tray and a notification say why and that disconnecting brings
    // the machine back, rather than "Connexion en cours" for ever; the screen's unblock does.
    void tunnelBroughtBackWithoutItsServer()
    {
        const qint64 helper = m_restartedHelper ? m_restartedHelper->processId() : m_bed->helperPid;
        QVERIFY(helper > 0);
        auto screen = makeScreen();
        connectFromScreen(*screen);
        QCOMPARE(::kill(pid_t(helper), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->tunnelState().helperAnswers(), stageWaitMs);
        if (m_restartedHelper)
            QTRY_VERIFY_WITH_TIMEOUT(m_restartedHelper->state() == QProcess::NotRunning, stageWaitMs);
        QVERIFY(setServerLink(false));
        m_notifier.titles.clear();
        QVERIFY(restartHelper());

        // The helper's bound is 30 s by default; the wait allows for it and a busy machine.
        QTRY_COMPARE_WITH_TIMEOUT(screen->tunnelState().reason, QString::fromLatin1(TunnelState::noHandshake),
                                  3 * stageWaitMs);
        QCOMPARE(screen->statusLabel(), disconnectedLabel);
        QVERIFY2(screen->stageNotice().startsWith(u"Le serveur VPN n’a pas répondu"_s), qPrintable(screen->stageNotice()));
        QVERIFY(screen->offersUnblock());
        QVERIFY(!screen->isTransitioning());
        QTRY_COMPARE(trayLine(), TunnelStatus::blockedTray);
        QCOMPARE(trayToggle(), QStringLiteral("connect"));
        QVERIFY(trayToggleEnabled());
        QCOMPARE(m_notifier.titles, QStringList{ConnectionNotifications::noHandshakeTrafficBlocked.title});
        QVERIFY(leakProtectionInForce());
        QVERIFY(!m_bed->pingFromClient(m_bed->serverTunnelAddress, 1));
        shootSurfaces(u"no-handshake"_s);

        screen->unblock();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), stageWaitMs);
        QVERIFY2(!screen->trafficBlocked(), qPrintable(screen->message()));
        QVERIFY(!leakProtectionInForce());
        QTRY_VERIFY(trayLine().isEmpty());
        QVERIFY(setServerLink(true));
    }
};

QTEST_GUILESS_MAIN(TestScreenE2e)
#include "tst_screen_e2e.moc"
