/*
 * Builds a listening Unix socket in steps that refuse anything doubtful before they change it.
 * openSocketFolder() yields a descriptor of the checked folder, and the later stat, unlink and
 * ownership calls work relative to it, so they stay in that folder even if its path is renamed.
 * The order is fixed: clear a stale socket, bind with the wanted mode, set the owner and group,
 * then listen. A failure throws SystemError after the descriptors are closed.
 */
#include "listen_socket.h"

#include "system_tools.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tunneld {

namespace {

QString errnoText()
{
    // Reads the current errno, so it must run before another call can overwrite it.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Opens the socket's folder, creating it when missing, and checks that only
// root (the helper) can change what is in it.
int openSocketFolder(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0755) == 0)
        (void)::chmod(path.constData(), 0755); // whatever the umask
    else if (errno != EEXIST)
        throw SystemError(QStringLiteral("cannot create the socket folder %1: %2").arg(dir, errnoText()));
    // O_NOFOLLOW makes the open fail when the last part of the path is a symlink. The checks below
    // use the descriptor, so what is checked is what is used later.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw SystemError(QStringLiteral("the socket folder %1 is not a folder (or is a symlink): %2").arg(dir, errnoText()));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        throw SystemError(QStringLiteral("the socket folder %1 must belong to the helper's user and be writable by "
                                         "nobody else")
                              .arg(dir));
    }
    return fd;
}

} // namespace

int createListeningSocket(const QString &path, const SocketOwnership &ownership, int backlog)
{
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    const QByteArray full = QFile::encodeName(info.absoluteFilePath());
    sockaddr_un addr{};
    // The >= keeps a byte for the closing zero, which the zero-filled addr already holds: with the
    // 108 bytes Linux gives sun_path, the longest path is 107 bytes.
    if (name.isEmpty() || full.size() >= static_cast<qsizetype>(sizeof addr.sun_path))
        throw SystemError(QStringLiteral("the socket path %1 is empty or too long").arg(path));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, full.constData(), full.size());

    const int dirFd = openSocketFolder(info.absolutePath());
    // Callers build the message before this runs, so the close() calls cannot spoil its errno
    // text. It does not return; the int type only lets callers write `return failWith(...)`.
    auto failWith = [&](const QString &message, int fd = -1) -> int {
        if (fd >= 0)
            ::close(fd);
        ::close(dirFd);
        throw SystemError(message);
    };

    struct stat st{};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return failWith(QStringLiteral("%1 exists and is not a socket; refusing to replace it").arg(path));
        if (unixSocketAlive(path))
            return failWith(QStringLiteral("another process already listens on %1").arg(path));
        if (::unlinkat(dirFd, name.constData(), 0) != 0)
            return failWith(QStringLiteral("cannot remove the stale socket %1: %2").arg(path, errnoText()));
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return failWith(QStringLiteral("cannot create a socket: %1").arg(errnoText()));
    // The file is born with the wanted mode: no moment where it is more open.
    const mode_t oldMask = ::umask(0777 & ~ownership.mode);
    // With mode 0660 the mask is 0777 & ~0660 = 0117, and bind() creates the file as 0777 & ~0117
    // = 0660. The umask belongs to the whole process, so it is put back straight after.
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int bindErrno = errno;
    ::umask(oldMask);
    if (bound != 0) {
        errno = bindErrno;
        return failWith(QStringLiteral("cannot bind %1: %2").arg(path, errnoText()), fd);
    }
    // Only an owner or group the socket does not already have is changed: a service started
    // with the wanted group as its own needs no ownership change, and its sandbox may forbid one.
    struct stat boundSt{};
    if (::fstatat(dirFd, name.constData(), &boundSt, AT_SYMLINK_NOFOLLOW) != 0) {
        // The text is taken before unlinkat(), which may set errno itself.
        const QString why = errnoText();
        ::unlinkat(dirFd, name.constData(), 0);
        return failWith(QStringLiteral("cannot read back %1: %2").arg(path, why), fd);
    }
    // An id of -1 tells fchownat() to leave that one alone. The default -1 in SocketOwnership
    // never equals a real id and passes through unchanged, so with both defaults the call is
    // skipped.
    const uid_t newOwner = ownership.owner == boundSt.st_uid ? static_cast<uid_t>(-1) : ownership.owner;
    const gid_t newGroup = ownership.group == boundSt.st_gid ? static_cast<gid_t>(-1) : ownership.group;
    if ((newOwner != static_cast<uid_t>(-1) || newGroup != static_cast<gid_t>(-1))
        && ::fchownat(dirFd, name.constData(), newOwner, newGroup, AT_SYMLINK_NOFOLLOW) != 0) {
        const QString why = errnoText();
        ::unlinkat(dirFd, name.constData(), 0);
        return failWith(QStringLiteral("cannot set the owner of %1: %2").arg(path, why), fd);
    }
    if (::listen(fd, backlog) != 0) {
        const QString why = errnoText();
        ::unlinkat(dirFd, name.constData(), 0);
        return failWith(QStringLiteral("cannot listen on %1: %2").arg(path, why), fd);
    }
    ::close(dirFd);
    return fd;
}

} // namespace tunneld
