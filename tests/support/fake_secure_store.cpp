/*
 * Each operation logs its key first, then goes through the waits that are switched on, then its
 * failure hook, and only then touches `entries`. The log therefore also shows calls that are still
 * waiting or that failed.
 */
#include "fake_secure_store.h"

#include <QCoroTimer>
#include <QTimer>

namespace merlon::test {

namespace {
QCoro::Task<void> yieldOnce()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}
} // namespace

QCoro::Task<std::optional<QString>> FakeSecureStore::read(QString key)
{
    log.append(QStringLiteral("read:") + key);
    if (yieldEachCall)
        co_await yieldOnce();
    if (readGate) {
        // A copy in the coroutine's own frame, so the wait does not depend on `readGate` staying
        // set.
        const Deferred<bool> gate = *readGate;
        co_await gate;
    }
    if (holdReads) {
        auto waiting = std::make_shared<PendingRead>();
        waiting->key = key;
        // Not taken out once settled, so positions in `pending` keep matching the order of
        // arrival.
        pending.append(waiting);
        const Deferred<bool> go = waiting->go;
        if (!co_await go)
            throw SecureStoreError(QStringLiteral("The keychain is locked"));
    }
    if (failRead)
        if (auto message = failRead(key))
            throw SecureStoreError(*message);
    // Looked up after the waits: a held read gives the value at its release, not at its call.
    const auto it = entries.constFind(key);
    if (it == entries.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> FakeSecureStore::write(QString key, QString value)
{
    log.append(QStringLiteral("write:") + key);
    if (yieldEachCall)
        co_await yieldOnce();
    if (failWrite)
        if (auto message = failWrite(key))
            throw SecureStoreError(*message);
    entries.insert(key, value);
}

QCoro::Task<void> FakeSecureStore::remove(QString key)
{
    log.append(QStringLiteral("remove:") + key);
    if (yieldEachCall)
        co_await yieldOnce();
    if (failRemove)
        if (auto message = failRemove(key))
            throw SecureStoreError(*message);
    entries.remove(key);
}

} // namespace merlon::test
