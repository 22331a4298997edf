/*
 * Records on disk what was changed on the system, so that it can be undone after a crash. The free
 * functions at the top write, overwrite and read whole files and turn failures into SystemError;
 * StateStore builds on them, holding records and backups in two JSON objects and writing both to
 * one file. open() must run first, since it takes the lock and loads the earlier state.
 * backupFile() stores what a path held, and restore() validates that entry, compares it with the
 * file's present content and only then acts. The deferred variants queue names that settle() works
 * off later: files flushed first, then folders, then the records dropped in one save.
 */
#include "state_store.h"

#include "system_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tunneld {

namespace {

// Reads errno at the moment of the call, so it has to run before anything that may change errno.
// Callers that clean up first keep the number or the finished text aside.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// write() may take only part of the data. Of 1000 bytes with 600 taken, done becomes 600 and the
// next round offers the remaining 400. Empty data writes nothing and succeeds.
void writeAll(int fd, const QByteArray &data, const QString &path)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too: done would not advance and the loop would never end.
        if (n <= 0)
            throw SystemError(QStringLiteral("cannot write %1: %2").arg(path, errnoText()));
        done += n;
    }
}

// A rename is a change to the folder, so the folder needs its own fsync to make it last. This is
// best effort: a folder that cannot be opened or flushed is not reported.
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
    // Without O_CREAT a missing file is an error here, and without O_TRUNC nothing is emptied
    // until the check below has seen what was opened.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw SystemError(QStringLiteral("cannot open %1 for writing: %2").arg(path, errnoText()));
    try {
        struct stat st{};
        // Checked on the open descriptor, not the path, so the answer holds for the very file
        // written below even if the path is replaced meanwhile.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw SystemError(QStringLiteral("%1 is not a regular file").arg(path));
        // Writing 300 bytes over 500 would otherwise leave the last 200 of the old text behind.
        if (::ftruncate(fd, 0) != 0)
            throw SystemError(QStringLiteral("cannot empty %1: %2").arg(path, errnoText()));
        writeAll(fd, data, path);
        // Always flushed: unlike a rename, there is no old copy to fall back on.
        if (::fsync(fd) != 0)
            throw SystemError(QStringLiteral("cannot flush %1: %2").arg(path, errnoText()));
    } catch (...) {
        ::close(fd);
        // The error text was built before close() ran, so a changed errno does no harm to the
        // message.
        throw;
    }
    ::close(fd);
}

} // namespace

// The order carries the guarantee: mode and data go into the temporary, the data is flushed, the
// rename makes it visible, and the folder is flushed last. Both ways out to overwriteInPlace()
// give up the rename and ignore mode and durability, as that function flushes regardless and keeps
// the file's own mode.
void writeFileAtomically(const QString &path, const QByteArray &data, unsigned mode, Durability durability)
{
    const QString dir = QFileInfo(path).absolutePath();
    // mkostemp() replaces the six X in this buffer, so tmpl afterwards holds the real name that
    // unlink() and rename() need.
    QByteArray tmpl = QFile::encodeName(path) + ".merlon-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        // The file checks below may change errno, so it is kept here and put back before the
        // message is made.
        const int error = errno;
        // A folder we may not add to; an existing file in it may still take
        // writes (a missing one keeps this clearer error).
        const QFileInfo info(path);
        // isFile() follows links, hence the separate isSymLink(): overwriteInPlace() would refuse
        // a link anyway, with a less fitting message.
        if ((error == EROFS || error == EACCES) && info.isFile() && !info.isSymLink()) {
            overwriteInPlace(path, data);
            return;
        }
        errno = error;
        throw SystemError(QStringLiteral("cannot create a temporary file next to %1: %2").arg(path, errnoText()));
    }
    try {
        // mkostemp() creates the file with mode 0600. fchmod() sets the wanted bits exactly,
        // whatever the umask, and before the file appears under its final name.
        if (::fchmod(fd, mode) != 0)
            throw SystemError(QStringLiteral("cannot set the mode of %1: %2").arg(path, errnoText()));
        writeAll(fd, data, path);
        // A killed process does not lose what it has written, as the kernel still holds it; only a
        // power cut needs the flush.
        if (durability == Durability::PowerLoss && ::fsync(fd) != 0)
            throw SystemError(QStringLiteral("cannot flush %1: %2").arg(path, errnoText()));
    } catch (...) {
        ::close(fd);
        ::unlink(tmpl.constData());
        throw;
    }
    ::close(fd);
    // Until this succeeds the old file is untouched. If path is a symlink, the link itself is
    // replaced, not its target.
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

