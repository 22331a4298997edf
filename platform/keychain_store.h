// The secure store on QtKeychain: Keychain on macOS, the Secret Service on Linux.
#pragma once

#include "secure_store.h"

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

private:
    QString m_service;
};

} // namespace merlon
