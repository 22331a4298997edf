/*
 * Greets the tunnel helper over its Unix socket and tells a delegate whether it answered well.
 * submitRequest() connects, sends one line of JSON and leaves the descriptor to a HelloRequest,
 * which a socket notifier and a timer keep alive through their lambdas. An answer, a refusal, a
 * closed socket or the timeout may come first; that one is reported and later ones are dropped.
 * Errors carry a domain, a code and a text for the user, while the raw wording goes to the log.
 */
#include "linux_extension_manager.h"

#include "tunnel_helper_messages.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace merlon {

namespace {

constexpr int helloId = 1;
constexpr int protocolVersion = 1;

QString systemText(int error)
{
    char buffer[256];
    // GNU strerror_r gives the text, possibly not in buffer.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

// The user reads what to do; the system's words stay in the log (and domain and code in the
// reply's details).
SystemExtensionError posixError(const QString &path, int error)
{
    qWarning().noquote() << QStringLiteral("tunnel helper socket %1: %2 (%3, code %4)")
                                .arg(path, systemText(error), LinuxExtensionManager::posixDomain)
                                .arg(error);
    return SystemExtensionError{LinuxExtensionManager::posixDomain, error,
                                tunnelHelperProblemText(tunnelHelperConnectProblem(error))};
}

TunnelHelperProblem problemOf(LinuxExtensionManager::HelperErrorCode code)
{
    switch (code) {
    case LinuxExtensionManager::helperRefused:
        return TunnelHelperProblem::notAllowed;
    case LinuxExtensionManager::helperClosed:
        return TunnelHelperProblem::closed;
    case LinuxExtensionManager::helperSilent:
        return TunnelHelperProblem::silent;
    case LinuxExtensionManager::helperMalformed:
        return TunnelHelperProblem::unreadable;
    case LinuxExtensionManager::helperIncompatible:
        return TunnelHelperProblem::incompatible;
    }
    // Reached only by a value outside the enumerators; having no default case lets the compiler
    // warn when a new code is not mapped.
    return TunnelHelperProblem::unreachable;
}

SystemExtensionError helperError(LinuxExtensionManager::HelperErrorCode code, const QString &helperText = {})
{
    if (!helperText.isEmpty())
        qWarning().noquote() << QStringLiteral("tunnel helper (%1, code %2): %3")
                                    .arg(LinuxExtensionManager::helperDomain)
                                    .arg(int(code))
                                    .arg(helperText.left(512));
    return SystemExtensionError{LinuxExtensionManager::helperDomain, code, tunnelHelperProblemText(problemOf(code))};
}

// Connects a Unix stream socket to `path`; gives the descriptor, or -errno.
int connectUnix(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (encoded.isEmpty())
        return -ENOENT;
    // The path must leave room for the terminating zero that the zeroed address supplies: with
    // Linux's 108-byte sun_path, 107 bytes fit and 108 give -ENAMETOOLONG.
    if (size_t(encoded.size()) >= sizeof address.sun_path)
        return -ENAMETOOLONG;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // Non-blocking from the start, so neither connect() nor recv() can stall the event loop; a
    // full listen queue then fails at once with EAGAIN.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -errno;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// One request under way on a raw descriptor: reports exactly once, then cleans itself up.
// Reading the descriptor ourselves keeps a refusal line that the helper sends just before it
// closes, even when our own write has already failed against the closed end.
struct HelloRequest : std::enable_shared_from_this<HelloRequest> {
    SystemExtensionRequestDelegate *delegate = nullptr;
    int fd = -1;
    // The notifier and timer are children of the manager and can be destroyed before the request
    // lets go of them, hence QPointer.
    QPointer<QSocketNotifier> notifier;
    QPointer<QTimer> timer;
    QByteArray buffer;
    bool reported = false;

    // Covers a request dropped before it reported, as when the manager is destroyed while one is
    // under way.
    ~HelloRequest() { closeDescriptor(); }

    void closeDescriptor()
    {
        // Disabled before the descriptor closes, so Qt never watches a number the system may hand
        // out again. Deleted later because this can run inside the notifier's or the timer's own
        // signal.
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        if (timer)
            timer->deleteLater();
        // Resetting to -1 makes a second call harmless; the destructor always makes one after a
        // report.
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }

    void succeed() { report([d = delegate] { d->requestDidFinishWithResult(system_extension_result::completed); }); }
    void fail(const SystemExtensionError &error)
    {
        report([d = delegate, error] { d->requestDidFailWithError(error); });
    }

    template <typename Fn> void report(Fn fn)
    {
        if (std::exchange(reported, true))
            return;
        // Everything is released before the delegate hears the outcome, and fn carries its own
        // copies, so it needs nothing from the request.
        closeDescriptor();
        fn();
    }

    void onReadable()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, n);
                if (buffer.size() > 64 * 1024)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // errno means something only when recv() returned -1, so the zero of an orderly close
            // is tested first.
            const bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            // Lines are read before the close is judged: a refusal sent just before closing is
            // reported as such, and the fail() below then does nothing.
            handleLines();
            if (closed)
                fail(helperError(LinuxExtensionManager::helperClosed));
            return;
        }
        // A complete answer among the bytes already received still wins over the size limit.
        handleLines();
        fail(helperError(LinuxExtensionManager::helperMalformed, QStringLiteral("an answer of more than 64 KiB")));
    }

