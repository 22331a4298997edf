// The device identity store over an in-memory secure store: every path of getOrCreate and
// regenerateKeys, failures, torn key pairs, and two services working at once.
#include "device_identity_service.h"
#include "device_name.h"
#include "wait.h"
#include "fake_secure_store.h"

#include <QCoroTask>
#include <QRegularExpression>
#include <QTest>

#include <sodium.h>

using namespace merlon;
using merlon::test::FakeSecureStore;

namespace {

// The constants are initialised in the order they are written, so kAllWrites and kAllReads below,
// which are joined from these three names, have to stay after them.
const QString kId = DeviceIdentityService::deviceIdKey;
const QString kPriv = DeviceIdentityService::privateKeyKey;
const QString kPub = DeviceIdentityService::publicKeyKey;

// Version 4 identifiers in lower case: the third group starts with 4 and the fourth with 8, 9, a
// or b.
const QRegularExpression kUuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

// Reads the map directly instead of calling the store, so a check made with it adds nothing to the
// log that the test compares afterwards. An absent entry comes back as a null string.
DeviceIdentity stored(const FakeSecureStore &store)
{
    return {store.entries.value(kId), store.entries.value(kPriv), store.entries.value(kPub)};
}

// A failed check returns from this helper only: the failure is recorded, and the calling test goes
// on with its next line.
void verifyWellFormed(const DeviceIdentity &identity)
{
    for (const QString &key : {identity.privateKey, identity.publicKey}) {
        // 32 bytes make eleven base64 groups of four characters, the last one holding two bytes,
        // hence 44 characters and a single '='.
        QCOMPARE(key.size(), 44);
        QVERIFY(key.endsWith(QLatin1Char('=')));
        // Without the abort option the decoder skips foreign characters, and a damaged key could
        // still decode to something.
        const auto bytes = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(bytes);
        QCOMPARE(bytes.decoded.size(), 32);
    }
    QVERIFY(DeviceIdentityService::isKeyPair(identity.privateKey, identity.publicKey));
    const QByteArray secret = QByteArray::fromBase64(identity.privateKey.toLatin1());
    // The clamped form of an X25519 secret: the low three bits of the first byte are clear, and
    // the top two bits of the last byte are 01. A last byte of 0x50 gives 0x40 here, while 0xD0
    // would give 0xC0 and fail.
    QCOMPARE(quint8(secret[0]) & 7, 0);
    QCOMPARE(quint8(secret[31]) & 0xC0, 0x40);
}

// Keeps the order of the log, and drops the reads for tests where only changes to the store
// matter.
QStringList writes(const FakeSecureStore &store)
{
    QStringList out;
    for (const QString &entry : store.log)
        if (entry.startsWith(QLatin1String("write:")))
            out << entry;
    return out;
}

// The order is part of the check: the public key is written last, so an interrupted run leaves a
// new private key beside the old public one, which isKeyPair can detect.
const QStringList kAllWrites{"write:" + kId, "write:" + kPriv, "write:" + kPub};
const QStringList kAllReads{"read:" + kId, "read:" + kPriv, "read:" + kPub};

} // namespace

class TestDeviceIdentity : public QObject {
    Q_OBJECT
private slots:
    // Named for the system it runs on.
    void deviceNameIsThePlatforms()
    {
#if defined(Q_OS_LINUX)
        QCOMPARE(buildDefaultDeviceName(), QStringLiteral("Merlon Linux"));
#elif defined(Q_OS_MACOS)
        QCOMPARE(buildDefaultDeviceName(), QStringLiteral("Merlon macOS"));
#endif
    }

    // libsodium clamps the scalar itself, so this comparison would also pass for an unclamped
    // private key; verifyWellFormed is where the clamping is checked.
    void generatedKeysMatchLibsodium()
    {
        // Several rounds, since a mistake that depends on the random bytes may not show on a
        // single pair.
        for (int i = 0; i < 20; ++i) {
            const X25519KeyPair pair = DeviceIdentityService::generateKeyPair();
            // Has to come before the libsodium call, which reads 32 bytes whatever the array
            // holds.
            QCOMPARE(pair.privateKey.size(), 32);
            unsigned char expected[32];
            QCOMPARE(crypto_scalarmult_base(expected, reinterpret_cast<const unsigned char *>(pair.privateKey.constData())), 0);
            QCOMPARE(pair.publicKey, QByteArray(reinterpret_cast<const char *>(expected), 32));
            QVERIFY(DeviceIdentityService::newDeviceId().contains(kUuid));
        }
        QVERIFY(DeviceIdentityService::newDeviceId() != DeviceIdentityService::newDeviceId());
    }

