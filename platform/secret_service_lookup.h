// Reads one text entry that QtKeychain keeps in the Secret Service, straight over D-Bus.
//
// QtKeychain's own read loads libsecret, GLib's D-Bus stack and libgcrypt and sets them up
// before it asks anything: a noticeable share of the app's start-up, spent to read the kept
// session. This lookup asks the same service for the same item (QtKeychain's "org.qt.keychain"
// schema: attributes user = key, server = service) over Qt's own D-Bus connection, and settles
// only the plain cases: an unlocked item, or no item at all. Everything else (no service on the
// bus, a locked collection that needs the user's password, an entry stored as binary, any D-Bus
// error) is left undecided, and the caller goes through QtKeychain, which then behaves exactly
// as it always did, errors included.
#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QString>

namespace merlon {

struct SecretServiceLookup {
    enum class Outcome { found, absent, undecided };
    Outcome outcome = Outcome::undecided;
    QString text; // the entry's text when found
};

// Where QtKeychain itself reads through the Secret Service (it prefers KWallet on KDE Plasma).
[[nodiscard]] bool keychainUsesSecretService();

QCoro::Task<SecretServiceLookup> lookupKeychainText(QDBusConnection bus, QString service,
                                                    QString key);

} // namespace merlon
