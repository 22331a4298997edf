// Requests to the hosted services while "always require the VPN" blocks: sent to the address the
// helper pinned, with the name kept for HTTP and TLS, against a real TLS server on 127.0.0.1
// whose certificate (from a CA made for the run) names a host that does not resolve here.

#include "app_context.h"
#include "bounded_http.h"
#include "pinned_route.h"
#include "tunnel_client.h"
#include "tunnel_component.h"
#include "wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

using namespace merlon;

namespace {

// The .test domain is reserved, so this name has no public address. A request that goes out by
// name therefore ends in HostNotFoundError, while one that uses the pinned address can succeed,
// and that difference is how byTunnelState tells the two routes apart.
const QString kHost = QStringLiteral("auth.merlon.test");

// Stands for the helper's answers: its state and its settings.
class HelperAnswers : public TunnelComponent {
public:
    // Returned as a copy by settings(), so a test must fill it before it sends the request.
    TunnelSettings kept;

    // Hands a freshly built state to the base's setState, so nothing from an earlier report
    // carries over.
    void report(TunnelState::Protection protection, const QString &reason)
    {
        TunnelState state;
        state.source = TunnelState::Source::helper;
        state.protection = protection;
        state.reason = reason;
        setState(state);
    }

    // The lifecycle calls finish at once and do nothing; only the reported state and the kept
    // settings matter to these tests.
    QCoro::Task<void> initialize(QString, QString, QString) override { co_return; }
    QCoro::Task<void> start(QString, QString, QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    QCoro::Task<std::optional<QString>> stage() override { co_return std::nullopt; }
    QCoro::Task<TunnelSettings> settings() override { co_return kept; }
};

// Runs a program to its end in `dir`, which lets callers pass bare file names. A program that
// can't start or takes over 60 seconds makes waitForFinished return false. The exit status is
// tested before the code, because the code means something only after a normal exit. The program's
// error output goes to the test's own, so a failed step shows its reason.
bool run(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

// initTestCase makes the certificates and starts one server that all rows share; cleanupTestCase
// ends it. byTunnelState sends one real request per row through sendBounded, and helperReply only
// parses JSON, without any network.
class TestPinnedRoute : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void byTunnelState_data();
    void byTunnelState();
    void helperReply();

private:
    // Declared before m_server, so it is destroyed after it: the directory with the server's key
    // and certificate outlives the process object.
    QTemporaryDir m_dir;
    QProcess m_server;
    int m_port = 0;
    QList<QSslCertificate> m_ca;
};

void TestPinnedRoute::initTestCase()
{
    // A failed check here stops the run before any test function, so the tests can rely on m_port
    // and m_ca being set.
    QVERIFY(m_dir.isValid());
    const QString d = m_dir.path();
    const QString openssl = QStringLiteral("openssl");
    // Shared by the CA's and the server's key requests. With -nodes the keys are written
    // unencrypted, so openssl does not stop to ask for a passphrase.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                         QStringLiteral("-nodes")};
    QVERIFY(run(openssl,
                QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                QStringLiteral("-days"), QStringLiteral("1"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=Merlon test CA")},
                d));
    // This makes only a signing request. The CA signs it below, once the extension file exists.
    QVERIFY(run(openssl,
                QStringList{QStringLiteral("req")} + ec +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                QStringLiteral("-out"), QStringLiteral("server.csr"),
                                QStringLiteral("-subj"), u"/CN="_qs + kHost},
                d));
    // The host name is put in subjectAltName through a file, because `x509 -req` takes the
    // extensions to add from -extfile. The file is closed before openssl runs so that its content
    // is flushed to disk.
    QFile ext(d + QStringLiteral("/server.ext"));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    ext.write("subjectAltName=DNS:" + kHost.toUtf8() + "\n");
    ext.close();
    QVERIFY(
        run(openssl,
            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
             QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
             QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-extfile"),
             QStringLiteral("server.ext"), QStringLiteral("-out"), QStringLiteral("server.pem")},
            d));
    // A file that can't be read gives an empty list rather than an error, hence the check on the
    // size.
    m_ca = QSslCertificate::fromPath(d + QStringLiteral("/ca.pem"));
    QCOMPARE(m_ca.size(), 1);

