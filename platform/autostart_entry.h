// The per-user autostart entry of the desktop app (XDG autostart): a desktop entry in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart) that starts the app with its window hidden,
// so only the tray icon appears at log-in. Off until the user turns it on; turning it off
// removes the file. The entry is ours alone: a file of that name is rewritten whole.
#pragma once

#include <QString>

namespace merlon {

class AutostartEntry {
public:
    // The desktop file id, the same as the installed launcher's.
    static inline const QString fileName = QStringLiteral("com.varnel.merlonVpn.desktop");

    // Where the entry lives for this user.
    [[nodiscard]] static QString path();
    [[nodiscard]] static bool isEnabled();

    // Writes the entry (atomically) to start `program` with --hidden. Returns an error text in
    // French, empty on success.
    [[nodiscard]] static QString enable(const QString &program);
    // Removes the entry; a missing one is not an error. Returns an error text, empty on success.
    [[nodiscard]] static QString disable();

    // The entry's text for `program` (quoted as the freedesktop desktop entry format asks).
    [[nodiscard]] static QByteArray contents(const QString &program);
};

} // namespace merlon
