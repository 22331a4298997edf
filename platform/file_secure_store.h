// The secure store in one file, for machines where no Secret Service answers (a server, an SSH
// session) and only once the user has chosen it: the keychain's entries as one JSON object
// {"key": "value", ...} in <folder>/secrets.json.
//
// The secrets rest on disk unencrypted, protected by the file system alone, as WireGuard's own
// configuration files are: the folder is 0700 and the file 0600, owned by the user. A change is
// written to a new temporary file (created 0600 with O_EXCL, never readable by others even for
// an instant), flushed, renamed over the old file, and the folder is flushed: a process killed
// at any point leaves either the previous content or the new one. Writers in several processes
// take turns on a lock file in the folder, so no write loses another's entry.
//
// read() gives std::nullopt for an absent key; write() replaces a value; remove() deletes one.
// All three throw SecureStoreError with a French text when the folder or the file cannot be used
// (wrong owner, not a regular file, unreadable content): a damaged file is reported, never
// overwritten.
#pragma once

#include "secure_store.h"

#include <QMap>

#include <functional>

namespace merlon {

class FileSecureStore : public SecureStore {
    Q_OBJECT
public:
    explicit FileSecureStore(QString folder = defaultFolder(), QObject *parent = nullptr);

    // $XDG_DATA_HOME/merlon-vpn when XDG_DATA_HOME is set; otherwise /var/lib/merlon-vpn for
    // root and ~/.local/share/merlon-vpn for everyone else.
    [[nodiscard]] static QString defaultFolder();
    [[nodiscard]] const QString &folder() const { return m_folder; }
    [[nodiscard]] QString filePath() const;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // Every entry; an empty map when the file does not exist. Throws SecureStoreError.
    [[nodiscard]] QMap<QString, QString> entries() const;
    // Deletes the file and every entry with it. Throws SecureStoreError.
    void clear();
    // Creates the folder (0700) if needed and checks it is this user's. Throws SecureStoreError.
    void prepareFolder() const;

    // Tests only: runs after the new content is flushed to its temporary file and before the
    // rename, to stop the process exactly there.
    std::function<void()> beforeRename;

private:
    void writeEntries(int folderFd, const QMap<QString, QString> &entries);

    QString m_folder;
};

} // namespace merlon
