#include "state_store.h"

#include "system_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tunneld {

namespace {

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

void writeAll(int fd, const QByteArray &data, const QString &path)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw SystemError(QStringLiteral("cannot write %1: %2").arg(path, errnoText()));
        done += n;
    }
}

void fsyncFolder(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

} // namespace

namespace {

// A file whose folder is read-only to us but which is itself writable: under
// the service's ProtectSystem=strict, /etc is read-only and /etc/resolv.conf is
// a read-write bind mount of itself. No temporary can be made next to it, and
// nothing can be renamed onto a mount point, so the content is replaced in
// place instead. The inode, and with it the mode and owner, stays the same.
// O_NOFOLLOW: a symlink put there is never written through; O_NONBLOCK: nor
// does a FIFO put there block the helper.
void overwriteInPlace(const QString &path, const QByteArray &data)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw SystemError(QStringLiteral("cannot open %1 for writing: %2").arg(path, errnoText()));
    try {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw SystemError(QStringLiteral("%1 is not a regular file").arg(path));
        if (::ftruncate(fd, 0) != 0)
            throw SystemError(QStringLiteral("cannot empty %1: %2").arg(path, errnoText()));
        writeAll(fd, data, path);
        // Always flushed: unlike a rename, there is no old copy to fall back on.
        if (::fsync(fd) != 0)
            throw SystemError(QStringLiteral("cannot flush %1: %2").arg(path, errnoText()));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

} // namespace

void writeFileAtomically(const QString &path, const QByteArray &data, unsigned mode, Durability durability)
{
    const QString dir = QFileInfo(path).absolutePath();
    QByteArray tmpl = QFile::encodeName(path) + ".merlon-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A folder we may not add to; an existing file in it may still take
        // writes (a missing one keeps this clearer error).
        const QFileInfo info(path);
        if ((error == EROFS || error == EACCES) && info.isFile() && !info.isSymLink()) {
            overwriteInPlace(path, data);
            return;
        }
        errno = error;
        throw SystemError(QStringLiteral("cannot create a temporary file next to %1: %2").arg(path, errnoText()));
    }
    try {
        if (::fchmod(fd, mode) != 0)
            throw SystemError(QStringLiteral("cannot set the mode of %1: %2").arg(path, errnoText()));
        writeAll(fd, data, path);
        if (durability == Durability::PowerLoss && ::fsync(fd) != 0)
            throw SystemError(QStringLiteral("cannot flush %1: %2").arg(path, errnoText()));
    } catch (...) {
        ::close(fd);
        ::unlink(tmpl.constData());
        throw;
    }
    ::close(fd);
    if (::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(tmpl.constData());
        // The file is a mount point (EBUSY) or another file system's (EXDEV).
        if (error == EBUSY || error == EXDEV) {
            overwriteInPlace(path, data);
            return;
        }
        errno = error;
        throw SystemError(QStringLiteral("cannot replace %1: %2").arg(path, errnoText()));
    }
    if (durability == Durability::PowerLoss)
        fsyncFolder(dir);
}

StateStore::StateStore(QString dir) : m_dir(std::move(dir)) {}

StateStore::~StateStore()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString StateStore::statePath() const
{
    return m_dir + QStringLiteral("/state.json");
}

void StateStore::open()
{
    const QByteArray dir = QFile::encodeName(m_dir);
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        throw SystemError(QStringLiteral("cannot create the state folder %1: %2").arg(m_dir, errnoText()));
    // O_NOFOLLOW: the folder itself must not be a symlink someone planted.
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw SystemError(QStringLiteral("cannot open the state folder %1: %2").arg(m_dir, errnoText()));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        ::close(fd);
        throw SystemError(QStringLiteral("the state folder %1 must belong to this user and be closed to others (mode 0700)")
                              .arg(m_dir));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw SystemError(QStringLiteral("the state folder %1 is in use by another helper").arg(m_dir));
    }
    m_lockFd = fd;

    QFile f(statePath());
    if (!f.exists())
        return;
    if (!f.open(QIODevice::ReadOnly))
        throw SystemError(QStringLiteral("cannot read %1: %2").arg(statePath(), f.errorString()));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw SystemError(QStringLiteral("%1 is damaged (%2); move it away to start afresh")
                              .arg(statePath(), err.errorString()));
    m_records = doc.object().value(u"records").toObject();
    m_files = doc.object().value(u"files").toObject();
}