std::optional<QByteArray> readOwnFile(const QString &path, qint64 maxBytes)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as nothing to read. A symlink, which O_NOFOLLOW makes open()
        // refuse, ends in the exception below.
        if (errno == ENOENT)
            return std::nullopt;
        throw SystemError(QStringLiteral("cannot open %1: %2").arg(path, errnoText()));
    }
    QByteArray data;
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw SystemError(QStringLiteral("%1 is not a regular file").arg(path));
        // 022 is the write bit of group and others: 0644 passes, while 0664 leaves 020 and is
        // refused.
        if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
            throw SystemError(
                QStringLiteral("%1 does not belong to this user or others can write it").arg(path));
        if (st.st_size > maxBytes)
            throw SystemError(
                QStringLiteral("%1 is larger than this helper ever writes").arg(path));
        // One byte more than allowed tells a file that grew since fstat.
        data.resize(maxBytes + 1);
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw SystemError(QStringLiteral("cannot read %1: %2").arg(path, errnoText()));
            if (n == 0)
                break;
            done += n;
        }
        // A file of exactly maxBytes ends with done equal to maxBytes and passes; one byte more
        // fills the buffer and is refused.
        if (done > maxBytes)
            throw SystemError(
                QStringLiteral("%1 is larger than this helper ever writes").arg(path));
        data.truncate(done);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return data;
}

StateStore::StateStore(QString dir) : m_dir(std::move(dir)) {}

// Closing the descriptor releases the folder's lock.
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
    // An existing folder is fine at this point; the owner and mode checks below apply to it as
    // they do to a new one.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        throw SystemError(QStringLiteral("cannot create the state folder %1: %2").arg(m_dir, errnoText()));
    // O_NOFOLLOW: the folder itself must not be a symlink someone planted.
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw SystemError(QStringLiteral("cannot open the state folder %1: %2").arg(m_dir, errnoText()));
    struct stat st{};
    // Any bit for group or others refuses the folder: 0700 leaves 0, 0750 leaves 050.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        ::close(fd);
        throw SystemError(QStringLiteral("the state folder %1 must belong to this user and be closed to others (mode 0700)")
                              .arg(m_dir));
    }
    // LOCK_NB fails at once instead of waiting for the other holder to exit. The kernel drops the
    // lock when the holder dies, so a crash leaves none behind, and O_CLOEXEC keeps programs
    // started from here from holding it on.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw SystemError(QStringLiteral("the state folder %1 is in use by another helper").arg(m_dir));
    }
    // The descriptor stays open on purpose, as the lock lasts only as long as it does.
    m_lockFd = fd;

    // Anything wrong with the file itself is set aside, never fatal: a helper
    // that refused to start would leave the machine without anyone to lift
    // its leak protection.
    QString problem;
    try {
        const std::optional<QByteArray> text = readOwnFile(statePath(), kMaxStateBytes);
        // No state file, as on a first run: both objects stay empty.
        if (!text)
            return;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(*text, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            throw SystemError(
                QStringLiteral("%1 is damaged (%2)").arg(statePath(), err.errorString()));
        // Assigned only after the whole text has parsed, so a damaged file leaves both objects
        // empty. A missing key also gives an empty object.
        m_records = doc.object().value(u"records").toObject();
        m_files = doc.object().value(u"files").toObject();
        return;
    } catch (const SystemError &e) {
        problem = e.message();
    }
    // rename() moves a symlink or a FIFO itself, never what it points at.
    const QString aside = statePath() + QStringLiteral(".unusable");
    // Replaces whatever an earlier run set aside under the same name. If the move fails, open()
    // throws, because the next save would overwrite the file.
    if (::rename(QFile::encodeName(statePath()).constData(),
                 QFile::encodeName(aside).constData()) != 0)
        throw SystemError(QStringLiteral("%1; cannot move it aside: %2").arg(problem, errnoText()));
    fsyncFolder(m_dir);
    m_setAside = QStringLiteral("%1; moved to %2 and not acted on").arg(problem, aside);
}

