// End to end against the real dev backend: sign in, make a fresh device identity, register it
// with createDevice, build the WireGuard configuration and have `wg-quick strip` read it.
#include "wait.h"
#include "devbackend_fixture.h"
#include "device_identity_service.h"
#include "device_name.h"
#include "fake_secure_store.h"
#include "merlon_api.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace merlon;

// Runs the provisioning path over real HTTP: a password sign-in yields a token, createDevice takes
// it with a device id and public key, and the answer becomes a WireGuard configuration that
// wg-quick parses. The refusal tests send the same call with a bad token or an empty key and check
// the exception's message. The test functions share just the backend, which initTestCase has to
// start first; each one makes its own client and, where needed, signs in itself.
class TestProvisioningDevBackend : public QObject {
    Q_OBJECT
private:
    merlon::test::DevBackend m_backend;

    // Blocks in a local event loop until the reply finishes. A refused sign-in or a body that
    // isn't JSON gives an empty string rather than an error, so callers that need a token check
    // for it.
    QString signIn(const QString &email, const QString &password)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(m_backend.baseUrl().resolved(QUrl(QStringLiteral("/auth/v1/token?grant_type=password"))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("apikey", m_backend.anonKey().toUtf8());
        QNetworkReply *reply = network.post(
            request, QJsonDocument(QJsonObject{{"email", email}, {"password", password}}).toJson(QJsonDocument::Compact));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Deletion waits for a later event loop turn, so the body can still be read on the next
        // line.
        reply->deleteLater();
        return QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("access_token")).toString();
    }

private slots:
    // If this fails, Qt Test runs none of the test functions, so they can rely on the backend's
    // address and key.
    void initTestCase() { QVERIFY2(m_backend.start(), qPrintable(m_backend.error())); }

    void registerAndBuildConfiguration()
    {
        const QString token = signIn(m_backend.demoEmail(), m_backend.demoPassword());
        QVERIFY(!token.isEmpty());
        merlon::test::FakeSecureStore store;
        // The temporary service lives until the end of the full expression, so it outlasts the
        // wait for its task.
        const DeviceIdentity identity = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());

        MerlonApi api(m_backend.baseUrl());
        const Provisioning first = merlon::test::waitFor(
            api.createDevice(token, identity.deviceId, buildDefaultDeviceName(), identity.publicKey));
        QCOMPARE(first.device.name, QStringLiteral("Merlon Linux"));
        QVERIFY(!first.device.assignedIp.isEmpty());
        QCOMPARE(first.device.server.wgPublicKey, QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="));
        QCOMPARE(first.device.server.wgPort, 51820);

        const QString config = first.wireGuardConfig(identity.privateKey);
        // The newline after the key makes this match the whole value, not just a prefix of a
        // longer one.
        QVERIFY(config.startsWith(QStringLiteral("[Interface]\nPrivateKey = ") + identity.privateKey + QLatin1Char('\n')));
        QVERIFY(config.contains(QStringLiteral("\nEndpoint = 127.0.0.1:51820\n")));
        QVERIFY(config.endsWith(QLatin1String("\n")) && !config.endsWith(QLatin1String("\n\n")));

        // The same device again, with new keys: same addresses.
        const DeviceIdentity renewed = merlon::test::waitFor(DeviceIdentityService(&store).regenerateKeys());
        const Provisioning second = merlon::test::waitFor(
            api.createDevice(token, renewed.deviceId, buildDefaultDeviceName(), renewed.publicKey));
        QCOMPARE(second.device.assignedIp, first.device.assignedIp);
        QCOMPARE(second.device.assignedIpv6, first.device.assignedIpv6);

        const QString wgQuick = QStandardPaths::findExecutable(QStringLiteral("wg-quick"));
        if (wgQuick.isEmpty())
            QSKIP("wg-quick is not installed");
        QTemporaryDir dir;
        // wg-quick takes the interface name from the file name, which must be at most 15
        // characters followed by ".conf".
        const QString path = dir.filePath(QStringLiteral("wgtest0.conf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Narrowed before the key is written. wg-quick also warns on stderr about a
        // world-accessible file, which would fail the empty-errors check below.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        file.write(second.wireGuardConfig(renewed.privateKey).toUtf8());
        // Closing flushes the buffered text, so the process started next reads the complete file.
        file.close();
        QProcess strip;
        strip.start(wgQuick, {QStringLiteral("strip"), path});
        QVERIFY(strip.waitForFinished(10000));
        const QString errors = QString::fromUtf8(strip.readAllStandardError());
        QCOMPARE(strip.exitCode(), 0);
        QCOMPARE(errors, QString());
        const QString stripped = QString::fromUtf8(strip.readAllStandardOutput());
        QVERIFY(stripped.contains(QStringLiteral("PrivateKey = ") + renewed.privateKey));
        // strip drops the keys that wg-quick alone understands, such as Address, and keeps those
        // for wg, such as PrivateKey.
        QVERIFY(!stripped.contains(QStringLiteral("Address")));
    }

    void refusedToken()
    {
        MerlonApi api(m_backend.baseUrl());
        try {
            (void)merlon::test::waitFor(api.createDevice(QStringLiteral("not-a-token"), QStringLiteral("d"),
                                               buildDefaultDeviceName(), QStringLiteral("k")));
            // QFAIL records the failure and returns; the catch below handles just the API's own
            // exception.
            QFAIL("accepted");
        } catch (const MerlonApiException &e) {
            QCOMPARE(e.message(), QStringLiteral("Unauthorized"));
        }
    }

    void invalidPublicKeyGivesTheServersMessage()
    {
        const QString token = signIn(m_backend.demoEmail(), m_backend.demoPassword());
        MerlonApi api(m_backend.baseUrl());
        try {
            (void)merlon::test::waitFor(api.createDevice(token, QStringLiteral("d"), buildDefaultDeviceName(), QString()));
            QFAIL("accepted");
        } catch (const MerlonApiException &e) {
            QVERIFY2(e.message().contains(QStringLiteral("public_key")), qPrintable(e.message()));
        }
    }
};

QTEST_GUILESS_MAIN(TestProvisioningDevBackend)
#include "tst_provisioning_devbackend.moc"
