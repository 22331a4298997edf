// Who started the tunnel: the user the kernel names for the connection that sent the accepted
// `start` (SO_PEERCRED, never a field a client sends). Kept with the tunnel across restarts of
// the helper, so that a sign-out stops only the tunnel its own user started and a user who
// stops or replaces someone else's tunnel is told whose it was.
#pragma once

#include <QJsonObject>
#include <QString>

#include <sys/types.h>

namespace tunneld {

struct TunnelOwner {
    uid_t uid = 0;

    // The user's login name now, or the number when the user database has none.
    [[nodiscard]] QString name() const;
    // {"uid": N, "name": "alice"}, as every reply that names an owner carries it.
    [[nodiscard]] QJsonObject toJson() const;
    bool operator==(const TunnelOwner &) const = default;
};

} // namespace tunneld
