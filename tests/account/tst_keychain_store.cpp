// The secure store on a real gnome-keyring (run inside with_keychain.sh), and the kept session
// across a restart of the auth client through it.
#include "account_support.h"
#include "keychain_store.h"
#include "vpn_consent_service.h"

#include <QCoroTask>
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
};

QTEST_MAIN(TestKeychainStore)
#include "tst_keychain_store.moc"
