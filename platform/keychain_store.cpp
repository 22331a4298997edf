#include "keychain_store.h"

#include "deferred.h"
#include "secret_service_lookup.h"

#include <qt6keychain/keychain.h>

namespace merlon {

namespace {

// A lookup read ahead answers a read that comes within this long; a later read asks afresh.
constexpr int readAheadFreshMs = 2000;

// The outcome of one keychain job, taken when the job reports it.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Runs `job` and waits for it. The listener is connected before the job starts, so a job that
// reports at once is not missed; the job is released once it has reported.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job)
{
    job->setAutoDelete(false);
    Deferred<JobOutcome> done;
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job *finished) mutable {
        JobOutcome outcome;
        outcome.error = finished->error();
        outcome.errorString = finished->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome.text = read->textData();
        finished->deleteLater();
        done.resolve(outcome);
    });
    job->start();
    co_return co_await done;
}

} // namespace

KeychainStore::KeychainStore(QString service, QObject *parent)
    : SecureStore(parent), m_service(std::move(service))
{
}

void KeychainStore::readAhead(const QString &key)
{
    if (!keychainUsesSecretService() || m_ahead.contains(key))
        return;
    Deferred<SecretServiceLookup> lookup;
    m_ahead.insert(key, Ahead{lookup, QDeadlineTimer(readAheadFreshMs)});
    // Runs on by itself; read() takes its outcome.
    (void)[](QDBusConnection bus, QString service, QString key, Deferred<SecretServiceLookup> lookup) -> QCoro::Task<void> {
        SecretServiceLookup outcome;
        try {
            outcome = co_await lookupKeychainText(bus, service, key);
        } catch (...) {
            // Undecided: read() goes through QtKeychain.
        }
        lookup.resolve(outcome);
    }(QDBusConnection::sessionBus(), m_service, key, lookup);
}

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key)
{
    // The kept session is read at every start: the short way when it settles the question.
    if (keychainUsesSecretService()) {
        std::optional<Ahead> ahead;
        if (m_ahead.contains(key))
            ahead = m_ahead.take(key);
        SecretServiceLookup direct;
        if (ahead && !ahead->freshUntil.hasExpired())
            direct = co_await ahead->lookup;
        else
            direct = co_await lookupKeychainText(QDBusConnection::sessionBus(), m_service, key);
        if (direct.outcome == SecretServiceLookup::Outcome::found)
            co_return direct.text;
        if (direct.outcome == SecretServiceLookup::Outcome::absent)
            co_return std::nullopt;
    }
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(key);
    const JobOutcome outcome = co_await runJob(job);
    if (outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (outcome.error != QKeychain::NoError)
        throw SecureStoreError(outcome.errorString);
    co_return outcome.text;
}

QCoro::Task<void> KeychainStore::write(QString key, QString value)
{
    m_ahead.remove(key);
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setTextData(value);
    const JobOutcome outcome = co_await runJob(job);
    // A lookup read ahead while this was written may have seen the old value.
    m_ahead.remove(key);
    if (outcome.error != QKeychain::NoError)
        throw SecureStoreError(outcome.errorString);
}

QCoro::Task<void> KeychainStore::remove(QString key)
{
    m_ahead.remove(key);
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    const JobOutcome outcome = co_await runJob(job);
    m_ahead.remove(key);
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        throw SecureStoreError(outcome.errorString);
}

} // namespace merlon