// Writes both objects in full, including entries queued for removal, which leave the file only
// through settle().
void StateStore::save(Durability durability)
{
    const QJsonObject root{{QStringLiteral("records"), m_records}, {QStringLiteral("files"), m_files}};
    (void)durability; // every record is flushed, see the header
    writeFileAtomically(statePath(), QJsonDocument(root).toJson(QJsonDocument::Indented), 0600,
                        Durability::PowerLoss);
}

QJsonValue StateStore::value(const QString &name) const
{
    return m_records.value(name);
}

void StateStore::setValue(const QString &name, const QJsonValue &value)
{
    // Cancels a queued removal; otherwise the next settle() would delete the value set here.
    m_removeLater.removeAll(name);
    m_records.insert(name, value);
    save();
}

void StateStore::setValues(const QJsonObject &records)
{
    for (auto it = records.begin(); it != records.end(); ++it) {
        m_removeLater.removeAll(it.key());
        m_records.insert(it.key(), it.value());
    }
    save();
}

void StateStore::removeLater(const QString &name)
{
    // The record stays readable through value() until settle(). Unknown names and names already
    // queued are ignored.
    if (m_records.contains(name) && !m_removeLater.contains(name))
        m_removeLater << name;
}

StateStore::Restore StateStore::restoreFileLater(const QString &path, const QByteArray &ownMarker)
{
    return restore(path, ownMarker, true);
}

void StateStore::settle()
{
    if (!unsettled())
        return;
    // The files' data and the renames that put them back reach the disk before the records
    // of them go: a power cut in between leaves a record whose undo finds the file as it is.
    QStringList folders;
    for (const QString &path : std::as_const(m_flushLater)) {
        // A restored symlink cannot be opened with O_NOFOLLOW and is skipped here; the flush of
        // its folder below covers it.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
        const QString dir = QFileInfo(path).absolutePath();
        // Two files restored in /etc need only one flush of /etc.
        if (!folders.contains(dir))
            folders << dir;
    }
    for (const QString &dir : std::as_const(folders))
        fsyncFolder(dir);
    for (const QString &name : std::as_const(m_removeLater))
        m_records.remove(name);
    for (const QString &path : std::as_const(m_forgetLater))
        m_files.remove(path);
    m_removeLater.clear();
    m_forgetLater.clear();
    m_flushLater.clear();
    save();
}

void StateStore::remove(const QString &name)
{
    // Spares a flush to disk when there is nothing to drop.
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
    // The file is about to be changed again, so its backup must outlive the next settle(). This
    // has to come before the early return, which is the usual path for a file put back but not yet
    // settled.
    m_forgetLater.removeAll(path);
    if (hasBackup(path))
        return;
    const QByteArray encoded = QFile::encodeName(path);
    QJsonObject entry;
    struct stat st{};
    // lstat() looks at the link itself, so a symlink is kept as a link and not as the content it
    // leads to.
    if (::lstat(encoded.constData(), &st) != 0) {
        if (errno != ENOENT)
            throw SystemError(QStringLiteral("cannot look at %1: %2").arg(path, errnoText()));
        entry.insert(QStringLiteral("existed"), false);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(encoded.constData(), target, sizeof target);
        // readlink() cuts a long target without saying so. A completely full buffer may therefore
        // be a cut one and is refused, which makes 4095 bytes the longest target kept.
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
        // Base64 because a JSON string cannot carry arbitrary bytes. The read is capped again in
        // case the file grew after lstat().
        entry.insert(QStringLiteral("data"), QString::fromLatin1(f.read(kMaxBackupBytes).toBase64()));
    } else {
        throw SystemError(QStringLiteral("%1 is not a regular file").arg(path));
    }
    m_files.insert(path, entry);
    save(Durability::PowerLoss); // the only copy of someone else's file
}

