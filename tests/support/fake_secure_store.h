// The one in-memory secure store of the tests: it can be told to fail any operation, to hold
// its reads back until the test lets them through, and it records every operation in order.
#pragma once

#include "deferred.h"
#include "secure_store.h"

#include <QMap>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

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

    // Reads the test holds back. With a gate, every read waits until the gate is resolved
    // (true: go on, answering from `entries`). With holdReads, every read waits in `pending`
    // until the test settles it, in any order: true answers from `entries`, false fails as a
    // locked keychain does.
    std::optional<Deferred<bool>> readGate;
    bool holdReads = false;
    struct PendingRead {
        QString key;
        Deferred<bool> go;
    };
    QList<std::shared_ptr<PendingRead>> pending;
};

} // namespace merlon::test
