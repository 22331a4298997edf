/*
 * Turns one device registration into a single POST, and its outcome into either a Provisioning or
 * an exception carrying text for the user. createDevice checks the token, builds the request,
 * hands it to sendBounded and then sorts the outcome in a fixed order: why the exchange stopped,
 * whether a status arrived, whether the transfer broke, whether the body parses, and last the
 * status itself. Each step relies on the earlier ones having thrown. Only the refusals at the very
 * end carry the HTTP status, which registerDevice reads to recognise a 401.
 */
#include "merlon_api.h"

#include "bounded_http.h"
#include "json_reader.h"
#include "log_categories.h"
#include "merlon_build_settings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace merlon {

namespace {

const QString kEmptyAnswer = QStringLiteral("Reponse API vide.");
const QString kUnknownNetworkError = QStringLiteral("Erreur reseau inconnue.");
const QString kUnknownApiError = QStringLiteral("Erreur API inconnue.");
const QString kInvalidToken = QStringLiteral("Jeton de session invalide.");
const QString kAnswerTooLarge = QStringLiteral("Réponse API trop volumineuse.");

// Failures that happen before a connection exists: the connection could not be opened.
bool isConnectFailure(QNetworkReply::NetworkError error)
{
    // Asked only when no status arrived and the connection never opened. Errors left out, such as
    // a failed TLS handshake, get the generic network text instead of Qt's own description.
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// Errors that break a transfer once the answer has begun. Qt also sets an error for every
// status outside 2xx (400 becomes ProtocolInvalidOperationError, 404 ContentNotFoundError...);
// those leave the answer intact and are not transfer failures.
bool isTransferFailure(QNetworkReply::NetworkError error)
{
    // Qt numbers its network-layer errors 1 to 99 and puts proxy, content and protocol errors
    // above. RemoteHostClosedError (2) therefore counts as a broken transfer, while
    // ContentNotFoundError (203) does not and its body is still read.
    const int code = int(error);
    return (code >= 1 && code <= 99) || error == QNetworkReply::ProtocolFailure;
}

} // namespace

QUrl MerlonApi::defaultBaseUrl()
{
    return QUrl(QString::fromUtf8(settings::apiBaseUrl));
}

MerlonApi::MerlonApi(QUrl baseUrl, Timeouts timeouts)
    : m_baseUrl(std::move(baseUrl)), m_timeouts(timeouts)
{
}

MerlonApi::~MerlonApi() = default;

QByteArray MerlonApi::deviceRequestBody(const QString &deviceId, const QString &name, const QString &publicKey)
{
    json::Value body = json::Value::object();
    if (!deviceId.isEmpty())
        body.append(QStringLiteral("device_id"), json::Value::string(deviceId));
    // The name is written even when empty, unlike its two neighbours: with both of them empty the
    // body is just {"name":"Merlon Linux"}.
    body.append(QStringLiteral("name"), json::Value::string(name));
    if (!publicKey.isEmpty())
        body.append(QStringLiteral("public_key"), json::Value::string(publicKey));
    return body.toCompactJson();
}

bool MerlonApi::isJsonMediaType(const QByteArray &contentType)
{
    // Parameters go first, then blanks and case: "Application/Problem+JSON ; charset=utf-8" is
    // compared as "application/problem+json".
    QByteArray type = contentType;
    const qsizetype semicolon = type.indexOf(';');
    if (semicolon >= 0)
        type.truncate(semicolon);
    type = type.trimmed().toLower();
    if (type == "application/json" || type == "text/json")
        return true;
    const qsizetype slash = type.indexOf('/');
    // The 5 is the length of "+json", so at least one character must stand between the slash and
    // the suffix: "a/b+json" (8 > 7) passes, "a/+json" (7 > 7) does not.
    return slash > 0 && type.size() > slash + 1 + 5 && type.endsWith("+json");
}

QCoro::Task<Provisioning> MerlonApi::createDevice(QString accessToken, QString deviceId, QString name,
                                                  QString publicKey)
{
    // Trailing slashes are dropped so that a base path of "/v1/" or "/v1" gives "/v1/devices"
    // either way, and an empty path gives "/devices".
    QUrl url = m_baseUrl;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/devices"));

    // Qt writes header values as given: a line break in the token would add headers of its own.
    for (const QChar c : accessToken)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            throw MerlonApiException(kInvalidToken);

    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json");
    request.setRawHeader("authorization", "Bearer " + accessToken.toUtf8());

    const HttpLimits limits{m_timeouts.connect, m_timeouts.receive};
    const HttpOutcome outcome =
        co_await sendBounded(m_network.get(), request, "POST", deviceRequestBody(deviceId, name, publicKey), limits);

    // Every stop but None throws here without a status, so the code below handles only exchanges
    // that ran to their end.
    switch (outcome.stop) {
    case HttpOutcome::Stop::None:
        break;
    case HttpOutcome::Stop::ConnectTimeout:
    case HttpOutcome::Stop::ReceiveTimeout:
    case HttpOutcome::Stop::NoAnswer:
        throw MerlonApiException(timeoutDescription(outcome, limits));
    case HttpOutcome::Stop::TooLarge:
        qCWarning(lcProvisioning) << "Provisioning answer refused: larger than" << limits.maxBody
                                  << "bytes";
        throw MerlonApiException(kAnswerTooLarge);
    case HttpOutcome::Stop::Lost:
        throw MerlonApiException(kUnknownNetworkError);
    }

    const QNetworkReply::NetworkError error = outcome.error;
    // Without a status there was no HTTP answer to judge. Qt's error text is shown only if the
    // connection never opened; later failures are logged with their number and shown as the
    // generic text.
    if (!outcome.status) {
        if (!outcome.connected && isConnectFailure(error))
            throw MerlonApiException(QStringLiteral("Connection error: %1").arg(outcome.errorString));
        qCWarning(lcProvisioning) << "Provisioning request failed without an answer (network error"
                                  << int(error) << ")";
        throw MerlonApiException(kUnknownNetworkError);
    }
    // Must come before the body is read: a connection lost halfway can leave a 200 with a
    // truncated body.
    if (isTransferFailure(error)) {
        // The answer began but its transfer broke.
        qCWarning(lcProvisioning) << "Provisioning answer broke off (network error" << int(error) << ")";
        throw MerlonApiException(kUnknownNetworkError);
    }

    const int status = *outcome.status;
    const QByteArray &body = outcome.body;
    std::optional<json::Value> decoded; // set for a non-empty JSON answer
    // A body of another media type stays undecoded rather than failing, so an HTML error page with
    // status 502 still ends as "Request failed with status code 502".
    if (!body.isEmpty() && isJsonMediaType(outcome.contentType)) {
        decoded = json::parse(body);
        if (!decoded)
            throw MerlonApiException(kUnknownNetworkError);
    }

    if (status >= 200 && status <= 299) {
        // A 204, or a 200 whose body is the JSON literal null, counts as an empty answer.
        if (body.isEmpty() || (decoded && decoded->isNull()))
            throw MerlonApiException(kEmptyAnswer);
        if (!decoded || !decoded->isObject())
            throw MerlonApiException(kUnknownNetworkError);
        co_return Provisioning::fromJson(*decoded);
    }

    if (decoded && decoded->isObject()) {
        const json::Value *message = decoded->find(QStringLiteral("statusMessage"));
        // The status goes along even when the service gives no reason, so a bare 401 still
        // triggers the session refresh in registerDevice.
        if (!message || message->isNull())
            throw MerlonApiException(kUnknownApiError, status);
        if (message->isString())
            throw MerlonApiException(readableServiceText(message->toString()), status);
        // A message that is not a string is shown as its JSON text: {"statusMessage":{"code":7}}
        // reads {"code":7}.
        throw MerlonApiException(readableServiceText(QString::fromUtf8(message->toCompactJson())), status);
    }
    throw MerlonApiException(QStringLiteral("Request failed with status code %1").arg(status), status);
}

} // namespace merlon
