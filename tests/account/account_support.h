// Helpers shared by the account tests: plain HTTP calls to the dev backend, a secure store
// whose reads answer only when the test says so, and a one-shot capturing HTTP server.
#pragma once

#include "auth_client.h"
#include "deferred.h"
#include "devbackend_fixture.h"
#include "fake_http_server.h"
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
    // Blocks in a local event loop until the reply finishes, so callers can use it as a plain
    // function call. The manager lives on the stack and stays alive for the whole exchange.
    QNetworkAccessManager nam;
    QNetworkRequest request(backend.baseUrl().resolved(QUrl(QStringLiteral("/auth/v1/user"))));
    request.setRawHeader("apikey", backend.anonKey().toUtf8());
    request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
    QNetworkReply *reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Without an HTTP response, as when the connection is refused, the attribute is invalid and
    // toInt() gives 0, which no real status equals.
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
    // Tests for null, not empty: the default {} leaves the field out, while QString("") is still
    // sent as an empty message.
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
using CapturingServer = FakeHttpServer;

} // namespace merlon::test
