// Client of the provisioning API: registers this installation's device and gets back its
// tunnel addresses and VPN server.
//
// createDevice POSTs {"device_id","name","public_key"} (compact, in that order; device_id and
// public_key left out when empty) to <base URL>/devices with "authorization: Bearer <token>",
// also with an empty token (the field is then "Bearer": HTTP drops the blank that ends it, and
// Qt 6.8 does not send it), so the service's own refusal reaches the user.
// Every failure of the exchange becomes MerlonApiException with the text for the user: the
// HTTP layer's English description (connection failure, connect or receive time-out, refused
// status), the API's "statusMessage", or one of our fixed French texts. The format error of
// Provisioning::fromJson passes through unchanged. Nothing is retried; TLS certificates are
// verified. A token holding control characters (which would end the header line) is refused
// before anything is sent.
//
// The exchange runs through sendBounded (bounded_http.h): redirects are not followed (a 3xx is
// a refused status), the connect and receive time-outs bound every wait, and an answer over
// 1 MiB is refused ("Réponse API trop volumineuse."). A "statusMessage" is shown cut to a
// readable length.
#pragma once

#include "bounded_http.h"
#include "errors.h"
#include "provisioning.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>

namespace merlon {

class MerlonApiException : public MerlonError {
public:
    using MerlonError::MerlonError;
    // A refusal by the API with this HTTP status (the message is still the user's text).
    MerlonApiException(QString message, int status) : MerlonError(std::move(message)), m_status(status) {}
    // The API's HTTP status when it answered with a refusal; 0 for every other failure.
    [[nodiscard]] int httpStatus() const { return m_status; }

private:
    int m_status = 0;
};

struct MerlonApiTimeouts {
    std::chrono::milliseconds connect{12000};
    std::chrono::milliseconds receive{20000};
};

class MerlonApi {
public:
    using Timeouts = MerlonApiTimeouts;

    // The build's provisioning API base URL.
    [[nodiscard]] static QUrl defaultBaseUrl();

    explicit MerlonApi(QUrl baseUrl = defaultBaseUrl(), Timeouts timeouts = Timeouts());
    ~MerlonApi();
    MerlonApi(const MerlonApi &) = delete;
    MerlonApi &operator=(const MerlonApi &) = delete;

    [[nodiscard]] QCoro::Task<Provisioning> createDevice(QString accessToken, QString deviceId,
                                                         QString name, QString publicKey);

    // The request body createDevice sends.
    [[nodiscard]] static QByteArray deviceRequestBody(const QString &deviceId, const QString &name,
                                                      const QString &publicKey);
    // True for "application/json", "text/json" and any "<type>/<subtype>+json", parameters
    // and case ignored.
    [[nodiscard]] static bool isJsonMediaType(const QByteArray &contentType);

private:
    QUrl m_baseUrl;
    Timeouts m_timeouts;
    LazyNetworkAccess m_network;
};

} // namespace merlon
