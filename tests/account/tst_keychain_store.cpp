// The secure store on a real gnome-keyring (run inside with_keychain.sh), and the kept session
// across a restart of the auth client through it.
#include "account_support.h"
#include "keychain_store.h"
#include "secret_service_lookup.h"
#include "vpn_consent_service.h"

#include <QCoroTask>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QTest>

using namespace merlon;
using namespace merlon::test;

class TestKeychainStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs a session bus with a keyring (run through with_keychain.sh)");
    }

    // What one process kept, the next one reads at its start, without loading libsecret and its
    // GLib stack (most of what the start-up spent in the keychain); absent stays absent.
    void keptEntryReadsWithoutLibsecret_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("session json") << "merlon_test_kept_session" << R"({"access_token":"a","expires_at":1})";
        QTest::newRow("unicode") << "merlon_test_kept_unicode" << "données « é » ’";
        QTest::newRow("absent") << "merlon_test_kept_never_written" << QString();
    }

    void keptEntryReadsWithoutLibsecret()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        const QString service = QStringLiteral("com.varnel.merlonVpn.test-kept");
        if (!value.isNull())
            QCOMPARE(runStoreProcess({service, u"write"_qs, key, value}), QByteArray());
        const QByteArray expected = value.isNull() ? QByteArray("absent") : "value=" + value.toUtf8();
        QCOMPARE(runStoreProcess({service, u"read"_qs, key}), expected + "\nlibsecret=0\n");
        KeychainStore store(service);
        QCOMPARE(merlon::test::waitFor(store.read(key)), value.isNull() ? std::nullopt : std::optional(value));
        if (!value.isNull())
            merlon::test::waitFor(store.remove(key));
    }

    void absentKeyReadsAsNone()
    {
        KeychainStore store;
        QCOMPARE(merlon::test::waitFor(store.read(QStringLiteral("merlon_test_absent"))), std::nullopt);
    }

    void writeReplaces_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("plain") << "one" << "two";
        QTest::newRow("unicode") << "données « é »" << "’accepted’";
        QTest::newRow("long json") << QString(4000, QLatin1Char('x')) << R"({"a":"b"})";
    }

    void writeReplaces()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        const QString key = QStringLiteral("merlon_test_") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        KeychainStore store;
        merlon::test::waitFor(store.write(key, first));
        QCOMPARE(merlon::test::waitFor(store.read(key)), first);
        merlon::test::waitFor(store.write(key, second));
        QCOMPARE(merlon::test::waitFor(KeychainStore().read(key)), second);
    }

    void removeDeletesAndToleratesAbsence()
    {
        const QString key = QStringLiteral("merlon_test_removed");
        KeychainStore store;
        merlon::test::waitFor(store.write(key, QStringLiteral("kept")));
        merlon::test::waitFor(store.remove(key));
        QCOMPARE(merlon::test::waitFor(KeychainStore().read(key)), std::nullopt);
        // Removing what is not there (again, or never written) is not an error.
        merlon::test::waitFor(store.remove(key));
        merlon::test::waitFor(store.remove(QStringLiteral("merlon_test_never_written")));
    }

    void keysAndServicesAreSeparate()
    {
        KeychainStore store;
        KeychainStore otherService(QStringLiteral("com.varnel.merlonVpn.test-other"));
        VpnConsentService consent(&store);
        merlon::test::waitFor(consent.accept(QStringLiteral("user-a")));
        QVERIFY(merlon::test::waitFor(consent.hasConsented(QStringLiteral("user-a"))));
        QVERIFY(!merlon::test::waitFor(consent.hasConsented(QStringLiteral("user-b"))));
        QCOMPARE(merlon::test::waitFor(otherService.read(VpnConsentService::storageKey(QStringLiteral("user-a")))), std::nullopt);
    }

    void sessionKeptAcrossRestart()
    {
        DevBackend backend;
        if (!backend.start())
            QFAIL(qPrintable(backend.error()));
        KeychainStore store;
        AuthSession session;
        {
            AuthClient client(&store);
            merlon::test::waitFor(client.initialize(backend.baseUrl(), backend.anonKey()));
            session = merlon::test::waitFor(client.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        }
        {
            AuthClient client(&store);
            merlon::test::waitFor(client.initialize(backend.baseUrl(), backend.anonKey()));
            QCOMPARE(client.currentSession(), session);
            merlon::test::waitFor(client.signOut());
        }
        // Signing out deletes the entry rather than leaving an empty one behind.
        QCOMPARE(merlon::test::waitFor(store.read(AuthClient::sessionStorageKey())), std::nullopt);
        AuthClient client(&store);
        merlon::test::waitFor(client.initialize(backend.baseUrl(), backend.anonKey()));
        QVERIFY(!client.currentSession());
    }

    // Unlocking a collection asks the user for its password: the direct read leaves a locked
    // entry to QtKeychain, which keeps its own prompts and errors. Last: the keyring stays locked.
    void lockedEntryIsLeftToQtKeychain()
    {
        const QString service = QStringLiteral("com.varnel.merlonVpn.test-locked");
        const QString key = QStringLiteral("merlon_test_locked");
        KeychainStore store(service);
        merlon::test::waitFor(store.write(key, QStringLiteral("kept")));
        QDBusConnection bus = QDBusConnection::sessionBus();
        QCOMPARE(merlon::test::waitFor(lookupKeychainText(bus, service, key)).text, QStringLiteral("kept"));

        QDBusMessage get = QDBusMessage::createMethodCall(
            u"org.freedesktop.secrets"_qs, u"/org/freedesktop/secrets"_qs, u"org.freedesktop.DBus.Properties"_qs, u"Get"_qs);
        get << u"org.freedesktop.Secret.Service"_qs << u"Collections"_qs;
        const QDBusMessage collections = bus.call(get);
        QCOMPARE(collections.type(), QDBusMessage::ReplyMessage);
        QList<QDBusObjectPath> paths;
        collections.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>() >> paths;
        QVERIFY(!paths.isEmpty());
        QDBusMessage lock = QDBusMessage::createMethodCall(u"org.freedesktop.secrets"_qs, u"/org/freedesktop/secrets"_qs,
                                                           u"org.freedesktop.Secret.Service"_qs, u"Lock"_qs);
        lock << QVariant::fromValue(paths);
        QCOMPARE(bus.call(lock).type(), QDBusMessage::ReplyMessage);

        const SecretServiceLookup locked = merlon::test::waitFor(lookupKeychainText(bus, service, key));
        QCOMPARE(int(locked.outcome), int(SecretServiceLookup::Outcome::undecided));
        QVERIFY(locked.text.isEmpty());
    }

private:
    // Runs the store in a process of its own; its standard output, or a failure.
    static QByteArray runStoreProcess(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral(MERLON_KEYCHAIN_STORE_WRITER), arguments);
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return "(timed out)";
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return "(failed: " + process.readAllStandardError() + ")";
        return process.readAllStandardOutput();
    }
};

QTEST_MAIN(TestKeychainStore)
#include "tst_keychain_store.moc"
