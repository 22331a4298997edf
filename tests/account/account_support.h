// Helpers shared by the account tests: plain HTTP calls to the dev backend, a secure store
// whose reads answer only when the test says so, and a one-shot capturing HTTP server.
#pragma once

#include "auth_client.h"
#include "deferred.h"
#include "devbackend_fixture.h"
#include "fake_secure_store.h"
#include "secure_store.h"
#include "wait.h"

#include <QByteArray>
#include <QCoroTask>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>

#include <exception>
#include <optional>
#include <type_traits>

namespace merlon::test {

// GET /auth/v1/user with `accessToken`; gives the HTTP status.
inline int userStatus(DevBackend &backend, const QString &accessToken)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(backend.baseUrl().resolved(QUrl(QStringLiteral("/auth/v1/user"))));
    request.setRawHeader("apikey", backend.anonKey().toUtf8());
    request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
    QNetworkReply *reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// Sets a dev backend fault for the auth token endpoint (or `path`).
inline void setFault(DevBackend &backend, const QString &mode, int status = 0, const QString &message = {},
                     const QString &path = QStringLiteral("/auth/v1/token"))
{
    QJsonObject fault{{QStringLiteral("mode"), mode}, {QStringLiteral("paths"), QJsonArray{path}}};
    if (status)
        fault.insert(QStringLiteral("status"), status);
    if (!message.isNull())
        fault.insert(QStringLiteral("message"), message);
    backend.admin(QStringLiteral("/_dev/fault"), QJsonDocument(fault).toJson(QJsonDocument::Compact));
}

inline void clearFault(DevBackend &backend)
{
    backend.admin(QStringLiteral("/_dev/fault"), R"({"mode":"none"})");
}

// A secure store whose reads wait until the test settles them, in any order.
class ManualStore : public FakeSecureStore {
public:
    ManualStore() { holdReads = true; }
};

// Accepts HTTP requests on 127.0.0.1 and keeps them; answers each when told to.
class CapturingServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray head;
        QByteArray body;
        QTcpSocket *socket = nullptr;
    };
    QList<Request> requests;

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }

    CapturingServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    const int end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    qsizetype length = 0;
                    for (const QByteArray &line : head.split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    if (buffer->size() < end + 4 + length)
                        return;
                    requests.append({head, buffer->mid(end + 4, length), socket});
                    buffer->clear();
                    Q_EMIT received();
                });
            }
        });
    }

    // Writes `response` (status line, headers and body) as it stands, then closes.
    void answerRaw(int index, const QByteArray &response)
    {
        QTcpSocket *socket = requests[index].socket;
        socket->write(response);
        socket->flush();
        socket->disconnectFromHost();
    }

    void answer(int index, int status, const QByteArray &json)
    {
        QTcpSocket *socket = requests[index].socket;
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + QByteArray::number(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
        socket->flush();
        socket->disconnectFromHost();
    }

Q_SIGNALS:
    void received();

private:
    QTcpServer m_server;
};

} // namespace merlon::test
