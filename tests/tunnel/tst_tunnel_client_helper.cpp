// The client of the tunnel helper and the host's activation against the real merlon-tunneld.
//
// The helper runs inside a network namespace this test makes, with its socket in a temporary
// folder; no tunnel is started (the only start request is one the helper must refuse). Needs
// root for the namespace; skipped otherwise.
#include "linux_extension_manager.h"
#include "system_extension_controller.h"
#include "pinned_route.h"
#include "tunnel_client.h"
#include "tunnel_helper_messages.h"
#include "wait.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;

using namespace merlon;
using namespace std::chrono_literals;

namespace {

struct RecordingDelegate : SystemExtensionRequestDelegate {
    std::optional<std::int64_t> result;
    std::optional<SystemExtensionError> error;
    SystemExtensionReplacementAction actionForReplacingExtension(const QString &, const QString &) override
    {
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval() override {}
    void requestDidFinishWithResult(std::int64_t r) override { result = r; }
    void requestDidFailWithError(const SystemExtensionError &e) override { error = e; }
};

int run(const QStringList &args)
{
    QProcess p;
    p.start(args.first(), args.mid(1));
    p.waitForFinished(10000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

class TestTunnelClientHelper : public QObject {
    Q_OBJECT

    QString m_namespace;
    QTemporaryDir m_dir;
    QProcess *m_helper = nullptr;

    QString socketPath() const { return m_dir.filePath(QStringLiteral("tunneld.sock")); }

    // Starts the helper in the test's namespace; extra options after the standard ones.
    bool startHelper(const QStringList &extra = {})
    {
        m_helper = new QProcess(this);
        m_helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{u"netns"_s, u"exec"_s, m_namespace, QString::fromUtf8(MERLON_TUNNELD),
                         u"--socket"_s, socketPath(), u"--resolv-dir"_s, m_dir.filePath(u"resolv"_s),
                         // Its record of what it changed stays in this test's folder, never in
                         // the machine's own state folder.
                         u"--state-dir"_s, m_dir.filePath(u"state"_s)};
        m_helper->start(u"ip"_s, args + extra);
        if (!m_helper->waitForStarted())
            return false;
        // `ip netns exec` replaces itself with the helper: this PID is the helper's. The socket
        // file appears before the helper listens, so wait until a connection is accepted.
        for (int i = 0; i < 250; ++i) {
            QLocalSocket probe;
            probe.connectToServer(socketPath());
            if (probe.waitForConnected(100)) {
                probe.abort();
                return true;
            }
            QTest::qWait(20);
        }
        return false;
    }

    void stopHelper()
    {
        if (!m_helper)
            return;
        if (m_helper->state() != QProcess::NotRunning) {
            ::kill(pid_t(m_helper->processId()), SIGTERM);
            if (!m_helper->waitForFinished(5000)) {
                ::kill(pid_t(m_helper->processId()), SIGKILL);
                m_helper->waitForFinished(2000);
            }
        }
        delete m_helper;
        m_helper = nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for a network namespace");
        QVERIFY(m_dir.isValid());
        m_namespace = u"mtsvc%1"_s.arg(QCoreApplication::applicationPid());
        if (run({u"ip"_s, u"netns"_s, u"add"_s, m_namespace}) != 0)
            QSKIP("network namespaces are not permitted here");
    }

    void cleanup() { stopHelper(); }

    void cleanupTestCase()
    {
        stopHelper();
        if (!m_namespace.isEmpty())
            run({u"ip"_s, u"netns"_s, u"del"_s, m_namespace});
    }

    void requestsAndRefusedConfiguration()
    {
        QVERIFY(startHelper());
        TunnelClient client(socketPath());
        QSignalSpy stages(&client, &TunnelComponent::stageChanged);
        const QString ifname = u"mtsvc%1"_s.arg(QCoreApplication::applicationPid() % 100000);
        test::waitFor(client.initialize(ifname, u"Merlon-vpn"_s, u"group.com.varnel.merlonVpn"_s));
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>());

        const QString hooked = u"[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
                               "Address = 10.66.0.2/32\nPostUp = touch /tmp/owned\n\n[Peer]\n"
                               "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                               "Endpoint = 192.0.2.1:51820\nAllowedIPs = 10.66.0.0/24\n"_s;
        try {
            test::waitFor(client.start(u"com.varnel.merlonVpn.WGExtension"_s, u"192.0.2.1:51820"_s, hooked));
            QFAIL("the helper accepted a hook key");
        } catch (const TunnelComponentError &e) {
            QVERIFY2(e.message().startsWith(u"Invalid configuration"_s), qPrintable(e.message()));
        }
        QVERIFY(client.isConnected());
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>());
        QCOMPARE(stages.size(), 0);
        QVERIFY(!QFileInfo::exists(u"/tmp/owned"_s));
    }

    // The helper's settings through the client: read, changed, told to another client; "always
    // require" (inside this test's namespace only) gives every client the block with its reason
    // and what lifts it, and turning it off lifts it for them too. A refused change says why.
    void settingsThroughTheClient()
    {
        QVERIFY(startHelper());
        TunnelClient client(socketPath());
        TunnelClient other(socketPath());
        QSignalSpy told(&other, &TunnelComponent::settingsChanged);
        (void)test::waitFor(other.stage()); // subscribed from here on
        QCOMPARE(test::waitFor(client.settings()), TunnelSettings{});

        TunnelSettingsChange lan;
        lan.allowLan = true;
        TunnelSettings now = test::waitFor(client.changeSettings(lan));
        QVERIFY(now.allowLan && !now.alwaysRequire && !now.connectAtStartup);
        QTRY_COMPARE(told.size(), 1);
        QCOMPARE(told.last().first().value<TunnelSettings>(), now);

        TunnelSettingsChange refused;
        refused.alwaysRequire = true;
        refused.alwaysRequireHosts = {u"https://auth.example/"_s};
        try {
            test::waitFor(client.changeSettings(refused));
            QFAIL("the helper took a URL for a host");
        } catch (const TunnelComponentError &e) {
            QVERIFY2(e.message().contains(u"Invalid settings"_s), qPrintable(e.message()));
        }
        QVERIFY(!test::waitFor(client.settings()).alwaysRequire);

        TunnelSettingsChange require;
        require.alwaysRequire = true;
        require.alwaysRequireHosts = {u"127.0.0.1:9"_s, u"localhost:8443"_s};
        now = test::waitFor(client.changeSettings(require));
        QVERIFY(now.alwaysRequire && now.allowLan);
        // Which address stands for which name, as the app connects while no name can be looked up.
        QCOMPARE(now.pinnedHosts.value(u"127.0.0.1:9"_s), QStringList{u"127.0.0.1:9"_s});
        QVERIFY2(now.pinnedHosts.value(u"localhost:8443"_s).contains(u"127.0.0.1:8443"_s),
                 qPrintable(now.pinnedHosts.value(u"localhost:8443"_s).join(u' ')));
        QTRY_VERIFY(other.state().trafficBlocked());
        QCOMPARE(other.state().reason, QString::fromLatin1(TunnelState::alwaysRequire));
        QVERIFY(other.state().liftedBy(TunnelState::liftDisableAlwaysRequire));
        QVERIFY(other.state().liftedBy(TunnelState::liftConnect));
        QVERIFY(!other.state().liftedBy(TunnelState::liftDisconnect));
        // A request to the services then goes to a pinned address, the name kept for HTTP and TLS.
        const QList<QNetworkRequest> routes =
            test::waitFor(routedRequests(QNetworkRequest(QUrl(u"https://localhost:8443/devices"_s)), &other));
        QCOMPARE(routes.size(), now.pinnedHosts.value(u"localhost:8443"_s).size());
        const QNetworkRequest routed = routes.first();
        const QHostAddress address(routed.url().host());
        const QString pinnedAs = address.protocol() == QAbstractSocket::IPv6Protocol
            ? u'[' + address.toString() + u"]:8443"_s
            : address.toString() + u":8443"_s;
        QVERIFY2(now.pinnedHosts.value(u"localhost:8443"_s).contains(pinnedAs), qPrintable(routed.url().toString()));
        QCOMPARE(routed.rawHeader("Host"), QByteArray("localhost:8443"));
        QCOMPARE(routed.peerVerifyName(), u"localhost"_s);
        (void)test::waitFor(client.stage());
        QCOMPARE(client.state().reason, QString::fromLatin1(TunnelState::alwaysRequire));

        TunnelSettingsChange off;
        off.alwaysRequire = false;
        off.allowLan = false;
        now = test::waitFor(client.changeSettings(off));
        QCOMPARE(now, TunnelSettings{});
        QTRY_VERIFY(!other.state().trafficBlocked());
        (void)test::waitFor(client.stage());
        QVERIFY(!client.state().trafficBlocked());
        const QUrl byName(u"https://localhost:8443/devices"_s);
        const QList<QNetworkRequest> routes2 = test::waitFor(routedRequests(QNetworkRequest(byName), &other));
        QCOMPARE(routes2.size(), 1);
        QCOMPARE(routes2.first().url(), byName);
    }

    // The helper ends while the client is connected: listeners are told, the next request fails
    // until the helper is back, then works again.
    void helperGoesAway()
    {
        QVERIFY(startHelper());
        TunnelClient client(socketPath(), TunnelClient::Timeouts{2s, 5s});
        QSignalSpy failed(&client, &TunnelComponent::stageEventsFailed);
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>());
        stopHelper();
        QTRY_COMPARE(failed.size(), 1);
        QVERIFY_THROWS_EXCEPTION(TunnelComponentError, test::waitFor(client.stage()));

        QVERIFY(startHelper());
        QCOMPARE(test::waitFor(client.stage()), std::optional<QString>());
        QVERIFY(client.isConnected());
    }

