// Creating the helper's listening Unix socket so that no other user can
// interfere with it on the way: the socket's folder must be a real folder
// (not a symlink) of root's that nobody else can write to, created 0755 when
// missing; the socket file gets its mode at bind time (through the umask) and
// its owner and group before listen(), relative to the checked folder and
// without following symlinks. Nothing is ever changed by path after the
// socket accepts connections.
#pragma once

#include <QString>

#include <sys/types.h>

namespace tunneld {

struct SocketOwnership {
    uid_t owner = static_cast<uid_t>(-1); // -1 keeps the helper's own
    gid_t group = static_cast<gid_t>(-1);
    mode_t mode = 0660;
};

// Returns a listening, non-blocking, close-on-exec socket. A stale socket at
// the path (nobody listening) is replaced; a live one or any other kind of
// file is refused. Throws SystemError naming the path.
[[nodiscard]] int createListeningSocket(const QString &path, const SocketOwnership &ownership, int backlog = 64);

} // namespace tunneld
