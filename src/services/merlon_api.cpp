#include "merlon_api.h"

#include "deferred.h"
#include "json_reader.h"
#include "logger.h"
#include "merlon_build_settings.h"

#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

namespace merlon {

namespace {

const QString kEmptyAnswer = QStringLiteral("Reponse API vide.");
const QString kUnknownNetworkError = QStringLiteral("Erreur reseau inconnue.");
const QString kUnknownApiError = QStringLiteral("Erreur API inconnue.");
const QString kInvalidToken = QStringLiteral("Jeton de session invalide.");

QString durationText(std::chrono::milliseconds duration)
{
    QString seconds = QLocale::c().toString(double(duration.count()) / 1000.0, 'f', 3);
    while (seconds.endsWith(QLatin1Char('0')))
        seconds.chop(1);
    if (seconds.endsWith(QLatin1Char('.')))
        seconds.chop(1);
    return seconds == QLatin1String("1") ? QStringLiteral("1 second") : seconds + QStringLiteral(" seconds");
}

// Failures that happen before a connection exists: the connection could not be opened.
bool isConnectFailure(QNetworkReply::NetworkError error)
{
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
    const int code = int(error);
    return (code >= 1 && code <= 99) || error == QNetworkReply::ProtocolFailure;
}

} // namespace

QUrl MerlonApi::defaultBaseUrl()
{
    return QUrl(QString::fromUtf8(settings::apiBaseUrl));
}

MerlonApi::MerlonApi(QUrl baseUrl, Timeouts timeouts)
    : m_baseUrl(std::move(baseUrl)), m_timeouts(timeouts), m_network(std::make_unique<QNetworkAccessManager>())
{
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

MerlonApi::~MerlonApi() = default;

QByteArray MerlonApi::deviceRequestBody(const QString &deviceId, const QString &name, const QString &publicKey)
{
    json::Value body = json::Value::object();
    if (!deviceId.isEmpty())
        body.append(QStringLiteral("device_id"), json::Value::string(deviceId));
    body.append(QStringLiteral("name"), json::Value::string(name));
    if (!publicKey.isEmpty())
        body.append(QStringLiteral("public_key"), json::Value::string(publicKey));
    return body.toCompactJson();
}

bool MerlonApi::isJsonMediaType(const QByteArray &contentType)
{
    QByteArray type = contentType;
    const qsizetype semicolon = type.indexOf(';');
    if (semicolon >= 0)
        type.truncate(semicolon);
    type = type.trimmed().toLower();
    if (type == "application/json" || type == "text/json")
        return true;
    const qsizetype slash = type.indexOf('/');
    return slash > 0 && type.size() > slash + 1 + 5 && type.endsWith("+json");
}

QCoro::Task<Provisioning> MerlonApi::createDevice(QString accessToken, QString deviceId, QString name,
                                                  QString publicKey)
{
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
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    const auto connectTimeout = m_timeouts.connect;
    const auto receiveTimeout = m_timeouts.receive;
    QPointer<QNetworkReply> reply = m_network->post(request, deviceRequestBody(deviceId, name, publicKey));

    enum class Clock { None, Connect, Receive };
    Clock expired = Clock::None;
    bool connected = false;
    Deferred<bool> finished;
    QTimer connectClock;
    QTimer receiveClock;
    connectClock.setSingleShot(true);
    receiveClock.setSingleShot(true);

    // Anything the connection carries proves it is open; each piece of the answer restarts
    // the receive clock.
    auto progress = [&] {
        connected = true;
        connectClock.stop();
        receiveClock.start(receiveTimeout);
    };
    auto expire = [&](Clock which) {
        if (expired == Clock::None && reply && reply->isRunning()) {
            expired = which;
            reply->abort();
        }
    };
    // Resumed from the event loop, never from inside a signal of the reply or a clock.
    auto settle = [finished](bool ok) mutable {
        QTimer::singleShot(0, [finished, ok]() mutable { finished.resolve(ok); });
    };
    QObject::connect(&connectClock, &QTimer::timeout, &connectClock, [&] { expire(Clock::Connect); });
    QObject::connect(&receiveClock, &QTimer::timeout, &receiveClock, [&] { expire(Clock::Receive); });
    QObject::connect(reply, &QNetworkReply::requestSent, &connectClock, progress);
    QObject::connect(reply, &QNetworkReply::encrypted, &connectClock, progress);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &connectClock, progress);
    QObject::connect(reply, &QNetworkReply::readyRead, &connectClock, progress);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &connectClock, [&](qint64 received, qint64) {
        if (received > 0)
            progress();
    });
    QObject::connect(reply, &QNetworkReply::finished, &connectClock, [settle]() mutable { settle(true); });
    QObject::connect(reply, &QObject::destroyed, &connectClock, [settle]() mutable { settle(false); });
    connectClock.start(connectTimeout);

    const bool completed = co_await finished;
    connectClock.stop();
    receiveClock.stop();
    if (!completed || !reply)
        throw MerlonApiException(kUnknownNetworkError);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(reply.data(),
                                                                    [](QNetworkReply *r) { r->deleteLater(); });

    if (expired == Clock::Connect)
        throw MerlonApiException(QStringLiteral("Connection timed out after %1").arg(durationText(connectTimeout)));
    if (expired == Clock::Receive)
        throw MerlonApiException(QStringLiteral("Receive timed out after %1").arg(durationText(receiveTimeout)));

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        if (!connected && isConnectFailure(error))
            throw MerlonApiException(QStringLiteral("Connection error: %1").arg(reply->errorString()));
        logger().log(LogLevel::Warning, [error] {
            return QStringLiteral("Provisioning request failed without an answer (network error %1)").arg(int(error));
        });
        throw MerlonApiException(kUnknownNetworkError);
    }
    if (isTransferFailure(error)) {
        // The answer began but its transfer broke.
        logger().log(LogLevel::Warning, [error] {
            return QStringLiteral("Provisioning answer broke off (network error %1)").arg(int(error));
        });
        throw MerlonApiException(kUnknownNetworkError);
    }

    const int status = statusAttribute.toInt();
    const QByteArray body = reply->readAll();
    std::optional<json::Value> decoded; // set for a non-empty JSON answer
    if (!body.isEmpty() && isJsonMediaType(reply->rawHeader("content-type"))) {
        decoded = json::parse(body);
        if (!decoded)
            throw MerlonApiException(kUnknownNetworkError);
    }

    if (status >= 200 && status <= 299) {
        if (body.isEmpty() || (decoded && decoded->isNull()))
            throw MerlonApiException(kEmptyAnswer);
        if (!decoded || !decoded->isObject())
            throw MerlonApiException(kUnknownNetworkError);
        co_return Provisioning::fromJson(*decoded);
    }

    if (decoded && decoded->isObject()) {
        const json::Value *message = decoded->find(QStringLiteral("statusMessage"));
        if (!message || message->isNull())
            throw MerlonApiException(kUnknownApiError);
        if (message->isString())
            throw MerlonApiException(message->toString());
        throw MerlonApiException(QString::fromUtf8(message->toCompactJson()));
    }
    throw MerlonApiException(QStringLiteral("Request failed with status code %1").arg(status));
}

} // namespace merlon
