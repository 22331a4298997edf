// The secure store the app and the CLI use: the keychain whenever a Secret Service answers; the
// file store (FileSecureStore) only when none answers and the user has chosen it once with
// `merlon-vpn-cli store file`; otherwise none, and every call fails with a French text that says
// what to do (start a desktop session or a keyring, or choose the file store).
//
// Which one is decided on first use by a read in the keychain, and kept for the process's life
// once one serves; while none can, checkAgain() decides afresh (the screen that says what to do
// asks again when the user retries or launches the app again). When the
// keychain answers and the file store still holds entries (written earlier on this machine while
// no keyring ran), they are moved into the keychain, replacing the keychain's own (they are the
// latest, and the device identity's three entries must stay together), and the file is deleted:
// a session is not lost when a keyring appears. The other way cannot move anything: once the
// keychain stops answering its entries are out of reach, so the file store starts empty and the
// user signs in again (`store file` says so).
//
// The choice is one line, "file", in <folder>/store, beside the file store's secrets.
#pragma once

#include "file_secure_store.h"
#include "keychain_store.h"

#include "deferred.h"

#include <functional>
#include <memory>
#include <vector>

namespace merlon {

enum class SecureStoreKind { keychain, file };

class ChosenSecureStore : public SecureStore {
    Q_OBJECT
public:
    explicit ChosenSecureStore(QString folder = FileSecureStore::defaultFolder(),
                               QString service = KeychainStore::defaultServiceName(),
                               QObject *parent = nullptr);
    ~ChosenSecureStore() override;

    // Whether the user chose the file store in `folder`; false when nothing was chosen.
    [[nodiscard]] static bool fileStoreChosen(const QString &folder);
    // Records the choice (or takes it back). Throws SecureStoreError when it cannot be written.
    static void chooseFileStore(const QString &folder, bool chosen);

    // Decides which store serves this process (see above) and gives it. Throws SecureStoreError
    // when none can: no Secret Service and no file store chosen (see unavailableReason()), or
    // the file's entries could not be moved into the keychain (tried again on the next call).
    QCoro::Task<SecureStoreKind> open();

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    // Read ahead in the keychain while it serves or may serve, with the key that decides it.
    void readAhead(const QString &key) override;
    [[nodiscard]] QString unavailableReason() const override { return m_unavailable; }
    QCoro::Task<void> checkAgain() override;

    [[nodiscard]] FileSecureStore *fileStore() const { return m_file.get(); }
    // Receives the French notes worth telling the user (entries moved into the keychain).
    void setNoticeHandler(std::function<void(const QString &)> handler) { m_notice = std::move(handler); }

private:
    QCoro::Task<SecureStoreKind> decide();
    QCoro::Task<void> moveFileEntriesToKeychain();
    QCoro::Task<SecureStore *> active();

    QString m_folder;
    std::unique_ptr<KeychainStore> m_keychain;
    std::unique_ptr<FileSecureStore> m_file;
    std::optional<SecureStoreKind> m_kind;
    QString m_unavailable;
    bool m_opening = false;
    std::vector<Deferred<SecureStoreKind>> m_waiters;
    std::function<void(const QString &)> m_notice;
};

} // namespace merlon
