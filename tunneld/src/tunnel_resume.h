// The tunnel a user last started, kept in the helper's root-only state folder
// so that a helper that restarts without being asked to stop (a package
// upgrade, `systemctl restart`, a crash) brings that very tunnel back up by
// itself, the way wg-quick keeps its configurations under /etc.
//
// The configuration text holds the private key: it lives in `tunnel.conf`
// (mode 0600) inside the state folder (0700, root's; see StateStore), is
// written atomically and flushed, is read back only when it is a regular file
// of this user, closed to others and of a plausible size, and is deleted by a
// user's stop. Nothing of it is ever logged.
#pragma once

#include "tunnel_owner.h"

#include <QString>

#include <optional>

namespace tunneld {

class TunnelResume {
public:
    // The largest text kept: what one request line can carry.
    static constexpr qint64 kMaxBytes = 256 * 1024;

    // `stateDir` must be the StateStore's folder, already checked and locked.
    explicit TunnelResume(QString stateDir);

    struct Saved {
        QString config;    // the configuration text as the client sent it
        QString interface; // the interface it ran on
        std::optional<TunnelOwner> owner; // who started it (kept tunnels of older helpers: unknown)
    };

    // Keeps the text of an accepted start. Throws SystemError.
    void save(const QString &config, const QString &interface,
              std::optional<TunnelOwner> owner = std::nullopt);
    // What an earlier run kept, if anything. Throws SystemError when a file is
    // there that the helper would not have written (empty, damaged, not a
    // regular file of root's): it is then moved aside (see setAside()) so that
    // the next start does not trip on it again, and the message says so.
    [[nodiscard]] std::optional<Saved> load();
    // Moves a kept text that cannot be used to `tunnel.conf.unusable` (replacing
    // an earlier one) and returns that path. Throws SystemError.
    QString setAside();
    // A user's stop: nothing is to come back. Throws SystemError.
    void forget();

    [[nodiscard]] QString path() const;

private:
    QString m_dir;
};

} // namespace tunneld
