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
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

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
            QCOMPARE(runStoreProcess({service, u"write"_s, key, value}), QByteArray());
        const QByteArray expected = value.isNull() ? QByteArray("absent") : "value=" + value.toUtf8();
        QCOMPARE(runStoreProcess({service, u"read"_s, key}), expected + "\nlibsecret=0\n");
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

    // A lookup read ahead answers the read that follows it; a write or a removal in between
    // is never hidden by it.
    void readAheadNeverHidesAChange()
    {
        const QString key = QStringLiteral("merlon_test_read_ahead");
        KeychainStore store;
        merlon::test::waitFor(store.write(key, QStringLiteral("first")));
        store.readAhead(key);
        QCOMPARE(merlon::test::waitFor(store.read(key)), std::optional(QStringLiteral("first")));

        store.readAhead(key);
        merlon::test::waitFor(store.write(key, QStringLiteral("second")));
        QCOMPARE(merlon::test::waitFor(store.read(key)), std::optional(QStringLiteral("second")));

        store.readAhead(key);
        store.readAhead(key); // once is enough
        merlon::test::waitFor(store.remove(key));
        QCOMPARE(merlon::test::waitFor(store.read(key)), std::nullopt);
        // Taken by the read above or dropped by the removal: the next read asks afresh.
        merlon::test::waitFor(store.write(key, QStringLiteral("third")));
        QCOMPARE(merlon::test::waitFor(store.read(key)), std::optional(QStringLiteral("third")));
        merlon::test::waitFor(store.remove(key));
    }

    // Where no Secret Service runs, the direct lookup leaves the question to QtKeychain and
    // never has the bus start one itself: on a bus that could, the service's start leaves a mark.
    void noServiceIsLeftUndecidedAndNotStarted()
    {
        QTemporaryDir dir;
        const QString marker = dir.filePath(u"started"_s);
        QFile service(dir.filePath(u"org.freedesktop.secrets.service"_s));
        QVERIFY(service.open(QIODevice::WriteOnly));
        service.write("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/touch " + QFile::encodeName(marker) + "\n");
        service.close();
        QFile config(dir.filePath(u"bus.conf"_s));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // The distribution's session bus, with this folder's services first.
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><servicedir>" + QFile::encodeName(dir.path()) + "</servicedir>"
                     "<include>/usr/share/dbus-1/session.conf</include></busconfig>\n");
        config.close();

        QProcess daemon;
        daemon.start(u"dbus-daemon"_s, {u"--config-file="_s + config.fileName(), u"--nofork"_s, u"--print-address=1"_s});
        QVERIFY(daemon.waitForStarted(10000));
        QByteArray address;
        QTRY_VERIFY_WITH_TIMEOUT((address += daemon.readAllStandardOutput()).contains('\n'), 10000);
        const auto stop = qScopeGuard([&daemon] {
            QDBusConnection::disconnectFromBus(u"merlon-bare"_s);
            daemon.kill(); // ours, by its PID
            daemon.waitForFinished();
        });
        {
            QDBusConnection bare = QDBusConnection::connectToBus(QString::fromUtf8(address.trimmed()), u"merlon-bare"_s);
            QVERIFY(bare.isConnected());
            const SecretServiceLookup lookup = merlon::test::waitFor(
                lookupKeychainText(bare, KeychainStore::defaultServiceName(), u"merlon_test_kept_session"_s));
            QCOMPARE(int(lookup.outcome), int(SecretServiceLookup::Outcome::undecided));
        }
        QVERIFY2(!QFile::exists(marker), "the lookup had the bus start a Secret Service");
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
            u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s, u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
        get << u"org.freedesktop.Secret.Service"_s << u"Collections"_s;
        const QDBusMessage collections = bus.call(get);
        QCOMPARE(collections.type(), QDBusMessage::ReplyMessage);
        QList<QDBusObjectPath> paths;
        collections.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>() >> paths;
        QVERIFY(!paths.isEmpty());
        QDBusMessage lock = QDBusMessage::createMethodCall(u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s,
                                                           u"org.freedesktop.Secret.Service"_s, u"Lock"_s);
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
