// One HTTP exchange with every wait and every byte bounded, shared by the clients of the hosted
// services (authentication and provisioning).
//
// - Redirects are never followed: a 3xx is an answer like any other. Following one would send
//   the body (a password, a refresh token) and the credential headers to a URL the user never
//   configured.
// - The connect time-out runs from the start until the connection carries the request; the
//   receive time-out then bounds the wait for the answer to begin and every pause between two
//   pieces of it. Either one aborts the exchange. Qt says nothing when a request without a body
//   has been sent, so such a request gets one deadline of both time-outs together for its
//   answer to begin (NoAnswer), and the receive time-out after that.
// - The answer's body is read as it arrives and the exchange is aborted as soon as it would
//   exceed `maxBody` (a declared length above it is refused before any of the body is read), so
//   a hostile server cannot make the client hold more than that.
//
// - While "always require the VPN" blocks traffic, the request goes to the address the helper
//   pinned for its host, the name kept for HTTP and TLS (pinned_route.h).
//
// sendBounded never raises: the outcome says what happened, and each client turns it into its
// own error texts.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace merlon {

// A network access manager made when the first request needs it. An app that opens on a kept
// session with a valid token sends nothing at start, and the manager's set-up would then be
// start-up time and memory spent for nothing.
class LazyNetworkAccess {
public:
    LazyNetworkAccess();
    ~LazyNetworkAccess();
    LazyNetworkAccess(const LazyNetworkAccess &) = delete;
    LazyNetworkAccess &operator=(const LazyNetworkAccess &) = delete;

    QNetworkAccessManager &get();

private:
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

struct HttpLimits {
    std::chrono::milliseconds connect{12000};
    std::chrono::milliseconds receive{20000};
    qint64 maxBody = 1024 * 1024; // far above any answer of these services
};

struct HttpOutcome {
    enum class Stop {
        None,           // the exchange ran to its end (with or without an answer: see status)
        ConnectTimeout, // no connection carried the request in time
        ReceiveTimeout, // the answer did not begin, or paused, for too long
        NoAnswer,       // a request without a body: its answer did not begin in time
        TooLarge,       // the body would have exceeded the limit
        Lost,           // the reply vanished before it finished
    };
    Stop stop = Stop::None;
    bool connected = false;          // the connection carried something
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;             // Qt's description of `error`
    std::optional<int> status;       // the HTTP status, when an answer began
    QByteArray contentType;
    QByteArray body;                 // at most HttpLimits::maxBody bytes
};

// Sends `body` (a null array for none) with `verb` and waits for the outcome.
[[nodiscard]] QCoro::Task<HttpOutcome> sendBounded(QNetworkAccessManager &network, QNetworkRequest request,
                                                   QByteArray verb, QByteArray body, HttpLimits limits);

// "1 second", "12 seconds", "0.25 seconds": the length of a time-out in its descriptions.
[[nodiscard]] QString durationText(std::chrono::milliseconds duration);

// The English description of a time-out that stopped an exchange ("Connection timed out after
// 12 seconds", "Receive timed out after 20 seconds", "No answer within 32 seconds"); empty for
// any other stop.
[[nodiscard]] QString timeoutDescription(const HttpOutcome &outcome, const HttpLimits &limits);

// A service's own text cut to a length a person reads in a message: at most `maxChars`
// characters, cut at a word boundary when there is one near the end, then "…". A text within
// the limit is given back unchanged.
[[nodiscard]] QString readableServiceText(const QString &text, int maxChars = 300);

} // namespace merlon
