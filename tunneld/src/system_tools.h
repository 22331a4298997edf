// Small synchronous helpers around the operating system, used by TunnelManager.
// Every external program runs from an absolute path with an argument list (no
// shell). Failures throw SystemError with an English message fit for a client.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace tunneld {

class SystemError : public std::runtime_error {
public:
    explicit SystemError(const QString &message) : std::runtime_error(message.toStdString()) {}
    [[nodiscard]] QString message() const { return QString::fromStdString(what()); }
};

struct CommandResult {
    int exitCode = -1;
    QString errorOutput;
    QByteArray output;
};

// Runs `program args...`, waits at most timeoutMs. Never throws: a program that
// cannot start or times out gives exitCode -1 with the reason in errorOutput.
[[nodiscard]] CommandResult runCommand(const QString &program, const QStringList &args, int timeoutMs = 5000);
// The same with `input` written to the program's standard input (then closed).
[[nodiscard]] CommandResult runCommandWithInput(const QString &program, const QStringList &args,
                                                const QByteArray &input, int timeoutMs = 5000);


// Sends one UAPI request to a wireguard-go control socket and returns the whole
// reply (up to and including the blank line). Throws SystemError on connection
// failure or time-out. The request may hold key material: never log it.
[[nodiscard]] QByteArray uapiRequest(const QString &socketPath, const QByteArray &request, int timeoutMs = 2000);

// True when something accepts connections on the Unix socket at path.
[[nodiscard]] bool unixSocketAlive(const QString &socketPath);

// The name under /run/netns of the network namespace this process runs in, or
// nothing when it is not a named namespace (for example the machine's own).
[[nodiscard]] std::optional<QString> currentNetnsName();

// Closes a descriptor on a short-lived thread of its own, for those whose close waits on the
// kernel: an inotify instance with a watch waits for an SRCU grace period (milliseconds, and
// tens of them on a busy machine), which the event loop has better things to do than wait for.
void closeInBackground(int fd);

// Writes text to a /proc/sys file (e.g. "1"). Throws SystemError on failure.
void writeSysctl(const QString &path, const QByteArray &value);

} // namespace tunneld
