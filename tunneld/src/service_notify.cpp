#include "service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tunneld {

// The service manager's readiness protocol is one datagram on the Unix socket named in
// NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'); systemd documents
// it as a stable interface meant to be spoken without its library. libsystemd would bring
// gcrypt, lzma, zstd, lz4 and libcap into this root process for that one datagram.
bool notifyServiceReady()
{
    const char *target = std::getenv("NOTIFY_SOCKET");
    if (!target || !*target)
        return true;
    const std::string_view name(target);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if ((name.front() != '/' && name.front() != '@') || name.size() >= sizeof(address.sun_path)) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    static constexpr std::string_view message = "READY=1";
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), length);
    const int sendError = errno;
    ::close(fd);
    errno = sendError;
    return sent == static_cast<ssize_t>(message.size());
}

} // namespace tunneld
