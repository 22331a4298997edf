// A real WireGuard tunnel made through the app's own code, end to end.
//
// run.sh builds the test bed (client, gateway, WireGuard server and a host behind it, each in a
// namespace of its own) and starts merlon-tunneld inside the client namespace. This test then
// goes the app's way: it signs in to the dev backend with AuthClient, makes the device identity,
// registers the device with MerlonApi (the dev backend adds it as a peer of the server), builds
// the WireGuard configuration, and drives WireGuardService over the real helper client, with the
// host's real system extension channel answering the activation.
//
// Run it through run.sh (as root); started on its own it skips.
#include "auth_client.h"
#include "device_identity_service.h"
#include "device_name.h"
#include "fake_secure_store.h"
#include "merlon_api.h"
#include "method_channel.h"
#include "system_extension_channel.h"
#include "tunnel_client.h"
#include "tunnel_testbed.h"
#include "wait.h"
#include "wireguard_service.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;

using namespace merlon;
using merlon::test::DevBackend;
using merlon::test::TunnelTestbed;

namespace {

// The limit of every wait for a stage event: generous, the machine may be busy.
constexpr int stageWaitMs = 30000;

QList<TunnelStage> stagesOf(const QSignalSpy &spy)
{
    QList<TunnelStage> stages;
    for (const QList<QVariant> &args : spy)
        stages << args.at(0).value<TunnelStage>();
    return stages;
}

QString describe(const QList<TunnelStage> &stages)
{
    QStringList codes;
    for (TunnelStage stage : stages)
        codes << tunnelStageCode(stage);
    return codes.join(QLatin1String(", "));
}

QByteArray machineResolvConf()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    return file.open(QIODevice::ReadOnly)
        ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
        : QByteArray("unreadable");
}

} // namespace

// Runs a checking helper and leaves the test function when it failed.
#define CHECKED(call)                                                                                \
    do {                                                                                             \
        call;                                                                                        \
        if (QTest::currentTestFailed())                                                              \
            return;                                                                                  \
    } while (false)

class TestTunnelE2e : public QObject {
    Q_OBJECT

    std::optional<TunnelTestbed> m_bed;
    // One backend hands out a split tunnel (only the tunnel network), the other a full tunnel.
    std::unique_ptr<DevBackend> m_splitBackend;
    std::unique_ptr<DevBackend> m_fullBackend;
    test::FakeSecureStore m_identityStore; // one installation: the same identity for both
    engine::BinaryMessenger m_messenger;
    std::unique_ptr<TunnelClient> m_tunnel;
    std::unique_ptr<WireGuardService> m_service;
    QString m_splitConfig;
    QString m_fullConfig;
    QString m_publicKey;
    QByteArray m_machineResolvConf;

    // Starts a backend that hands out `allowedIps`; false with a message on failure.
    bool startBackend(std::unique_ptr<DevBackend> &backend, const QString &allowedIps)
    {
        backend = std::make_unique<DevBackend>(m_bed->backendOptions(allowedIps));
        if (!backend->start()) {
            qWarning() << "dev backend:" << backend->error();
            return false;
        }
        m_bed->notePid(backend->processId());
        return true;
    }

