#include "single_instance.h"

#include "local_stream.h"
#include "scoped_fd.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>
#include <QtDebug>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace merlon {

namespace {

constexpr int answerWaitMs = 3000;
constexpr qsizetype maxTokenBytes = 255;
// "show", a space, a token and the newline.
constexpr qint64 maxRequestBytes = 4 + 1 + maxTokenBytes + 1;
// Requests being read at once; any process of the user may connect, none may pile them up.
constexpr int maxClients = 16;

// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, int(deadline.remainingTime()));
        if (result > 0)
            return true;
        if (result == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent),
      m_folder(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    delete m_server; // removes the socket file
    m_server = nullptr;
    // The socket is gone before the lock is let go: a launch that finds the lock free never
    // meets this instance's socket still answering.
    if (m_ownerLock >= 0)
        ::close(m_ownerLock);
}

QString SingleInstance::socketPath() const
{
    return m_folder.isEmpty() ? QString() : QDir(m_folder).filePath(QStringLiteral("merlon-vpn.instance"));
}

bool SingleInstance::isPlausibleToken(const QByteArray &token)
{
    if (token.isEmpty() || token.size() > maxTokenBytes)
        return false;
    for (const char c : token) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

SingleInstance::Claim SingleInstance::claim(const QString &activationToken)
{
    if (m_folder.isEmpty() || !QDir(m_folder).exists())
        return Claim::unavailable;
    QLockFile lock(socketPath() + QStringLiteral(".lock"));
    if (!lock.tryLock(answerWaitMs))
        return Claim::unavailable;

    const QByteArray ownerPath = QFile::encodeName(socketPath() + QStringLiteral(".owner"));
    const int owner = ::open(ownerPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (owner < 0) {
        qWarning().noquote() << "single instance: cannot open" << QFile::decodeName(ownerPath) << ":"
                             << qt_error_string(errno);
        return Claim::unavailable;
    }
    if (::flock(owner, LOCK_EX | LOCK_NB) != 0) {
        // A live process is the instance, whether or not it answers now: never take its socket.
        ::close(owner);
        switch (askRunningInstance(activationToken)) {
        case Answer::answered:
            break;
        case Answer::queued:
            qWarning("single instance: the running instance does not answer yet; it will show its "
                     "window when it does");
            break;
        case Answer::unreachable:
            qWarning().noquote() << "single instance: another instance runs but" << socketPath()
                                 << "does not take requests";
            break;
        }
        return Claim::handedOver;
    }

    // No live owner: whatever socket is there belongs to a dead instance.
    ::unlink(QFile::encodeName(socketPath()).constData());
    auto *server = new LocalListener(this);
    if (!server->listen(socketPath())) {
        qWarning().noquote() << "single instance: cannot listen on" << socketPath() << ":"
                             << qt_error_string(server->error());
        delete server;
        ::close(owner);
        return Claim::unavailable;
    }
    m_server = server;
    m_ownerLock = owner;
    connect(server, &LocalListener::newConnection, this, &SingleInstance::onNewConnection);
    return Claim::first;
}

SingleInstance::Answer SingleInstance::askRunningInstance(const QString &activationToken)
{
    QByteArray request = "show";
    const QByteArray token = activationToken.toUtf8();
    if (isPlausibleToken(token))
        request += ' ' + token;
    else if (!token.isEmpty())
        qWarning("single instance: the launcher's activation token is not usable; asking without it");
    request += '\n';

    // This runs before the process has an event loop: plain blocking calls, each bounded.
    sockaddr_un address{};
    if (!localSocketAddress(socketPath(), address))
        return Answer::unreachable;
    const Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return Answer::unreachable;
    const QDeadlineTimer connectDeadline(answerWaitMs);
    while (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // EAGAIN: its backlog is full, which a busy instance empties soon.
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || connectDeadline.hasExpired())
            return Answer::unreachable;
        ::poll(nullptr, 0, 20);
    }
    const QDeadlineTimer writeDeadline(answerWaitMs);
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t n = ::send(socket.get(), request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (!(n < 0 && errno == EAGAIN && waitFor(socket.get(), POLLOUT, writeDeadline)))
            return Answer::unreachable;
    }
    // Once written, the request waits in the socket for an instance that is stopped or busy.
    const QDeadlineTimer answerDeadline(answerWaitMs);
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() <= 16) {
        char chunk[16];
        const ssize_t n = ::recv(socket.get(), chunk, sizeof chunk, 0);
        if (n > 0)
            answer.append(chunk, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (!(n < 0 && errno == EAGAIN && waitFor(socket.get(), POLLIN, answerDeadline)))
            break;
    }
    return answer.startsWith("ok\n") ? Answer::answered : Answer::queued;
}

void SingleInstance::onNewConnection(LocalStream *client)
{
    if (m_clients >= maxClients) {
        client->deleteLater();
        return;
    }
    ++m_clients;
    client->setParent(this);
    connect(client, &QObject::destroyed, this, [this] { --m_clients; });
    auto serve = [this, client] {
        if (!client->canReadLine()) {
            if (client->bytesAvailable() > maxRequestBytes)
                client->deleteLater();
            return;
        }
        const QByteArray request = client->readLine().left(maxRequestBytes + 1).trimmed();
        QByteArray token;
        if (request.startsWith("show ")) {
            token = request.mid(5);
            if (!isPlausibleToken(token)) {
                client->deleteLater();
                return;
            }
        } else if (request != "show") {
            client->deleteLater();
            return;
        }
        client->write("ok\n");
        client->closeAfterWriting();
        Q_EMIT showRequested(QString::fromLatin1(token));
    };
    connect(client, &LocalStream::disconnected, client, &QObject::deleteLater);
    connect(client, &LocalStream::readyRead, this, serve);
}

} // namespace merlon
