#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QtDebug>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace merlon {

namespace {

constexpr int answerWaitMs = 3000;
constexpr qsizetype maxTokenBytes = 255;
// "show", a space, a token and the newline.
constexpr qint64 maxRequestBytes = 4 + 1 + maxTokenBytes + 1;

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent),
      m_folder(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file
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
    QLocalServer::removeServer(socketPath());
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath())) {
        qWarning().noquote() << "single instance: cannot listen on" << socketPath() << ":" << server->errorString();
        delete server;
        ::close(owner);
        return Claim::unavailable;
    }
    m_server = server;
    m_ownerLock = owner;
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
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

    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(answerWaitMs))
        return Answer::unreachable;
    socket.write(request);
    if (!socket.waitForBytesWritten(answerWaitMs))
        return Answer::unreachable;
    // Once written, the request waits in the socket for an instance that is stopped or busy.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(answerWaitMs))
            return Answer::queued;
    }
    return socket.readLine().trimmed() == "ok" ? Answer::answered : Answer::queued;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        auto serve = [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > maxRequestBytes)
                    client->abort();
                return;
            }
            const QByteArray request = client->readLine(maxRequestBytes + 1).trimmed();
            QByteArray token;
            if (request.startsWith("show ")) {
                token = request.mid(5);
                if (!isPlausibleToken(token)) {
                    client->abort();
                    return;
                }
            } else if (request != "show") {
                client->abort();
                return;
            }
            client->write("ok\n");
            client->flush();
            client->disconnectFromServer();
            Q_EMIT showRequested(QString::fromLatin1(token));
        };
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, serve);
        // A launch that gave up waiting may have written and left before this instance ran.
        if (client->bytesAvailable() > 0)
            serve();
    }
}

} // namespace merlon
