/*
 * Creates, checks and stores the device's identifier and key pair, using libsodium for the
 * cryptography and a SecureStore for the three entries. A public operation first takes a turn from
 * a process-wide queue, then runs its private counterpart, which reads the store and, where new
 * keys are needed, ends in the one routine that writes. The queue is a chain of Deferred values
 * whose tail is shared by every service instance, so two screens cannot mix their reads and
 * writes.
 */
#include "device_identity_service.h"

#include "deferred.h"
#include "errors.h"
#include "log_categories.h"

#include <QTimer>

#include <sodium.h>

namespace merlon {

namespace {

// The static result makes initialisation run once per process. A failure is remembered too, so
// every later call throws again without a retry.
void ensureSodium()
{
    static const int status = sodium_init();
    if (status < 0)
        throw MerlonError(QStringLiteral("Le générateur de clés n’a pas pu démarrer."));
}

// Process-wide turn-taking for identity operations. Each operation waits until the one before
// it has finished; the next one is released from the event loop, never from inside the
// finishing coroutine.
class IdentityTurn {
public:
    static QCoro::Task<IdentityTurn> take()
    {
        // The tail is read and replaced before the first suspension, so callers line up in call
        // order: with A running, B waits on A's Deferred and C on B's. Copies of a Deferred must
        // share one state for this to work.
        Deferred<bool> previous = tail();
        Deferred<bool> mine;
        tail() = mine;
        co_await previous;
        co_return IdentityTurn(mine);
    }

    // The exchange empties the source. Moving an optional would leave it engaged, and the
    // moved-from object would then release the turn early.
    IdentityTurn(IdentityTurn &&other) noexcept : m_done(std::exchange(other.m_done, std::nullopt)) {}
    IdentityTurn(const IdentityTurn &) = delete;
    IdentityTurn &operator=(const IdentityTurn &) = delete;
    IdentityTurn &operator=(IdentityTurn &&) = delete;
    ~IdentityTurn()
    {
        if (m_done)
            QTimer::singleShot(0, [done = *m_done]() mutable { done.resolve(true); });
    }

private:
    explicit IdentityTurn(Deferred<bool> done) : m_done(std::move(done)) {}

    static Deferred<bool> &tail()
    {
        static Deferred<bool> last = [] {
            Deferred<bool> d;
            d.resolve(true);
            return d;
        }();
        return last;
    }