void StateStore::save(Durability durability)
{
    const QJsonObject root{{QStringLiteral("records"), m_records}, {QStringLiteral("files"), m_files}};
    writeFileAtomically(statePath(), QJsonDocument(root).toJson(QJsonDocument::Indented), 0600, durability);
}

QJsonValue StateStore::value(const QString &name) const
{
    return m_records.value(name);
}

void StateStore::setValue(const QString &name, const QJsonValue &value)
{
    m_records.insert(name, value);
    save();
}

void StateStore::remove(const QString &name)
{
    if (!m_records.contains(name))
        return;
    m_records.remove(name);
    save();
}

bool StateStore::hasBackup(const QString &path) const
{
    return m_files.contains(path);
}

QStringList StateStore::backedUpFiles() const
{
    return m_files.keys();
}

bool StateStore::isEmpty() const
{
    return m_records.isEmpty() && m_files.isEmpty();
}

void StateStore::backupFile(const QString &path)
{
    if (hasBackup(path))
        return;
    const QByteArray encoded = QFile::encodeName(path);
    QJsonObject entry;
    struct stat st{};
    if (::lstat(encoded.constData(), &st) != 0) {
        if (errno != ENOENT)
            throw SystemError(QStringLiteral("cannot look at %1: %2").arg(path, errnoText()));
        entry.insert(QStringLiteral("existed"), false);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(encoded.constData(), target, sizeof target);
        if (n < 0 || n == static_cast<ssize_t>(sizeof target))
            throw SystemError(QStringLiteral("cannot read the link %1").arg(path));
        entry.insert(QStringLiteral("existed"), true);
        entry.insert(QStringLiteral("symlink"), QFile::decodeName(QByteArray(target, n)));
    } else if (S_ISREG(st.st_mode)) {
        if (st.st_size > kMaxBackupBytes)
            throw SystemError(QStringLiteral("%1 is too large to keep a copy of").arg(path));
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw SystemError(QStringLiteral("cannot read %1: %2").arg(path, f.errorString()));
        entry.insert(QStringLiteral("existed"), true);
        entry.insert(QStringLiteral("mode"), static_cast<int>(st.st_mode & 07777));
        entry.insert(QStringLiteral("data"), QString::fromLatin1(f.read(kMaxBackupBytes).toBase64()));
    } else {
        throw SystemError(QStringLiteral("%1 is not a regular file").arg(path));
    }
    m_files.insert(path, entry);
    save(Durability::PowerLoss); // the only copy of someone else's file
}

void StateStore::replaceBackup(const QString &path)
{
    const QJsonValue earlier = m_files.take(path);
    try {
        backupFile(path);
    } catch (...) {
        if (!earlier.isUndefined())
            m_files.insert(path, earlier);
        throw;
    }
}

void StateStore::restoreFile(const QString &path)
{
    if (!hasBackup(path))
        return;
    const QJsonObject entry = m_files.value(path).toObject();
    const QByteArray encoded = QFile::encodeName(path);
    if (!entry.value(u"existed").toBool()) {
        if (::unlink(encoded.constData()) != 0 && errno != ENOENT)
            throw SystemError(QStringLiteral("cannot remove %1: %2").arg(path, errnoText()));
    } else if (entry.contains(u"symlink")) {
        const QByteArray target = QFile::encodeName(entry.value(u"symlink").toString());
        const QByteArray tmp = encoded + ".merlon-link";
        ::unlink(tmp.constData());
        if (::symlink(target.constData(), tmp.constData()) != 0
            || ::rename(tmp.constData(), encoded.constData()) != 0)
            throw SystemError(QStringLiteral("cannot put the link %1 back: %2").arg(path, errnoText()));
    } else {
        writeFileAtomically(path, QByteArray::fromBase64(entry.value(u"data").toString().toLatin1()),
                            static_cast<unsigned>(entry.value(u"mode").toInt(0644)));
    }
    m_files.remove(path);
    save();
}

} // namespace tunneld
