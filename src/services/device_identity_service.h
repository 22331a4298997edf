// The installation's device identity: a device identifier and a WireGuard (X25519) key pair,
// kept in the secure store under "merlon_device_id", "merlon_wg_private_key" and
// "merlon_wg_public_key".
//
// getOrCreate gives the stored identity when it is complete and otherwise completes it: a
// stored identifier is kept, a missing one is replaced by a new random UUID, and the key pair is
// made anew. A stored pair counts as complete only when both keys are 32 bytes in padded
// standard base64 and the public key is the X25519 image of the private key, so a pair torn by
// a failure between the two key writes is repaired on the next call. regenerateKeys keeps the
// identifier and always stores a fresh pair.
//
// Operations of every DeviceIdentityService in the process run one after another, never
// interleaved between store calls: the VPN screen and the settings screen each own a service
// over the same entries. Store and key-generator failures reach the caller unchanged; nothing
// is retried or undone.
#pragma once

#include "secure_store.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>

namespace merlon {

struct DeviceIdentity {
    QString deviceId;   // lowercase 8-4-4-4-12 UUID when made here
    QString privateKey; // 32 bytes, padded standard base64 (44 characters)
    QString publicKey;  // same encoding
    friend bool operator==(const DeviceIdentity &, const DeviceIdentity &) = default;
};

// Raw 32-byte keys.
struct X25519KeyPair {
    QByteArray privateKey;
    QByteArray publicKey;
};
using KeyPairGenerator = std::function<X25519KeyPair()>;

class DeviceIdentityService {
public:
    static inline const QString deviceIdKey = QStringLiteral("merlon_device_id");
    static inline const QString privateKeyKey = QStringLiteral("merlon_wg_private_key");
    static inline const QString publicKeyKey = QStringLiteral("merlon_wg_public_key");

    // `store` must outlive the service. `generator` defaults to generateKeyPair().
    explicit DeviceIdentityService(SecureStore *store, KeyPairGenerator generator = {});

    [[nodiscard]] QCoro::Task<DeviceIdentity> getOrCreate();
    [[nodiscard]] QCoro::Task<DeviceIdentity> regenerateKeys();

    // 32 bytes from libsodium's secure random source, clamped (RFC 7748), and their X25519
    // image of the base point.
    [[nodiscard]] static X25519KeyPair generateKeyPair();
    // A random version-4 UUID in lowercase 8-4-4-4-12 form.
    [[nodiscard]] static QString newDeviceId();
    // True when both texts are 32-byte keys in padded standard base64 and `publicKey` belongs
    // to `privateKey`.
    [[nodiscard]] static bool isKeyPair(const QString &privateKey, const QString &publicKey);

private:
    QCoro::Task<DeviceIdentity> getOrCreateInTurn();
    QCoro::Task<DeviceIdentity> regenerateKeysInTurn();
    QCoro::Task<DeviceIdentity> generateAndStore(QString deviceId);

    SecureStore *m_store;
    KeyPairGenerator m_generator;
};

} // namespace merlon
