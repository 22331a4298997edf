// An in-memory secure store for fault tests: it can be told to fail any operation, and
// records every operation in order.
#pragma once

#include "secure_store.h"

#include <QMap>
#include <QStringList>

#include <functional>

namespace merlon::test {

class FakeSecureStore : public SecureStore {
    Q_OBJECT
public:
    using SecureStore::SecureStore;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    QMap<QString, QString> entries;
    QStringList log; // "read:<key>" / "write:<key>" / "remove:<key>"
    // Return a message to make that operation fail with SecureStoreError(message).
    std::function<std::optional<QString>(const QString &key)> failRead;
    std::function<std::optional<QString>(const QString &key)> failWrite;
    std::function<std::optional<QString>(const QString &key)> failRemove;
    // When set, every operation first waits one event-loop turn (to let others interleave).
    bool yieldEachCall = false;
};

} // namespace merlon::test