void StateStore::replaceBackup(const QString &path)
{
    // Taken out first, because backupFile() returns early while a backup exists. If there was
    // none, take() gives Undefined and there is nothing to put back on failure.
    const QJsonValue earlier = m_files.take(path);
    try {
        backupFile(path);
    } catch (...) {
        if (!earlier.isUndefined())
            m_files.insert(path, earlier);
        throw;
    }
}

namespace {

// Other also stands for whatever could not be examined, so with a marker given, a failed look
// leaves the file alone.
enum class Current { Missing, OurContent, SameLink, SameContent, Other };

// What the file holds now, compared with the backup and our own marker;
// never opened through a link, never blocking on a FIFO.
Current lookAtCurrent(const QByteArray &path, const QJsonObject &entry, const QByteArray &marker,
                      const QByteArray &original)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return errno == ENOENT ? Current::Missing : Current::Other;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        // The test of n comes before the QByteArray: given a negative length it would search for a
        // terminating zero, which readlink() does not write.
        const bool same =
            entry.contains(u"symlink") && n >= 0 &&
            QByteArray(target, n) == QFile::encodeName(entry.value(u"symlink").toString());
        return same ? Current::SameLink : Current::Other;
    }
    if (!S_ISREG(st.st_mode))
        return Current::Other;
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Current::Other;
    // One byte past the longer of the two is enough to tell a longer file from an equal one. With
    // an original of 300 bytes and a marker of 20, at most 301 are read, and a file of 5000 bytes
    // compares as different.
    const qint64 limit = std::max<qint64>(marker.size(), original.size()) + 1;
    QByteArray head(limit, Qt::Uninitialized);
    qsizetype done = 0;
    for (ssize_t n;
         done < head.size() && (n = ::read(fd, head.data() + done, head.size() - done)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        done += n;
    }
    ::close(fd);
    head.truncate(done);
    // The mode must match as well: the same bytes with 0600 instead of 0644 are not the original.
    // This test precedes the marker's, so an original that itself starts with the marker is still
    // recognised as the original.
    if (entry.value(u"existed").toBool() && !entry.contains(u"symlink") && head == original &&
        static_cast<unsigned>(st.st_mode & 07777) ==
            static_cast<unsigned>(entry.value(u"mode").toInt(-1)))
        return Current::SameContent;
    if (!marker.isEmpty() && head.startsWith(marker))
        return Current::OurContent;
    return Current::Other;
}

} // namespace

void StateStore::forgetBackup(const QString &path)
{
    if (!m_files.contains(path))
        return;
    m_files.remove(path);
    save();
}

void StateStore::forget(const QString &path, bool later)
{
    if (!later) {
        forgetBackup(path);
        return;
    }
    // The entry stays in m_files until settle(), so a crash before then leaves the backup for the
    // next run, which normally finds the file already as it was.
    if (m_files.contains(path) && !m_forgetLater.contains(path))
        m_forgetLater << path;
}

StateStore::Restore StateStore::restoreFile(const QString &path, const QByteArray &ownMarker)
{
    return restore(path, ownMarker, false);
}

