// StateStore keeps on disk everything the helper has changed on the system, so
// that a helper started after a crash (kill -9, power loss) can undo exactly its
// own changes and nothing else.
//
// The store is one JSON file, `state.json`, in a folder only root can read
// (created 0700; an existing folder that is a symlink, not ours, or open to
// others is refused). Every change is written to a temporary file and renamed
// over the old one before the call returns, so the file on disk is always
// either the old or the new state, never half of each, whatever happens to
// the process or the machine: the new file is flushed (fsync) before the
// rename and the folder after it, since a rename that reached the disk ahead
// of its data would leave an empty record after a power cut. The rule for
// callers is "record first, then change the system": a crash in between leaves
// a record of something that did not happen, which undoing tolerates, while the
// opposite order could leave a change nobody knows about.
//
// Two kinds of entries:
//  - named records: one JSON value per name ("interface", "policy_rules", ...),
//    owned by whichever part of the helper uses that name;
//  - file backups: what a file held before the helper first changed it (its
//    bytes and mode, the target when it was a symlink, or that it did not
//    exist). restoreFile() puts it back (atomically
//    where the file can be replaced, see writeFileAtomically()).
//
// The folder is locked (flock) for the lifetime of the store, so two helpers
// can never share one state and undo each other's work. Not thread-safe; used
// from the event loop's thread. Failures throw SystemError.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace tunneld {

// How much a write must survive: the process being killed (a rename is
// enough), or the machine losing power (the data and the folder are flushed).
enum class Durability { ProcessDeath, PowerLoss };

class StateStore {
public:
    // Largest file backupFile() will keep (a resolver file is a few hundred bytes).
    static constexpr qint64 kMaxBackupBytes = 1024 * 1024;

    explicit StateStore(QString dir);
    ~StateStore();
    StateStore(const StateStore &) = delete;
    StateStore &operator=(const StateStore &) = delete;

    // Creates or checks the folder, takes its lock and loads what an earlier
    // run left. Throws SystemError with a message naming the folder when the
    // folder itself cannot be trusted. A state file that is not what this
    // helper writes (damaged, too large, a symlink, a FIFO, someone else's) is
    // never acted on: it is moved aside and the store starts empty, with the
    // reason in setAside().
    void open();
    [[nodiscard]] QString setAside() const { return m_setAside; }
    // Largest state file read back (a few backups and records).
    static constexpr qint64 kMaxStateBytes = 4 * 1024 * 1024;
    [[nodiscard]] QString directory() const { return m_dir; }

    // Named records. value() is Undefined for a name never set or removed.
    [[nodiscard]] QJsonValue value(const QString &name) const;
    void setValue(const QString &name, const QJsonValue &value);
    void remove(const QString &name);

    // Keeps what `path` holds now, unless a backup of it is already kept (the
    // earliest original wins, so a second change never overwrites it).
    void backupFile(const QString &path);
    // Keeps what `path` holds now as its original in place of the one kept so far: the owner of
    // the file has written a newer version of its own meanwhile. The earlier backup stays when
    // this fails.
    void replaceBackup(const QString &path);
    [[nodiscard]] bool hasBackup(const QString &path) const;
    // What restoreFile() did.
    enum class Restore {
        Restored,     // the original is back (or the file is gone, as it was)
        AlreadyThere, // the file already was as before (nothing to write)
        LeftAlone,    // someone else has changed the file since: it is theirs now
        NoBackup,
    };
    // Puts the kept original back (or removes the file when there was none)
    // and forgets the backup. With `ownMarker`, only content of ours (a regular
    // file that starts with it) or no file at all is replaced: a newer file
    // someone else wrote meanwhile (DHCP, a network manager) stays, and the
    // backup is forgotten. A backup that this helper could not have made
    // (a mode with set-id bits or writable by others, a malformed entry) is
    // refused with SystemError and kept, like one that cannot be put back.
    Restore restoreFile(const QString &path, const QByteArray &ownMarker = {});
    // Drops a backup without acting on it.
    void forgetBackup(const QString &path);
    [[nodiscard]] QStringList backedUpFiles() const;

    // Several named records in one save (one flush instead of one each).
    void setValues(const QJsonObject &records);
    // For a teardown that gives the network back before anything waits on the disk: the
    // record of something just undone goes, and a file put back is flushed, only at the next
    // settle(). A crash or power cut before it leaves the record in place, and the next helper
    // undoes that again, which undoing tolerates; every save meanwhile still writes it. A
    // setValue() or backupFile() of the same name or path in between keeps it.
    void removeLater(const QString &name);
    Restore restoreFileLater(const QString &path, const QByteArray &ownMarker = {});
    // Flushes the files restoreFileLater() wrote, then drops the records left to drop, in one
    // save. Does nothing when nothing waits.
    void settle();
    [[nodiscard]] bool unsettled() const { return !m_removeLater.isEmpty() || !m_forgetLater.isEmpty(); }

    // True when nothing is recorded at all.
    [[nodiscard]] bool isEmpty() const;

private:
    void save(Durability durability = Durability::ProcessDeath);
    [[nodiscard]] QString statePath() const;
    Restore restore(const QString &path, const QByteArray &ownMarker, bool later);
    void forget(const QString &path, bool later);

    QString m_dir;
    int m_lockFd = -1;
    QJsonObject m_records;
    QJsonObject m_files; // path -> {existed, mode, data (base64) | symlink}
    QString m_setAside;
    QStringList m_removeLater; // records undone, dropped at settle()
    QStringList m_forgetLater; // backups put back, dropped at settle()
    QStringList m_flushLater;  // files put back, flushed at settle()
};

// Writes data to path through a temporary file in the same folder (given
// `mode`) and a rename, so readers see the old or the new content only.
// Where an existing regular file can be written but not replaced (its folder
// is read-only, or it is a mount point of its own, as /etc/resolv.conf is under
// the service's sandbox), its content is rewritten in place and flushed; it
// then keeps its own mode and owner. Throws SystemError.
void writeFileAtomically(const QString &path, const QByteArray &data, unsigned mode,
                         Durability durability = Durability::PowerLoss);

// Reads a file the helper itself wrote into its state folder, trusting nothing
// about what is there now: never through a symlink, never blocking on a FIFO
// or device, only a regular file of this user that others cannot write, and
// at most maxBytes. Nothing when there is no file; SystemError for anything
// else, naming the path.
[[nodiscard]] std::optional<QByteArray> readOwnFile(const QString &path, qint64 maxBytes);

} // namespace tunneld