    // The app's chain: sign in, device identity, registration, configuration text.
    QString provision(DevBackend &backend)
    {
        test::FakeSecureStore sessionStore;
        AuthClient auth(&sessionStore);
        test::waitFor(auth.initialize(backend.baseUrl(), backend.anonKey()));
        const AuthSession session = test::waitFor(auth.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        const DeviceIdentity identity = test::waitFor(DeviceIdentityService(&m_identityStore).getOrCreate());
        m_publicKey = identity.publicKey;
        MerlonApi api(backend.baseUrl());
        const Provisioning provisioning = test::waitFor(
            api.createDevice(session.accessToken, identity.deviceId, buildDefaultDeviceName(), identity.publicKey));
        return provisioning.wireGuardConfig(identity.privateKey);
    }

    // Connects with `config` and checks the stages a subscriber made beforehand sees.
    void connectAndWatch(const QString &config)
    {
        const std::unique_ptr<TunnelStageSubscription> stream = m_service->stageStream();
        QSignalSpy stages(stream.get(), &TunnelStageSubscription::stage);
        test::waitFor(m_service->connect(config));
        QTRY_VERIFY_WITH_TIMEOUT(stagesOf(stages).contains(TunnelStage::connected), stageWaitMs);
        const QList<TunnelStage> seen = stagesOf(stages);
        const qsizetype connecting = seen.lastIndexOf(TunnelStage::connecting);
        QVERIFY2(connecting >= 0 && connecting < seen.lastIndexOf(TunnelStage::connected), qPrintable(describe(seen)));
        QCOMPARE(test::waitFor(m_service->currentStage()), TunnelStage::connected);
    }

    // Disconnects and checks that the subscriber sees disconnected and nothing is left.
    void disconnectAndCheckClean()
    {
        const std::unique_ptr<TunnelStageSubscription> stream = m_service->stageStream();
        QSignalSpy stages(stream.get(), &TunnelStageSubscription::stage);
        test::waitFor(m_service->disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(stagesOf(stages).contains(TunnelStage::disconnected), stageWaitMs);
        QCOMPARE(test::waitFor(m_service->currentStage()), TunnelStage::disconnected);
        QTRY_VERIFY2_WITH_TIMEOUT(m_bed->leftovers().isEmpty(), qPrintable(m_bed->leftovers().join(u"; ")), stageWaitMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_bed = TunnelTestbed::fromEnvironment();
        if (!m_bed)
            QSKIP("needs the namespace test bed: run tests/tunnel_e2e/run.sh as root");
        m_machineResolvConf = machineResolvConf();
        QVERIFY(startBackend(m_splitBackend, QStringLiteral("10.66.0.0/24,fd66::/64")));
        QVERIFY(startBackend(m_fullBackend, QStringLiteral("0.0.0.0/0,::/0")));

        m_splitConfig = provision(*m_splitBackend);
        m_fullConfig = provision(*m_fullBackend);
        const QString endpoint = QStringLiteral("\nEndpoint = %1:%2\n").arg(m_bed->serverEndpointHost, m_bed->serverPort);
        QVERIFY2(m_splitConfig.contains(endpoint), "the configuration names another server");
        QVERIFY(m_splitConfig.contains(u"\nAllowedIPs = 10.66.0.0/24,fd66::/64\n"_s));
        QVERIFY(m_fullConfig.contains(u"\nAllowedIPs = 0.0.0.0/0,::/0\n"_s));

        // Registration made the device a peer of the server.
        const TunnelTestbed::Result peers = TunnelTestbed::run(
            u"ip"_s, {u"netns"_s, u"exec"_s, m_bed->serverNamespace, u"wg"_s, u"show"_s,
                       m_bed->serverInterface, u"peers"_s});
        QCOMPARE(peers.exitCode, 0);
        QVERIFY2(peers.output.split(QLatin1Char('\n')).contains(m_publicKey), "the device is no peer of the server");

        // The host side as the app has it: the system extension channel reaches the helper.
        installSystemExtensionChannel(&m_messenger, HostPluginOptions{m_bed->helperSocket});
        m_tunnel = std::make_unique<TunnelClient>(m_bed->helperSocket);
        m_service = std::make_unique<WireGuardService>(m_tunnel.get(), &m_messenger);
        QVERIFY2(m_bed->leftovers().isEmpty(), qPrintable(m_bed->leftovers().join(u"; ")));
    }

    // A failed test must not leave its tunnel to the next one.
    void cleanup()
    {
        if (!m_service || test::waitFor(m_service->currentStage()) == TunnelStage::disconnected)
            return;
        try {
            CHECKED(disconnectAndCheckClean());
        } catch (const std::exception &e) {
            qWarning() << "clean-up:" << e.what();
        }
    }

    void cleanupTestCase()
    {
        if (!m_bed)
            return;
        QCOMPARE(machineResolvConf(), m_machineResolvConf);
    }

    // The tunnel network only: the server's tunnel address answers, the host behind the server
    // does not (nothing routes it into the tunnel).
    void splitTunnel()
    {
        QVERIFY(!m_bed->pingFromClient(m_bed->serverTunnelAddress, 1));
        CHECKED(connectAndWatch(m_splitConfig));
        QVERIFY2(m_bed->pingFromClient(m_bed->serverTunnelAddress), "no answer through the tunnel");
        QVERIFY(!m_bed->pingFromClient(m_bed->behindAddress, 1));
        // DNS went to the helper's own resolver file, never the machine's.
        QFile resolv(QDir(m_bed->resolvDir).filePath(u"resolv.conf"_s));
        QVERIFY(resolv.open(QIODevice::ReadOnly));
        QVERIFY(resolv.readAll().contains("nameserver 1.1.1.1"));
        CHECKED(disconnectAndCheckClean());
        QVERIFY(!m_bed->pingFromClient(m_bed->serverTunnelAddress, 1));
    }

    // Everything through the tunnel: the host behind the server answers; the endpoint itself
    // stays reachable outside the tunnel (otherwise no handshake would complete).
    void fullTunnel()
    {
        CHECKED(connectAndWatch(m_fullConfig));
        QVERIFY2(m_bed->pingFromClient(m_bed->behindAddress), "the host behind the server does not answer");
        QVERIFY2(m_bed->pingFromClient(m_bed->serverTunnelAddress), "no answer through the tunnel");
        const TunnelTestbed::Result rules = m_bed->inClient({u"ip"_s, u"-4"_s, u"rule"_s});
        QVERIFY2(rules.output.contains(u"51820"_s), qPrintable(rules.output));
        CHECKED(disconnectAndCheckClean());
        QVERIFY(!m_bed->pingFromClient(m_bed->behindAddress, 1));
    }

    // A new connection replaces the running one without a disconnect in between.
    void connectWhileConnected()
    {
        CHECKED(connectAndWatch(m_fullConfig));
        CHECKED(connectAndWatch(m_splitConfig));
        QVERIFY(m_bed->pingFromClient(m_bed->serverTunnelAddress));
        QVERIFY(!m_bed->pingFromClient(m_bed->behindAddress, 1));
        CHECKED(disconnectAndCheckClean());
    }

    // wireguard-go dies under a connected tunnel: subscribers hear of it, the helper clears up,
    // and the next connection works.
    void wireguardGoKilled()
    {
        CHECKED(connectAndWatch(m_splitConfig));
        const pid_t pid = TunnelTestbed::wireguardGoPid(m_bed->interfaceName);
        QVERIFY2(pid > 0, "no wireguard-go process for the tunnel");
        const std::unique_ptr<TunnelStageSubscription> stream = m_service->stageStream();
        QSignalSpy stages(stream.get(), &TunnelStageSubscription::stage);
        QSignalSpy failures(stream.get(), &TunnelStageSubscription::failed);
        QCOMPARE(::kill(pid, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(stagesOf(stages).contains(TunnelStage::noConnection), stageWaitMs);
        QCOMPARE(failures.size(), 0); // the helper is still there: the stream carries on
        QCOMPARE(test::waitFor(m_service->currentStage()), TunnelStage::noConnection);
        QTRY_VERIFY2_WITH_TIMEOUT(m_bed->leftovers().isEmpty(), qPrintable(m_bed->leftovers().join(u"; ")), stageWaitMs);
        QVERIFY(!m_bed->pingFromClient(m_bed->serverTunnelAddress, 1));

        CHECKED(connectAndWatch(m_splitConfig));
        QVERIFY(m_bed->pingFromClient(m_bed->serverTunnelAddress));
        CHECKED(disconnectAndCheckClean());
    }
};

QTEST_GUILESS_MAIN(TestTunnelE2e)
#include "tst_tunnel_e2e.moc"