    std::optional<Deferred<bool>> m_done;
};

std::optional<QByteArray> decodeKey(const QString &text)
{
    // 32 bytes encode to 44 characters: 43 that carry data and one "=".
    if (text.size() != 44)
        return std::nullopt;
    const QByteArray ascii = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    // Those 43 characters hold 258 bits for a 256-bit key. Comparing with the re-encoded text
    // admits only the spelling whose two spare bits are zero.
    if (!decoded || decoded.decoded.size() != crypto_scalarmult_BYTES || decoded.decoded.toBase64() != ascii)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

DeviceIdentityService::DeviceIdentityService(SecureStore *store, KeyPairGenerator generator)
    : m_store(store), m_generator(generator ? std::move(generator) : KeyPairGenerator(&generateKeyPair))
{
}

X25519KeyPair DeviceIdentityService::generateKeyPair()
{
    ensureSodium();
    QByteArray secret(crypto_scalarmult_SCALARBYTES, Qt::Uninitialized);
    auto *s = reinterpret_cast<unsigned char *>(secret.data());
    randombytes_buf(s, size_t(secret.size()));
    // Clears the lowest three bits and the top bit, then sets the second highest: a first byte
    // 0xFF becomes 0xF8, a last byte 0x00 becomes 0x40.
    s[0] &= 248;
    s[31] &= 127;
    s[31] |= 64;
    QByteArray pub(crypto_scalarmult_BYTES, Qt::Uninitialized);
    if (crypto_scalarmult_base(reinterpret_cast<unsigned char *>(pub.data()), s) != 0)
        throw MerlonError(QStringLiteral("La génération de la paire de clés a échoué."));
    return {secret, pub};
}

QString DeviceIdentityService::newDeviceId()
{
    ensureSodium();
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Marks version and variant: 0xAB becomes 0x4B here, so the third group starts with 4, and the
    // fourth starts with 8, 9, a or b.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(b), sizeof b).toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-'
                               + hex.mid(16, 4) + '-' + hex.mid(20, 12));
}

bool DeviceIdentityService::isKeyPair(const QString &privateKey, const QString &publicKey)
{
    const auto secret = decodeKey(privateKey);
    const auto pub = decodeKey(publicKey);
    if (!secret || !pub)
        return false;
    // Malformed keys have already returned false, so only well-formed ones can meet the exception
    // thrown when libsodium does not start.
    ensureSodium();
    unsigned char image[crypto_scalarmult_BYTES];
    if (crypto_scalarmult_base(image, reinterpret_cast<const unsigned char *>(secret->constData())) != 0)
        return false;
    const bool same = sodium_memcmp(image, pub->constData(), sizeof image) == 0;
    sodium_memzero(image, sizeof image);
    return same;
}

QCoro::Task<DeviceIdentity> DeviceIdentityService::getOrCreate()
{
    // The turn must stay a named local: it is held until the coroutine ends, by return or
    // exception. Code running inside a turn must not call the public operations, which would wait
    // for that same turn forever.
    auto turn = co_await IdentityTurn::take();
    co_return co_await getOrCreateInTurn();
}

QCoro::Task<DeviceIdentity> DeviceIdentityService::regenerateKeys()
{
    auto turn = co_await IdentityTurn::take();
    co_return co_await regenerateKeysInTurn();
}

QCoro::Task<DeviceIdentity> DeviceIdentityService::getOrCreateInTurn()
{
    const auto deviceId = co_await m_store->read(deviceIdKey);
    const auto privateKey = co_await m_store->read(privateKeyKey);
    const auto publicKey = co_await m_store->read(publicKeyKey);
    const bool present = deviceId && !deviceId->isEmpty() && privateKey && !privateKey->isEmpty()
        && publicKey && !publicKey->isEmpty();
    if (present && isKeyPair(*privateKey, *publicKey))
        co_return DeviceIdentity{*deviceId, *privateKey, *publicKey};
    if (present)
        qCWarning(lcIdentity, "Stored WireGuard keys do not form a pair; making a new pair");
    // (A plain local: GCC 12 mishandles conditional temporaries inside co_await.)
    QString id = deviceId ? *deviceId : newDeviceId();
    co_return co_await generateAndStore(std::move(id));
}

QCoro::Task<DeviceIdentity> DeviceIdentityService::regenerateKeysInTurn()
{
    const auto deviceId = co_await m_store->read(deviceIdKey);
    QString id = deviceId ? *deviceId : newDeviceId();
    co_return co_await generateAndStore(std::move(id));
}

QCoro::Task<DeviceIdentity> DeviceIdentityService::generateAndStore(QString deviceId)
{
    // The pair is made before any write, so a generator failure leaves the stored entries as they
    // were.
    const X25519KeyPair pair = m_generator();
    DeviceIdentity identity{deviceId, QString::fromLatin1(pair.privateKey.toBase64()),
                            QString::fromLatin1(pair.publicKey.toBase64())};
    // The private key goes first: a failure before the public key is written leaves two keys
    // that do not match, which getOrCreate recognises and repairs.
    co_await m_store->write(deviceIdKey, identity.deviceId);
    co_await m_store->write(privateKeyKey, identity.privateKey);
    co_await m_store->write(publicKeyKey, identity.publicKey);
    qCInfo(lcIdentity, "Device identity stored");
    // Reached only after all three writes, so a store failure that throws never yields an identity
    // to the caller.
    co_return identity;
}

} // namespace merlon