    void knownPair()
    {
        // A pair checked with `wg pubkey`.
        QVERIFY(DeviceIdentityService::isKeyPair(QStringLiteral("YAnGuSyd/9sV7cDBvt2zeGa3EPhgJ7p7PTAyRr5Wc1A="),
                                                 QStringLiteral("7J9c1Gg21W0VPdHKYPTio5yYHLwThZUbcO2tKkfgAG8=")));
    }

    // The same store is used with two service objects, so the second result can only come from the
    // stored entries and not from something the first object remembered.
    void emptyStoreCreatesOnceThenReads()
    {
        FakeSecureStore store;
        DeviceIdentityService service(&store);
        const DeviceIdentity first = merlon::test::waitFor(service.getOrCreate());
        QVERIFY(first.deviceId.contains(kUuid));
        verifyWellFormed(first);
        QCOMPARE(stored(store), first);
        QCOMPARE(store.log, kAllReads + kAllWrites);

        // Cleared so that the last comparison covers the second call alone: three reads and no
        // write.
        store.log.clear();
        // The temporary service lives until the end of the full expression, so it is still there
        // while waitFor runs the coroutine.
        const DeviceIdentity second = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());
        QCOMPARE(second, first);
        QCOMPARE(store.log, kAllReads);
    }

    // Stored entries that are not a complete pair: the identifier survives when one is stored.
    void incompleteEntries_data()
    {
        const DeviceIdentity valid{QStringLiteral("c0ffee00-0000-4000-8000-000000000001"),
                                   QStringLiteral("YAnGuSyd/9sV7cDBvt2zeGa3EPhgJ7p7PTAyRr5Wc1A="),
                                   QStringLiteral("7J9c1Gg21W0VPdHKYPTio5yYHLwThZUbcO2tKkfgAG8=")};
        // A well-formed key that belongs to another private key: only the pair check can refuse
        // it.
        const QString otherPub = QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
        QTest::addColumn<QStringList>("entries"); // id, private, public; "<none>" = absent
        QTest::addColumn<bool>("keepsId");
        // A marker is needed because an entry that is present but empty is a case of its own.
        const QString none = QStringLiteral("<none>");
        QTest::newRow("private key missing") << QStringList{valid.deviceId, none, valid.publicKey} << true;
        QTest::newRow("private key empty") << QStringList{valid.deviceId, "", valid.publicKey} << true;
        QTest::newRow("public key missing") << QStringList{valid.deviceId, valid.privateKey, none} << true;
        QTest::newRow("both keys missing") << QStringList{valid.deviceId, none, none} << true;
        QTest::newRow("keys of different pairs") << QStringList{valid.deviceId, valid.privateKey, otherPub} << true;
        QTest::newRow("key not base64") << QStringList{valid.deviceId, "not a key", valid.publicKey} << true;
        // Also 44 characters long, but the double '=' makes it 31 bytes, so a check on the text
        // length alone would accept it.
        QTest::newRow("key of 31 bytes") << QStringList{valid.deviceId, valid.privateKey, "7J0d7Wf18D3IYoFUIUEal7sVROnKzXAdnG9pLtlhYX=="} << true;
        // A lenient decoder would read the same 32 bytes from the 43 characters left; the stored
        // form has to be the padded one.
        QTest::newRow("unpadded key") << QStringList{valid.deviceId, valid.privateKey, valid.publicKey.chopped(1)} << true;
        QTest::newRow("url-safe alphabet") << QStringList{valid.deviceId, "YAnGuSyd_9sV7cDBvt2zeGa3EPhgJ7p7PTAyRr5Wc1A=", valid.publicKey} << true;
        // The keys match here and are replaced all the same: a new identifier comes with a new
        // pair.
        QTest::newRow("identifier missing") << QStringList{none, valid.privateKey, valid.publicKey} << false;
        // An empty identifier counts as stored and is kept, yet the set is not complete, so the
        // matching keys are replaced.
        QTest::newRow("identifier empty is kept") << QStringList{"", valid.privateKey, valid.publicKey} << true;
    }
    void incompleteEntries()
    {
        QFETCH(QStringList, entries);
        QFETCH(bool, keepsId);
        FakeSecureStore store;
        const QStringList keys{kId, kPriv, kPub};
        // Entries go straight into the map, so the log starts empty and the last check sees the
        // service's calls only.
        for (int i = 0; i < 3; ++i)
            if (entries[i] != QLatin1String("<none>"))
                store.entries.insert(keys[i], entries[i]);
        const QString oldPrivate = store.entries.value(kPriv);

        const DeviceIdentity identity = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());
        verifyWellFormed(identity);
        QVERIFY(identity.privateKey != oldPrivate);
        if (keepsId)
            QCOMPARE(identity.deviceId, entries[0]);
        else
            QVERIFY(identity.deviceId.contains(kUuid));
        QCOMPARE(stored(store), identity);
        // A partly valid set is written again in full, including the identifier that was kept.
        QCOMPARE(store.log, kAllReads + kAllWrites);
    }

    void regenerateKeepsIdentifierAndReplacesPair()
    {
        FakeSecureStore store;
        DeviceIdentityService service(&store);
        const DeviceIdentity before = merlon::test::waitFor(service.getOrCreate());
        store.log.clear();
        const DeviceIdentity after = merlon::test::waitFor(service.regenerateKeys());
        QCOMPARE(after.deviceId, before.deviceId);
        QVERIFY(after.privateKey != before.privateKey);
        QVERIFY(after.publicKey != before.publicKey);
        verifyWellFormed(after);
        QCOMPARE(stored(store), after);
        // Only the identifier is read: the old keys have no part in the result.
        QCOMPARE(store.log, QStringList{"read:" + kId} + kAllWrites);
    }

    // With no identifier to keep, regenerateKeys makes one, so calling it before getOrCreate is
    // allowed.
    void regenerateOnEmptyStoreCreates()
    {
        FakeSecureStore store;
        const DeviceIdentity identity = merlon::test::waitFor(DeviceIdentityService(&store).regenerateKeys());
        QVERIFY(identity.deviceId.contains(kUuid));
        verifyWellFormed(identity);
        QCOMPARE(stored(store), identity);
    }

    // Each row fails one read or one write and leaves the other column empty. writesDone names the
    // entries that stay in the store: what was written before the failure is not rolled back.
    void storeFailuresReachTheCaller_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("failingRead");
        QTest::addColumn<QString>("failingWrite");
        QTest::addColumn<QStringList>("writesDone");
        // A read that fails is not taken for an absent entry: nothing is written over keys that
        // may still be there.
        QTest::newRow("getOrCreate read") << "getOrCreate" << kPriv << "" << QStringList{};
        QTest::newRow("getOrCreate first write") << "getOrCreate" << "" << kId << QStringList{};
        QTest::newRow("getOrCreate public key write") << "getOrCreate" << "" << kPub << QStringList{kId, kPriv};
        QTest::newRow("regenerate read") << "regenerateKeys" << kId << "" << QStringList{};
        QTest::newRow("regenerate private key write") << "regenerateKeys" << "" << kPriv << QStringList{kId};
    }
    void storeFailuresReachTheCaller()
    {
        QFETCH(QString, operation);
        QFETCH(QString, failingRead);
        QFETCH(QString, failingWrite);
        QFETCH(QStringList, writesDone);
        FakeSecureStore store;
        // Returning a text makes the store fail with it, and nullopt lets the call through. The
        // lambdas refer to locals declared before the store, which therefore outlive it.
        store.failRead = [&](const QString &key) -> std::optional<QString> {
            return key == failingRead ? std::optional<QString>(QStringLiteral("Trousseau verrouillé")) : std::nullopt;
        };
        store.failWrite = [&](const QString &key) -> std::optional<QString> {
            return key == failingWrite ? std::optional<QString>(QStringLiteral("Trousseau verrouillé")) : std::nullopt;
        };
        DeviceIdentityService service(&store);
        try {
            merlon::test::waitFor(operation == QLatin1String("getOrCreate") ? service.getOrCreate() : service.regenerateKeys());
            // Reached only when the operation succeeds, which is itself the failure here.
            QFAIL("no error");
        } catch (const SecureStoreError &e) {
            QCOMPARE(e.message(), QStringLiteral("Trousseau verrouillé"));
        }
        // writesDone is in write order, so a sorted copy is compared with the names in the map.
        QCOMPARE(QStringList(store.entries.keys()), [&] { auto w = writesDone; w.sort(); return w; }());
        // The failure released the turn: the next operation runs.
        store.failRead = {};
        store.failWrite = {};
        verifyWellFormed(merlon::test::waitFor(service.getOrCreate()));
    }

    void generatorFailureReachesTheCaller()
    {
        FakeSecureStore store;
        DeviceIdentityService service(&store, []() -> X25519KeyPair { throw std::runtime_error("no entropy"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, merlon::test::waitFor(service.getOrCreate()));
        // Not even the identifier is stored: the pair has to be generated before the first write.
        // The reads are left out of the check because they come earlier.
        QVERIFY(writes(store).isEmpty());
    }

    // A regeneration that stops after the private key leaves a pair that does not match; the
    // next getOrCreate keeps the identifier and stores a matching pair.
    void tornPairIsRepaired()
    {
        FakeSecureStore store;
        const DeviceIdentity before = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());
        // Only the public key write fails, so the new private key has already replaced the old
        // one.
        store.failWrite = [](const QString &key) -> std::optional<QString> {
            return key == kPub ? std::optional<QString>(QStringLiteral("interrompu")) : std::nullopt;
        };
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, merlon::test::waitFor(DeviceIdentityService(&store).regenerateKeys()));
        QVERIFY(store.entries.value(kPriv) != before.privateKey);
        QCOMPARE(store.entries.value(kPub), before.publicKey);
        QVERIFY(!DeviceIdentityService::isKeyPair(store.entries.value(kPriv), store.entries.value(kPub)));

        store.failWrite = {};
        const DeviceIdentity repaired = merlon::test::waitFor(DeviceIdentityService(&store).getOrCreate());
        QCOMPARE(repaired.deviceId, before.deviceId);
        verifyWellFormed(repaired);
        QCOMPARE(stored(store), repaired);
    }

    // The VPN screen's and the settings screen's services, each with its own object, over one
    // store that yields between calls: operations run one after another, in call order, and
    // the stored keys are one pair at the end and after each operation.
    void servicesDoNotInterleave_data()
    {
        QTest::addColumn<QStringList>("operations");
        QTest::newRow("connect while regenerating") << QStringList{"regenerateKeys", "getOrCreate"};
        QTest::newRow("regenerate while connecting") << QStringList{"getOrCreate", "regenerateKeys"};
        QTest::newRow("two first creations") << QStringList{"getOrCreate", "getOrCreate"};
        QTest::newRow("many") << QStringList{"getOrCreate", "regenerateKeys", "getOrCreate", "regenerateKeys",
                                             "regenerateKeys", "getOrCreate"};
    }
    void servicesDoNotInterleave()
    {
        QFETCH(QStringList, operations);
        FakeSecureStore store;
        // Without the yields an operation could run to its end before the next one started, and
        // the test would prove nothing.
        store.yieldEachCall = true;
        // Two objects, so the ordering cannot rest on a member of one service.
        DeviceIdentityService vpnScreen(&store);
        DeviceIdentityService settingsScreen(&store);
        std::vector<QCoro::Task<DeviceIdentity>> tasks;
        for (int i = 0; i < operations.size(); ++i) {
            DeviceIdentityService &service = (i % 2) ? settingsScreen : vpnScreen;
            // A QCoro task starts running when it is created, so the operations are all under way
            // before the first wait below.
            tasks.push_back(operations[i] == QLatin1String("getOrCreate") ? service.getOrCreate() : service.regenerateKeys());
        }
        std::vector<DeviceIdentity> results;
        for (auto &task : tasks)
            results.push_back(merlon::test::waitFor(std::move(task)));

        // Each operation's store calls form one block of the log, in call order.
        QStringList expected;
        // Only the first operation finds the store empty. Two getOrCreate calls thus log three
        // reads, three writes and three reads, nine entries; regenerateKeys followed by
        // getOrCreate logs one read, three writes and three reads, seven entries.
        bool empty = true;
        for (const QString &op : operations) {
            if (op == QLatin1String("getOrCreate"))
                expected += empty ? kAllReads + kAllWrites : kAllReads;
            else
                expected += QStringList{"read:" + kId} + kAllWrites;
            empty = false;
        }
        QCOMPARE(store.log, expected);
        for (const DeviceIdentity &r : results) {
            verifyWellFormed(r);
            QCOMPARE(r.deviceId, results.front().deviceId);
        }
        // The last operation called is also the last to run, so its result is what remains stored.
        QCOMPARE(stored(store), results.back());
    }
};

QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_device_identity.moc"