    void refusedUser()
    {
        QVERIFY(startHelper({u"--deny-root"_s}));
        TunnelClient client(socketPath());
        try {
            test::waitFor(client.stage());
            QFAIL("a refused user got an answer");
        } catch (const TunnelComponentError &e) {
            // What to do, in French; the helper's own words go to the log.
            QCOMPARE(e.message(), tunnelHelperProblemText(TunnelHelperProblem::notAllowed));
        }

        LinuxExtensionManager manager(socketPath());
        RecordingDelegate delegate;
        manager.submitRequest(SystemExtensionController::defaultExtensionIdentifier, &delegate);
        QTRY_VERIFY(delegate.error.has_value());
        QCOMPARE(delegate.error->domain, LinuxExtensionManager::helperDomain);
        QCOMPARE(qint64(delegate.error->code), qint64(LinuxExtensionManager::helperRefused));
        QCOMPARE(delegate.error->description, tunnelHelperProblemText(TunnelHelperProblem::notAllowed));
    }

    void activationReachesHelper()
    {
        QVERIFY(startHelper());
        LinuxExtensionManager manager(socketPath());
        RecordingDelegate delegate;
        manager.submitRequest(SystemExtensionController::defaultExtensionIdentifier, &delegate);
        QTRY_VERIFY(delegate.result || delegate.error);
        QCOMPARE(delegate.result, std::optional<std::int64_t>(system_extension_result::completed));
    }
};

QTEST_GUILESS_MAIN(TestTunnelClientHelper)
#include "tst_tunnel_client_helper.moc"
