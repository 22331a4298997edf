#include "file_secure_store.h"

#include "scoped_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace merlon {

namespace {

const QString fileName = QStringLiteral("secrets.json");
// Temporary files are ".secrets.json.XXXXXX": hidden, and never taken for the store itself.
const QByteArray tempPrefix = QByteArrayLiteral(".secrets.json.");
const QString lockName = QStringLiteral(".lock");
// Far more than the handful of entries the product keeps; a bigger file is not ours.
constexpr qint64 maxFileSize = 1024 * 1024;

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void fail(const QString &what, const QString &path, int error)
{
    throw SecureStoreError(QStringLiteral("%1 %2\u00a0: %3").arg(what, path, systemError(error)));
}

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// Opens the store's folder, creating it 0700 (and its parents as needed). An existing folder
// must be a real folder owned by this user; one that others could enter is closed to them.
Fd openFolder(const QString &folder)
{
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        fail(QStringLiteral("Impossible de créer le dossier"), QFileInfo(folder).absolutePath(), errno ? errno : EACCES);
    if (::mkdir(encoded(folder).constData(), 0700) != 0 && errno != EEXIST)
        fail(QStringLiteral("Impossible de créer le dossier"), folder, errno);
    Fd fd(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        fail(QStringLiteral("Impossible d'ouvrir le dossier"), folder, errno);
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        fail(QStringLiteral("Impossible de lire le dossier"), folder, errno);
    if (st.st_uid != ::geteuid())
        throw SecureStoreError(QStringLiteral("Le dossier %1 n'appartient pas à cet utilisateur\u00a0: il n'est pas utilisé.").arg(folder));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        fail(QStringLiteral("Impossible de protéger le dossier"), folder, errno);
    return fd;
}

// Closes an existing folder of this user to others, as opening it for a write would; a missing
// folder stays missing (reading creates nothing). What cannot be used is reported by the read.
void tightenExistingFolder(const QString &folder)
{
    Fd fd(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return;
    struct stat st = {};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::fchmod(fd.get(), 0700) != 0)
        fail(QStringLiteral("Impossible de protéger le dossier"), folder, errno);
}

// Holds the folder's lock file, exclusively, for as long as it lives.
class FolderLock {
public:
    FolderLock(int folderFd, const QString &folder)
        : m_fd(::openat(folderFd, encoded(lockName).constData(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))
    {
        if (!m_fd.valid())
            fail(QStringLiteral("Impossible d'ouvrir le verrou"), QDir(folder).filePath(lockName), errno);
        while (::flock(m_fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                fail(QStringLiteral("Impossible de prendre le verrou"), QDir(folder).filePath(lockName), errno);
        }
    }

private:
    Fd m_fd; // closing it releases the lock
};

QMap<QString, QString> readEntries(const QString &path)
{
    Fd fd(::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return {};
        fail(QStringLiteral("Impossible de lire"), path, errno);
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        fail(QStringLiteral("Impossible de lire"), path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        throw SecureStoreError(QStringLiteral("%1 n'est pas un fichier de cet utilisateur\u00a0: il n'est pas utilisé.").arg(path));
    if (st.st_size > maxFileSize)
        throw SecureStoreError(QStringLiteral("%1 est trop grand pour être le fichier des secrets.").arg(path));
    // Secrets someone made readable to others are closed again by any use, a read included.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
        fail(QStringLiteral("Impossible de protéger"), path, errno);

    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(QStringLiteral("Impossible de lire"), path, errno);
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw SecureStoreError(QStringLiteral("Le fichier des secrets %1 est illisible\u202f; il est laissé tel quel.").arg(path));
    QMap<QString, QString> entries;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            throw SecureStoreError(QStringLiteral("Le fichier des secrets %1 est illisible\u202f; il est laissé tel quel.").arg(path));
        entries.insert(it.key(), it.value().toString());
    }
    return entries;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Removes the temporary files of writes that never reached their rename (a process killed in
// between). Runs under the folder's lock, so no write in progress is touched.
void removeLeftovers(int folderFd)
{
    const int copy = ::dup(folderFd);
    if (copy < 0)
        return;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return;
    }
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, tempPrefix.constData(), size_t(tempPrefix.size())) == 0)
            ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace

FileSecureStore::FileSecureStore(QString folder, QObject *parent)
    : SecureStore(parent), m_folder(QDir::cleanPath(std::move(folder)))
{
}

QString FileSecureStore::defaultFolder()
{
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!dataHome.isEmpty() && QDir::isAbsolutePath(dataHome))
        return QDir(dataHome).filePath(QStringLiteral("merlon-vpn"));
    if (::geteuid() == 0)
        return QStringLiteral("/var/lib/merlon-vpn");
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("merlon-vpn"));
}

QString FileSecureStore::filePath() const { return QDir(m_folder).filePath(fileName); }

QMap<QString, QString> FileSecureStore::entries() const
{
    tightenExistingFolder(m_folder);
    return readEntries(filePath());
}

QCoro::Task<std::optional<QString>> FileSecureStore::read(QString key)
{
    // The rename makes every version whole, so a read needs no lock.
    const QMap<QString, QString> all = entries();
    const auto it = all.constFind(key);
    if (it == all.cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> FileSecureStore::write(QString key, QString value)
{
    const Fd folder = openFolder(m_folder);
    const FolderLock lock(folder.get(), m_folder);
    QMap<QString, QString> all = entries();
    all.insert(key, value);
    writeEntries(folder.get(), all);
    co_return;
}

QCoro::Task<void> FileSecureStore::remove(QString key)
{
    const Fd folder = openFolder(m_folder);
    const FolderLock lock(folder.get(), m_folder);
    QMap<QString, QString> all = entries();
    if (all.remove(key) == 0)
        co_return;
    writeEntries(folder.get(), all);
}

void FileSecureStore::prepareFolder() const { (void)openFolder(m_folder); }

void FileSecureStore::clear()
{
    const Fd folder = openFolder(m_folder);
    const FolderLock lock(folder.get(), m_folder);
    removeLeftovers(folder.get());
    if (::unlinkat(folder.get(), encoded(fileName).constData(), 0) != 0 && errno != ENOENT)
        fail(QStringLiteral("Impossible de supprimer"), filePath(), errno);
    if (::fsync(folder.get()) != 0)
        fail(QStringLiteral("Impossible d'écrire"), m_folder, errno);
}

// Called with the folder open and its lock held.
void FileSecureStore::writeEntries(int folderFd, const QMap<QString, QString> &entries)
{
    QJsonObject object;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);

    removeLeftovers(folderFd);

    // mkostemp creates the file 0600 with O_EXCL: it is never anyone else's to read.
    QByteArray tempPath = encoded(QDir(m_folder).filePath(QString::fromLatin1(tempPrefix))) + "XXXXXX";
    Fd temp(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (!temp.valid())
        fail(QStringLiteral("Impossible d'écrire"), m_folder, errno);
    const auto dropTemp = [&](const QString &what, int error) {
        ::unlink(tempPath.constData());
        fail(what, filePath(), error);
    };
    if (::fchmod(temp.get(), 0600) != 0)
        dropTemp(QStringLiteral("Impossible de protéger"), errno);
    if (!writeAll(temp.get(), bytes))
        dropTemp(QStringLiteral("Impossible d'écrire"), errno ? errno : EIO);
    if (::fsync(temp.get()) != 0)
        dropTemp(QStringLiteral("Impossible d'écrire"), errno);
    if (::close(temp.release()) != 0)
        dropTemp(QStringLiteral("Impossible d'écrire"), errno);

    if (beforeRename)
        beforeRename();

    if (::rename(tempPath.constData(), encoded(filePath()).constData()) != 0)
        dropTemp(QStringLiteral("Impossible d'écrire"), errno);
    // The rename itself lives in the folder: flush it too.
    if (::fsync(folderFd) != 0)
        fail(QStringLiteral("Impossible d'écrire"), m_folder, errno);
}

} // namespace merlon
