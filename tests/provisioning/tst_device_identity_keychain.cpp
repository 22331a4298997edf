// The device identity store on the real keychain (a private gnome-keyring): created once,
// read back by a new service and a new store object, regenerated, and repaired after a torn
// pair, all through QtKeychain.
#include "wait.h"
#include "device_identity_service.h"
#include "keychain_store.h"

#include <QRegularExpression>
#include <QTest>

using namespace merlon;

class TestDeviceIdentityKeychain : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the keychain wrapper (with_keychain.sh)");
    }

    void identityLivesInTheKeychain()
    {
        KeychainStore store;
        const DeviceIdentity created = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());
        QVERIFY(created.deviceId.contains(QRegularExpression(QStringLiteral("^[0-9a-f-]{36}$"))));
        QVERIFY(DeviceIdentityService::isKeyPair(created.privateKey, created.publicKey));

        KeychainStore other;
        QCOMPARE(merlon::test::waitFor(other.read(DeviceIdentityService::deviceIdKey)), std::optional(created.deviceId));
        QCOMPARE(merlon::test::waitFor(DeviceIdentityService(&other).getOrCreate()), created);

        const DeviceIdentity regenerated = merlon::test::waitFor(DeviceIdentityService(&other).regenerateKeys());
        QCOMPARE(regenerated.deviceId, created.deviceId);
        QVERIFY(regenerated.privateKey != created.privateKey);
        QCOMPARE(merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate()), regenerated);
    }

    void tornPairIsRepaired()
    {
        KeychainStore store;
        const DeviceIdentity before = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());
        // What a regeneration that stopped after the private key leaves behind.
        const X25519KeyPair fresh = DeviceIdentityService::generateKeyPair();
        merlon::test::waitFor(store.write(DeviceIdentityService::privateKeyKey, QString::fromLatin1(fresh.privateKey.toBase64())));
        const DeviceIdentity repaired = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());
        QCOMPARE(repaired.deviceId, before.deviceId);
        QVERIFY(DeviceIdentityService::isKeyPair(repaired.privateKey, repaired.publicKey));
        QCOMPARE(merlon::test::waitFor(store.read(DeviceIdentityService::publicKeyKey)), std::optional(repaired.publicKey));
    }
};

QTEST_GUILESS_MAIN(TestDeviceIdentityKeychain)
#include "tst_device_identity_keychain.moc"