    void handleLines()
    {
        qsizetype end;
        while (!reported && (end = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(end).trimmed();
            // Only whole lines are consumed; a partial one stays in the buffer until the next read
            // completes it.
            buffer.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (!doc.isObject()) {
                fail(helperError(LinuxExtensionManager::helperMalformed, QString::fromUtf8(line)));
                return;
            }
            const QJsonObject reply = doc.object();
            if (reply.contains(QLatin1String("event")))
                continue;
            // A missing or non-boolean "ok" counts as false. For example {"ok":false} has no id,
            // which reads as -1 and gives helperRefused, while {"id":1,"ok":false} gives
            // helperIncompatible.
            if (!reply.value(QLatin1String("ok")).toBool()) {
                // An error without our request's id is about the connection: this user is
                // refused. One that answers the greeting means the helper speaks another version.
                const QString why = reply.value(QLatin1String("error")).toString();
                const bool toGreeting = reply.value(QLatin1String("id")).toInt(-1) == helloId;
                fail(helperError(toGreeting ? LinuxExtensionManager::helperIncompatible
                                            : LinuxExtensionManager::helperRefused,
                                 why.isEmpty() ? QStringLiteral("refused without a reason") : why));
                return;
            }
            // A success with another id is passed over, and the wait goes on until a matching
            // line, a close or the timeout.
            if (reply.value(QLatin1String("id")).toInt(-1) == helloId) {
                succeed();
                return;
            }
        }
    }
};

} // namespace

LinuxExtensionManager::LinuxExtensionManager(QString socketPath,
                                             std::chrono::milliseconds answerTimeout,
                                             QObject *parent)
    : QObject(parent), m_socketPath(std::move(socketPath)), m_answerTimeout(answerTimeout)
{
}

// The first argument is ignored. The delegate is borrowed and must outlive the request, since its
// pointer is used when the outcome arrives.
void LinuxExtensionManager::submitRequest(const QString &, SystemExtensionRequestDelegate *delegate)
{
    auto request = std::make_shared<HelloRequest>();
    request->delegate = delegate;

    const int fd = connectUnix(m_socketPath);
    if (fd < 0) {
        // Answer on the next turn, never from inside submitRequest.
        QTimer::singleShot(0, this, [this, request, error = -fd] { request->fail(posixError(m_socketPath, error)); });
        return;
    }

    request->fd = fd;
    const QJsonObject hello{{QStringLiteral("id"), helloId},
                            {QStringLiteral("op"), QStringLiteral("hello")},
                            {QStringLiteral("version"), protocolVersion}};
    const QByteArray line = QJsonDocument(hello).toJson(QJsonDocument::Compact) + '\n';
    // A failed write is not the end: the helper's answer (a refusal) may still be waiting.
    (void)!::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL);

    auto *notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    request->notifier = notifier;
    // The lambdas own the request, which points back only through QPointers, so there is no
    // ownership cycle: once both objects are deleted, the request goes too.
    connect(notifier, &QSocketNotifier::activated, this, [request] { request->onReadable(); });

    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    request->timer = timer;
    connect(timer, &QTimer::timeout, this, [request] {
        request->fail(helperError(helperSilent));
    });
    // Bounds the whole wait; skipped event lines do not restart it.
    timer->start(m_answerTimeout);
}

} // namespace merlon
