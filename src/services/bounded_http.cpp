/*
 * Sends HTTP requests under time and size limits and turns limits and long service texts into
 * wording for people. sendBounded asks routedRequests for the routes and hands each in turn to
 * sendOne until one counts as reached or ends in a way that rules out another try. sendOne runs
 * one reply on two clocks, and its signal handlers share a single HttpOutcome in which the first
 * stop reason recorded wins. A caller can then pass that outcome, with the same limits, to
 * timeoutDescription.
 */
#include "bounded_http.h"

#include "deferred.h"
#include "pinned_route.h"

#include <QLocale>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

namespace merlon {

LazyNetworkAccess::LazyNetworkAccess() = default;
LazyNetworkAccess::~LazyNetworkAccess() = default;

// The manager belongs to the thread of the first call, so later calls must come from that thread
// too.
QNetworkAccessManager &LazyNetworkAccess::get()
{
    if (!m_manager)
        m_manager = std::make_unique<QNetworkAccessManager>();
    return *m_manager;
}

namespace {

// Suspends until the reply finishes or is destroyed, so `network` must outlive the whole wait.
QCoro::Task<HttpOutcome> sendOne(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body, HttpLimits limits)
{
    // A 3xx answer therefore comes back as an ordinary outcome carrying its own status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QPointer<QNetworkReply> reply = network.sendCustomRequest(request, verb, body);

    HttpOutcome outcome;
    Deferred<bool> finished;
    QTimer connectClock;
    QTimer receiveClock;
    connectClock.setSingleShot(true);
    receiveClock.setSingleShot(true);

    auto stop = [&](HttpOutcome::Stop why) {
        if (outcome.stop == HttpOutcome::Stop::None && reply && reply->isRunning()) {
            // Set before abort(), which emits finished at once: handlers that run during the abort
            // see the reason and leave the outcome alone.
            outcome.stop = why;
            reply->abort();
        }
    };
    // Anything the connection carries proves it is open; each piece of the answer restarts the
    // receive clock.
    auto progress = [&] {
        if (outcome.stop != HttpOutcome::Stop::None)
            return;
        outcome.connected = true;
        connectClock.stop();
        receiveClock.start(limits.receive);
    };
    auto take = [&] {
        if (!reply || outcome.stop != HttpOutcome::Stop::None)
            return;
        // With a limit of 100 and 90 bytes held, room is 10, so 11 waiting bytes stop a running
        // reply before they are read.
        const qint64 room = limits.maxBody - outcome.body.size();
        if (reply->bytesAvailable() > room) {
            stop(HttpOutcome::Stop::TooLarge);
            return;
        }
        outcome.body += reply->readAll();
    };
    // Resumed from the event loop, never from inside a signal of the reply or a clock.
    auto settle = [finished](bool ok) mutable {
        QTimer::singleShot(0, [finished, ok]() mutable { finished.resolve(ok); });
    };
    const bool bodyless = body.isEmpty();
    QObject::connect(&connectClock, &QTimer::timeout, &connectClock, [&] {
        stop(bodyless ? HttpOutcome::Stop::NoAnswer : HttpOutcome::Stop::ConnectTimeout);
    });
    QObject::connect(&receiveClock, &QTimer::timeout, &receiveClock, [&] { stop(HttpOutcome::Stop::ReceiveTimeout); });
    // connectClock is the context object of these handlers, so they are disconnected before the
    // locals they capture by reference go away.
    QObject::connect(reply, &QNetworkReply::requestSent, &connectClock, progress);
    QObject::connect(reply, &QNetworkReply::encrypted, &connectClock, progress);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &connectClock, [&] {
        progress();
        // A declared length over the limit ends the request before the body is downloaded.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limits.maxBody)
            stop(HttpOutcome::Stop::TooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &connectClock, [&] {
        progress();
        take();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &connectClock, [&](qint64 received, qint64) {
        if (received > 0)
            progress();
    });
    QObject::connect(reply, &QNetworkReply::finished, &connectClock, [settle]() mutable { settle(true); });
    // Without this the coroutine would wait forever if something else deleted the reply.
    QObject::connect(reply, &QObject::destroyed, &connectClock, [settle]() mutable { settle(false); });
    // A request without a body gets one joint deadline: limits of 10 s and 20 s give 30 s,
    // reported as NoAnswer, after which sendBounded tries no further route.
    connectClock.start(bodyless ? limits.connect + limits.receive : limits.connect);

    const bool completed = co_await finished;
    connectClock.stop();
    receiveClock.stop();
    if (!completed || !reply) {
        outcome.stop = HttpOutcome::Stop::Lost;
        co_return outcome;
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(reply.data(),
                                                                    [](QNetworkReply *r) { r->deleteLater(); });
    take();
    // A partial body must not pass for a whole answer.
    if (outcome.stop != HttpOutcome::Stop::None)
        outcome.body.clear();
    outcome.error = reply->error();
    outcome.errorString = reply->errorString();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        outcome.status = status.toInt();
    outcome.contentType = reply->rawHeader("content-type");
    co_return outcome;
}

} // namespace

QCoro::Task<HttpOutcome> sendBounded(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                     QByteArray body, HttpLimits limits)
{
    const QList<QNetworkRequest> routes = co_await routedRequests(std::move(request));
    HttpOutcome outcome;
    for (const QNetworkRequest &route : routes) {
        outcome = co_await sendOne(network, route, verb, body, limits);
        // Another address only while nothing has reached this one (its connection was refused,
        // unreachable or timed out): nothing was sent, so nothing is sent twice.
        if (outcome.connected || outcome.status
            || (outcome.stop != HttpOutcome::Stop::None && outcome.stop != HttpOutcome::Stop::ConnectTimeout))
            break;
    }
    co_return outcome;
}

// Three decimals guarantee a point, so stripping zeros cannot eat into the whole number: 30000 ms
// goes "30.000", "30.", "30 seconds", and 1500 ms gives "1.5 seconds".
QString durationText(std::chrono::milliseconds duration)
{
    QString seconds = QLocale::c().toString(double(duration.count()) / 1000.0, 'f', 3);
    while (seconds.endsWith(QLatin1Char('0')))
        seconds.chop(1);
    if (seconds.endsWith(QLatin1Char('.')))
        seconds.chop(1);
    return seconds == QLatin1String("1") ? QStringLiteral("1 second") : seconds + QStringLiteral(" seconds");
}

QString timeoutDescription(const HttpOutcome &outcome, const HttpLimits &limits)
{
    switch (outcome.stop) {
    case HttpOutcome::Stop::ConnectTimeout:
        return QStringLiteral("Connection timed out after %1").arg(durationText(limits.connect));
    case HttpOutcome::Stop::ReceiveTimeout:
        return QStringLiteral("Receive timed out after %1").arg(durationText(limits.receive));
    case HttpOutcome::Stop::NoAnswer:
        return QStringLiteral("No answer within %1").arg(durationText(limits.connect + limits.receive));
    // Stops that are not time-outs give an empty text.
    default:
        return {};
    }
}

QString readableServiceText(const QString &text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // One place is kept for the ellipsis. With maxChars 100 the cut holds 99; a last blank at 80
    // shortens it to 80, but one at 60 is not above 75, so the word is split instead.
    QString cut = text.left(maxChars - 1);
    const qsizetype blank = cut.lastIndexOf(QLatin1Char(' '));
    if (blank > maxChars * 3 / 4)
        cut.truncate(blank);
    // Never leave half of a surrogate pair at the end.
    if (!cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);
    return cut + QStringLiteral("…");
}

} // namespace merlon