// Works in three stages: the entry is validated, the present file is classified, and only then is
// anything written. An exception at any stage before the final forget() leaves the backup in
// place.
StateStore::Restore StateStore::restore(const QString &path, const QByteArray &ownMarker, bool later)
{
    if (!hasBackup(path))
        return Restore::NoBackup;
    const QJsonObject entry = m_files.value(path).toObject();
    const QByteArray encoded = QFile::encodeName(path);
    // Only what backupFile() itself records is acted on.
    const QJsonValue existed = entry.value(u"existed");
    if (!existed.isBool() || !QFileInfo(path).isAbsolute() || path.contains(QLatin1String("/../")))
        throw SystemError(
            QStringLiteral("the record of %1 was not made by this helper; it is not acted on")
                .arg(path));
    QByteArray original;
    if (existed.toBool() && entry.contains(u"symlink")) {
        const QString target = entry.value(u"symlink").toString();
        // Control characters are refused along with empty or overlong targets.
        if (target.isEmpty() || target.size() >= 4096 ||
            std::any_of(target.begin(), target.end(),
                        [](QChar c) { return c.unicode() < 0x20 || c == QChar(0x7f); }))
            throw SystemError(
                QStringLiteral("the record of %1 names an implausible link; it is not acted on")
                    .arg(path));
    } else if (existed.toBool()) {
        const QJsonValue mode = entry.value(u"mode");
        // A resolver file never carries set-id bits, nor is it writable by all.
        if (!mode.isDouble() || mode.toInt(-1) < 0 || (mode.toInt() & ~0775) != 0)
            throw SystemError(
                QStringLiteral(
                    "the record of %1 holds a mode this helper would never set; it is not acted on")
                    .arg(path));
        // Qt's default decoding skips invalid characters; aborting on them keeps a damaged record
        // from being written out as the original.
        auto decoded = QByteArray::fromBase64Encoding(entry.value(u"data").toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.size() > kMaxBackupBytes)
            throw SystemError(
                QStringLiteral("the record of %1 is damaged; it is not acted on").arg(path));
        original = *decoded;
    }

    const Current current = lookAtCurrent(encoded, entry, ownMarker, original);
    // Missing counts as restored only if the file did not exist before. If it did, the code goes
    // on and creates it again.
    if (current == Current::SameLink || current == Current::SameContent ||
        (current == Current::Missing && !existed.toBool())) {
        forget(path, later);
        return Restore::AlreadyThere;
    }
    // Without a marker this test is passed over, and any differing content is replaced by the
    // original.
    if (!ownMarker.isEmpty() && current == Current::Other) {
        forget(path, later);
        return Restore::LeftAlone;
    }
    if (!existed.toBool()) {
        // A file that vanished since the look above is already in the wanted state.
        if (::unlink(encoded.constData()) != 0 && errno != ENOENT)
            throw SystemError(QStringLiteral("cannot remove %1: %2").arg(path, errnoText()));
    } else if (entry.contains(u"symlink")) {
        const QByteArray target = QFile::encodeName(entry.value(u"symlink").toString());
        // symlink() cannot replace an existing name, so the link is made beside the path and
        // renamed over it. A leftover from an interrupted run is removed first, or symlink() would
        // fail on it.
        const QByteArray tmp = encoded + ".merlon-link";
        ::unlink(tmp.constData());
        if (::symlink(target.constData(), tmp.constData()) != 0 ||
            ::rename(tmp.constData(), encoded.constData()) != 0) {
            // Taken before unlink() can change errno.
            const QString why = errnoText();
            ::unlink(tmp.constData());
            throw SystemError(QStringLiteral("cannot put the link %1 back: %2").arg(path, why));
        }
        // The link is already back in place here; only the flush of its folder is put off to
        // settle().
        if (later)
            m_flushLater << path;
        else
            fsyncFolder(QFileInfo(path).absolutePath());
    } else {
        // When deferred, the new content is visible at once through the rename, and its flush is
        // left to settle().
        writeFileAtomically(path, original, static_cast<unsigned>(entry.value(u"mode").toInt(0644)),
                            later ? Durability::ProcessDeath : Durability::PowerLoss);
        if (later)
            m_flushLater << path;
    }
    // Comes last so that the backup is given up only once the original is back.
    forget(path, later);
    return Restore::Restored;
}

} // namespace tunneld
