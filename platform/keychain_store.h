// The secure store on QtKeychain: Keychain on macOS, the Secret Service on Linux.
#pragma once

#include "secure_store.h"

#include "deferred.h"
#include "secret_service_lookup.h"

#include <QDeadlineTimer>
#include <QHash>

namespace merlon {

class KeychainStore : public SecureStore {
    Q_OBJECT
public:
    // Every entry lives under `service`; the key is the account attribute.
    explicit KeychainStore(QString service = defaultServiceName(), QObject *parent = nullptr);

    static QString defaultServiceName() { return QStringLiteral("com.varnel.merlonVpn"); }

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    // Starts the Secret Service lookup of `key` (see secret_service_lookup.h).
    void readAhead(const QString &key) override;

private:
    struct Ahead {
        Deferred<SecretServiceLookup> lookup;
        QDeadlineTimer freshUntil;
    };
    QString m_service;
    QHash<QString, Ahead> m_ahead;
};

} // namespace merlon