    // Only the error output is forwarded; standard output stays readable here, because the server
    // writes its port there.
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start(QStringLiteral("python3"),
                   {QStringLiteral(MERLON_TLS_NAME_SERVER), d + QStringLiteral("/server.pem"),
                    d + QStringLiteral("/server.key")});
    QVERIFY(m_server.waitForStarted());
    // Data may arrive in pieces, so the loop waits for a whole line; reading earlier could cut the
    // port number short. The 30 seconds apply to each wait, not to the loop as a whole.
    while (!m_server.canReadLine())
        QVERIFY2(m_server.waitForReadyRead(30000), "the TLS server did not say its port");
    m_port = m_server.readLine().trimmed().toInt();
    // toInt gives 0 for text that is not a number, so this also catches an unexpected first line.
    QVERIFY(m_port > 0);
}

void TestPinnedRoute::cleanupTestCase()
{
    m_server.closeWriteChannel(); // it ends when its input closes
    if (!m_server.waitForFinished(10000))
        m_server.kill();
}

void TestPinnedRoute::byTunnelState_data()
{
    using P = TunnelState::Protection;
    // The enums travel as int and are cast back or compared as int in byTunnelState.
    QTest::addColumn<int>("protection");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("urlHost");
    QTest::addColumn<QStringList>("pinned"); // the helper's addresses for urlHost
    QTest::addColumn<int>("expected"); // QNetworkReply::NetworkError, NoError: reached by name

    const QString always = QString::fromLatin1(TunnelState::alwaysRequire);
    // The server listens on 127.0.0.1 only: 127.0.0.2 refuses the connection.
    const QStringList server{u"127.0.0.1"_qs};
    const QStringList none;
    QTest::newRow("always require: the pinned address, by name")
        << int(P::blocked) << always << kHost << server << int(QNetworkReply::NoError);
    QTest::newRow("always require: the first address refuses, the next one answers")
        << int(P::blocked) << always << kHost << QStringList{u"127.0.0.2"_qs, u"127.0.0.1"_qs}
        << int(QNetworkReply::NoError);
    QTest::newRow("always require: no pinned address answers")
        << int(P::blocked) << always << kHost << QStringList{u"127.0.0.2"_qs, u"127.0.0.3"_qs}
        << int(QNetworkReply::ConnectionRefusedError);
    // The certificate is checked against the URL's name, not the address: a pinned address that
    // serves another name's certificate is refused as it would be by name.
    QTest::newRow("always require: the certificate is for another name")
        << int(P::blocked) << always << u"other.merlon.test"_qs << server
        << int(QNetworkReply::SslHandshakeFailedError);
    QTest::newRow("always require: no address for the host")
        << int(P::blocked) << always << kHost << none << int(QNetworkReply::HostNotFoundError);
    // A working pinned address is supplied on purpose. Had it been used, the request would
    // succeed, so HostNotFoundError shows that being blocked is not enough: the reason must be
    // alwaysRequire too.
    QTest::newRow("blocked after a tunnel failed: by name as always")
        << int(P::blocked) << QString::fromLatin1(TunnelState::tunnelFailed) << kHost << server
        << int(QNetworkReply::HostNotFoundError);
    QTest::newRow("not blocked: by name as always")
        << int(P::off) << QString() << kHost << server << int(QNetworkReply::HostNotFoundError);
}

void TestPinnedRoute::byTunnelState()
{
    QFETCH(int, protection);
    QFETCH(QString, reason);
    QFETCH(QString, urlHost);
    QFETCH(QStringList, pinned);
    QFETCH(int, expected);

    HelperAnswers helper;
    helper.report(TunnelState::Protection(protection), reason);
    const QString port = QString::number(m_port);
    QStringList addresses;
    for (const QString &address : pinned)
        addresses << address + u':' + port;
    // The key is host and port together, as in the URL. With no addresses no entry is made, so
    // that row tests an absent host rather than an empty list.
    if (!addresses.isEmpty())
        helper.kept.pinnedHosts.insert(urlHost + u':' + port, addresses);

    QNetworkRequest request(QUrl(u"https://"_qs + urlHost + u':' + port + u"/auth/v1/token"_qs));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(m_ca); // this run's CA only; verification as in the product
    request.setSslConfiguration(tls);

    // As the auth and provisioning clients send: through the shared layer, which asks the app's
    // tunnel component.
    appContext().tunnel = &helper;
    QNetworkAccessManager network;
    const HttpOutcome outcome =
        test::waitFor(sendBounded(network, request, "POST", QByteArray("{}"), HttpLimits{}));
    // Cleared before the checks, since a failing check returns at once and would leave the app
    // context pointing at a destroyed local.
    appContext().tunnel = nullptr;
    QCOMPARE(int(outcome.error), expected);
    if (expected != QNetworkReply::NoError) {
        // A request that failed before any HTTP answer must not report a status.
        QVERIFY(!outcome.status);
        return;
    }
    QCOMPARE(outcome.status, 200);
    // The server answers with the names it saw: the TLS server name is the bare host, while the
    // Host header also carries the port, as it is not the default one for https.
    const QJsonObject seen = QJsonDocument::fromJson(outcome.body).object();
    QCOMPARE(seen.value(u"sni"_qs).toString(), urlHost);
    QCOMPARE(seen.value(u"host"_qs).toString(), urlHost + u':' + port);
}

// The helper's settings reply gives the addresses by host; what it sends beyond its own bounds,
// or that is not text, is not taken.
void TestPinnedRoute::helperReply()
{
    // The upper-case host tests that names are lowered, since the lookup below uses lower case.
    // The number 7 is the entry that is not text and must be dropped.
    QJsonObject byHost{{u"AUTH.merlon.test:443"_qs, QJsonArray{u"198.51.100.7:443"_qs, 7}}};
    QJsonArray many;
    for (int i = 0; i < 20; ++i)
        many << u"198.51.100.%1:443"_qs.arg(i + 1);
    // With the first entry this makes 21 hosts, of which 8 may stay. QJsonObject keeps its keys
    // sorted, so "AUTH" comes ahead of "h00" to "h19" and falls within the first eight.
    for (int i = 0; i < 20; ++i)
        byHost.insert(u"h%1.merlon.test:443"_qs.arg(i, 2, 10, QLatin1Char('0')), many);
    const TunnelSettings s = TunnelClient::settingsFrom(
        QJsonObject{{u"always_require"_qs, true}, {u"pinned_hosts"_qs, byHost}});
    QCOMPARE(s.pinnedHosts.size(), 8);
    QCOMPARE(s.pinnedHosts.value(u"auth.merlon.test:443"_qs), QStringList{u"198.51.100.7:443"_qs});
    // The h hosts offer 20 addresses each, so this tests the second bound, the one on addresses
    // per host.
    for (const QStringList &addresses : s.pinnedHosts)
        QVERIFY(addresses.size() <= 8);
    QVERIFY(TunnelClient::settingsFrom({}).pinnedHosts.isEmpty());
}

// No display is needed, but the network classes need the event loop of the QCoreApplication made
// here.
QTEST_GUILESS_MAIN(TestPinnedRoute)
#include "tst_pinned_route.moc"
