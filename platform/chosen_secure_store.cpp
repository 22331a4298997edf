#include "chosen_secure_store.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace merlon {

namespace {

const QString choiceFileName = QStringLiteral("store");
// Any entry will do to ask whether a Secret Service answers: an absent one reads as absent.
const QString probeKey = QStringLiteral("merlon_device_id");

QString unavailableText(const QString &reason)
{
    return QStringLiteral(
               "aucun trousseau (Secret Service) ne répond (%1). Ouvrez une session de bureau ou "
               "démarrez un trousseau («\u00a0gnome-keyring-daemon\u00a0» par exemple), ou choisissez de "
               "garder les secrets dans un fichier\u00a0: «\u00a0merlon-vpn-cli store file\u00a0»")
        .arg(reason);
}

// Writes "file" to the choice file through a new file renamed over it, relative to the folder
// opened without following links: a symlink planted under that name is replaced, never written
// through, and the folder cannot be swapped in between.
void writeChoiceFile(const QString &folder, const QString &path)
{
    const auto failed = [&path](int error) {
        return SecureStoreError(QStringLiteral("Impossible d'écrire %1\u00a0: %2")
                                    .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    };
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        throw failed(errno);
    const auto closeDir = qScopeGuard([dir] { ::close(dir); });
    const QByteArray temp = ".store." + QByteArray::number(::getpid()) + '.' +
                            QByteArray::number(QRandomGenerator::global()->generate());
    const int fd =
        ::openat(dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw failed(errno);
    static constexpr char content[] = "file\n";
    const bool written =
        ::write(fd, content, sizeof content - 1) == ssize_t(sizeof content - 1) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written ||
        ::renameat(dir, temp.constData(), dir, choiceFileName.toLatin1().constData()) != 0) {
        const int error = written ? errno : writeError;
        ::unlinkat(dir, temp.constData(), 0);
        throw failed(error);
    }
    (void)::fsync(dir);
}

} // namespace

ChosenSecureStore::ChosenSecureStore(QString folder, QString service, QObject *parent)
    : SecureStore(parent),
      m_folder(std::move(folder)),
      m_keychain(std::make_unique<KeychainStore>(std::move(service))),
      m_file(std::make_unique<FileSecureStore>(m_folder))
{
}

ChosenSecureStore::~ChosenSecureStore() = default;

bool ChosenSecureStore::fileStoreChosen(const QString &folder)
{
    QFile file(QDir(folder).filePath(choiceFileName));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.read(64).trimmed() == "file";
}

void ChosenSecureStore::chooseFileStore(const QString &folder, bool chosen)
{
    const QString path = QDir(folder).filePath(choiceFileName);
    if (!chosen) {
        if (!QFile::remove(path) && QFile::exists(path))
            throw SecureStoreError(QStringLiteral("Impossible de supprimer %1").arg(path));
        return;
    }
    // The folder the secrets will live in: created 0700 here already.
    FileSecureStore(folder).prepareFolder();
    writeChoiceFile(folder, path);
}

QCoro::Task<SecureStoreKind> ChosenSecureStore::open()
{
    if (m_kind)
        co_return *m_kind;
    if (!m_unavailable.isEmpty())
        throw SecureStoreError(m_unavailable);
    if (m_opening) {
        // Another call is deciding: wait for its answer rather than ask the keychain twice.
        Deferred<SecureStoreKind> turn;
        m_waiters.push_back(turn);
        co_return co_await turn;
    }
    m_opening = true;
    std::exception_ptr error;
    try {
        m_kind = co_await decide();
    } catch (...) {
        error = std::current_exception();
    }
    m_opening = false;
    for (Deferred<SecureStoreKind> &waiter : std::exchange(m_waiters, {})) {
        if (error)
            waiter.reject(error);
        else
            waiter.resolve(*m_kind);
    }
    if (error)
        std::rethrow_exception(error);
    co_return *m_kind;
}

QCoro::Task<void> ChosenSecureStore::checkAgain()
{
    if (m_kind || m_opening || m_unavailable.isEmpty())
        co_return;
    // The reason stays shown while the keychain is asked again: the screen does not flicker to
    // one it would have to leave a moment later.
    const QString before = m_unavailable;
    m_unavailable.clear();
    try {
        (void)co_await open();
    } catch (const std::exception &) {
        // open() has set the new reason.
    }
    if (m_unavailable != before)
        Q_EMIT availabilityChanged();
}

QCoro::Task<SecureStoreKind> ChosenSecureStore::decide()
{
    std::optional<QString> keychainFailure;
    try {
        (void)co_await m_keychain->read(probeKey);
    } catch (const std::exception &e) {
        keychainFailure = QString::fromUtf8(e.what());
    }
    if (!keychainFailure) {
        co_await moveFileEntriesToKeychain();
        co_return SecureStoreKind::keychain;
    }
    if (fileStoreChosen(m_folder))
        co_return SecureStoreKind::file;
    const QString reason = unavailableText(*keychainFailure);
    const bool changed = reason != m_unavailable;
    m_unavailable = reason;
    if (changed)
        Q_EMIT availabilityChanged();
    throw SecureStoreError(m_unavailable);
}

QCoro::Task<void> ChosenSecureStore::moveFileEntriesToKeychain()
{
    QMap<QString, QString> entries;
    try {
        entries = m_file->entries();
    } catch (const SecureStoreError &e) {
        // A file we cannot read is left as it is, and the keychain serves.
        if (m_notice)
            m_notice(e.message());
        co_return;
    }
    if (entries.isEmpty())
        co_return;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        co_await m_keychain->write(it.key(), it.value());
    // Only once every entry is in the keychain: a failure above leaves the file whole.
    m_file->clear();
    if (m_notice)
        m_notice(QStringLiteral("Un trousseau répond\u00a0: les secrets gardés dans %1 y ont été déplacés "
                                "et le fichier est supprimé.")
                     .arg(m_file->filePath()));
}

QCoro::Task<SecureStore *> ChosenSecureStore::active()
{
    const SecureStoreKind kind = co_await open();
    co_return kind == SecureStoreKind::file ? static_cast<SecureStore *>(m_file.get())
                                            : static_cast<SecureStore *>(m_keychain.get());
}

QCoro::Task<std::optional<QString>> ChosenSecureStore::read(QString key)
{
    SecureStore *store = co_await active();
    co_return co_await store->read(std::move(key));
}

void ChosenSecureStore::readAhead(const QString &key)
{
    if (m_kind == SecureStoreKind::file || !m_unavailable.isEmpty())
        return;
    if (!m_kind && !m_opening)
        m_keychain->readAhead(probeKey);
    m_keychain->readAhead(key);
}

QCoro::Task<void> ChosenSecureStore::write(QString key, QString value)
{
    SecureStore *store = co_await active();
    co_await store->write(std::move(key), std::move(value));
}

QCoro::Task<void> ChosenSecureStore::remove(QString key)
{
    SecureStore *store = co_await active();
    co_await store->remove(std::move(key));
}

} // namespace merlon
