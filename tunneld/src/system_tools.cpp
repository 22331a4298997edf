/*
 * Wraps blocking system calls and child processes for a caller that wants a plain result. The two
 * command functions report trouble inside CommandResult, whereas uapiRequest() and writeSysctl()
 * throw SystemError. uapiRequest() and unixSocketAlive() share connectUnix(), whose descriptor
 * belongs to the caller and is closed on each way out. No state is shared between calls.
 */
#include "system_tools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tunneld {

namespace {

// Connects a stream socket to path; returns the fd or -1 with errno set.
int connectUnix(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    sockaddr_un addr{};
    // The comparison is >= to leave room for the terminating zero: with Linux's 108-byte sun_path,
    // 107 bytes is the longest path accepted.
    if (p.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.constData(), p.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, and uapiRequest() builds its message from the value
        // connect() left.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

CommandResult runCommand(const QString &program, const QStringList &args, int timeoutMs)
{
    return runCommandWithInput(program, args, {}, timeoutMs);
}

CommandResult runCommandWithInput(const QString &program, const QStringList &args, const QByteArray &input,
                                  int timeoutMs)
{
    CommandResult result;
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    proc.start();
    // The limit applies to each wait separately: with 5000 ms, a slow start and a slow run can
    // together take nearly 10 s, plus up to 1 s after a kill.
    if (!proc.waitForStarted(timeoutMs)) {
        result.errorOutput = QStringLiteral("could not start %1: %2").arg(program, proc.errorString());
        return result;
    }
    if (!input.isEmpty())
        proc.write(input);
    // Gives the program end-of-file on its input, even when there was none to write; one that
    // reads to the end would otherwise hang until the time-out.
    proc.closeWriteChannel();
    if (!proc.waitForFinished(timeoutMs)) {
        proc.kill();
        // Gives the killed child a moment to be reaped before proc is destroyed.
        proc.waitForFinished(1000);
        result.errorOutput = QStringLiteral("%1 did not finish in time").arg(program);
        return result;
    }
    result.output = proc.readAllStandardOutput();
    result.errorOutput = QString::fromLocal8Bit(proc.readAllStandardError()).trimmed();
    // After a crash exitCode() means nothing, so -1 stands for it, the same value as for a failed
    // start or a time-out.
    result.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    return result;
}

QByteArray uapiRequest(const QString &socketPath, const QByteArray &request, int timeoutMs)
{
    const int fd = connectUnix(socketPath);
    if (fd < 0)
        throw SystemError(QStringLiteral("cannot reach the WireGuard control socket %1: %2")
                              .arg(socketPath, QString::fromLocal8Bit(std::strerror(errno))));
    QElapsedTimer clock;
    clock.start();
    // Clamped at zero because poll() takes a negative time-out as "wait for ever": 2100 ms into a
    // 2000 ms limit this gives 0, not -100.
    auto remaining = [&] { return std::max<qint64>(0, timeoutMs - clock.elapsed()); };
    auto closeAndThrow = [&](const QString &what) {
        ::close(fd);
        throw SystemError(QStringLiteral("WireGuard control socket %1: %2").arg(socketPath, what));
    };

    qsizetype sent = 0;
    while (sent < request.size()) {
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE, which by
        // default ends the process; this way send() fails with EPIPE. It may also take only part
        // of the request, hence the running offset.
        const ssize_t n = ::send(fd, request.constData() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            closeAndThrow(QString::fromLocal8Bit(std::strerror(errno)));
        }
        sent += n;
    }

    QByteArray reply;
    char buf[4096];
    // The whole reply is searched each time, so a blank line split between two reads is still
    // found.
    while (!reply.contains("\n\n")) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(remaining()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            closeAndThrow(QStringLiteral("no answer in time"));
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // closed: take what arrived
        reply.append(buf, n);
    }
    ::close(fd);
    return reply;
}

bool unixSocketAlive(const QString &socketPath)
{
    // A socket file whose listener is gone still exists but refuses the connection, so this tells
    // a stale file from a live one.
    const int fd = connectUnix(socketPath);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::optional<QString> currentNetnsName()
{
    struct stat self{};
    if (::stat("/proc/self/ns/net", &self) != 0)
        return std::nullopt;
    const QDir dir(QStringLiteral("/run/netns"));
    for (const QString &entry : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat st{};
        // An inode number is unique only within its device, so both must match for the entry to be
        // this process's namespace.
        if (::stat(QFile::encodeName(dir.filePath(entry)).constData(), &st) == 0 && st.st_ino == self.st_ino
            && st.st_dev == self.st_dev)
            return entry;
    }
    return std::nullopt;
}

void writeSysctl(const QString &path, const QByteArray &value)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(value) != value.size())
        throw SystemError(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
}

void closeInBackground(int fd)
{
    if (fd < 0)
        return;
    try {
        // The thread gets its own copy of the number and is detached, since destroying a joinable
        // std::thread ends the program. The caller gives the descriptor up here: the number may be
        // reused at any moment.
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error &) {
        ::close(fd); // no thread to be had: the loop waits instead
    }
}

} // namespace tunneld
