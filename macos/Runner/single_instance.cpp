#include "single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QtDebug>

namespace merlon {

namespace {

constexpr int answerWaitMs = 3000;
constexpr qint64 maxRequestBytes = 64;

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
}

QString SingleInstance::socketPath() const
{
    return m_folder.isEmpty() ? QString() : QDir(m_folder).filePath(QStringLiteral("merlon-vpn.instance"));
}

SingleInstance::Claim SingleInstance::claim()
{
    if (m_folder.isEmpty() || !QDir(m_folder).exists())
        return Claim::unavailable;
    QLockFile lock(socketPath() + QStringLiteral(".lock"));
    if (!lock.tryLock(answerWaitMs))
        return Claim::unavailable;
    if (askRunningInstance())
        return Claim::handedOver;

    // Nobody answered: whatever socket is there belongs to a dead instance.
    QLocalServer::removeServer(socketPath());
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath())) {
        qWarning().noquote() << "single instance: cannot listen on" << socketPath() << ":" << server->errorString();
        delete server;
        return Claim::unavailable;
    }
    m_server = server;
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return Claim::first;
}

bool SingleInstance::askRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(answerWaitMs))
        return false;
    socket.write("show\n");
    if (!socket.waitForBytesWritten(answerWaitMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(answerWaitMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > maxRequestBytes)
                    client->abort();
                return;
            }
            const QByteArray request = client->readLine(maxRequestBytes).trimmed();
            if (request != "show") {
                client->abort();
                return;
            }
            client->write("ok\n");
            client->flush();
            client->disconnectFromServer();
            Q_EMIT showRequested();
        });
    }
}

} // namespace merlon
