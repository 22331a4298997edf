#include "auth_client.h"

#include "async.h"
#include "bounded_http.h"
#include "clock_jump_watcher.h"
#include "log_categories.h"
#include "secure_store.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#ifdef Q_OS_LINUX
#include <time.h>
#endif

namespace merlon {

namespace {

AuthClient *g_client = nullptr;

// Milliseconds on a clock that nobody sets and that keeps counting while the machine sleeps.
qint64 bootClockMs()
{
#ifdef Q_OS_LINUX
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
#endif
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One answer of the service: status 0 when none came (transportError then says why).
struct Answer {
    int status = 0;
    QByteArray body;
    QString transportError;

    [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
};

std::optional<QString> optionalText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<AuthUser> userFromJson(const QJsonObject &json)
{
    AuthUser user;
    user.id = json.value(QStringLiteral("id")).toString();
    if (user.id.isEmpty())
        return std::nullopt;
    user.email = optionalText(json, QStringLiteral("email"));
    user.createdAt = json.value(QStringLiteral("created_at")).toString();
    user.lastSignInAt = optionalText(json, QStringLiteral("last_sign_in_at"));
    return user;
}

QJsonObject userToJson(const AuthUser &user)
{
    QJsonObject json{{QStringLiteral("id"), user.id}, {QStringLiteral("created_at"), user.createdAt}};
    if (user.email)
        json.insert(QStringLiteral("email"), *user.email);
    if (user.lastSignInAt)
        json.insert(QStringLiteral("last_sign_in_at"), *user.lastSignInAt);
    return json;
}

// A session from the service's token answer (or from the kept copy, which has the same shape).
// `now` fills expires_at when the answer gives only expires_in.
std::optional<AuthSession> sessionFromJson(const QJsonObject &json, qint64 now)
{
    AuthSession session;
    session.accessToken = json.value(QStringLiteral("access_token")).toString();
    session.refreshToken = json.value(QStringLiteral("refresh_token")).toString();
    session.tokenType = json.value(QStringLiteral("token_type")).toString(QStringLiteral("bearer"));
    session.expiresIn = json.value(QStringLiteral("expires_in")).toInteger();
    session.expiresAt = json.value(QStringLiteral("expires_at")).toInteger();
    if (session.expiresAt <= 0 && session.expiresIn > 0)
        session.expiresAt = now + session.expiresIn;
    const auto user = userFromJson(json.value(QStringLiteral("user")).toObject());
    if (session.accessToken.isEmpty() || session.refreshToken.isEmpty() || session.expiresAt <= 0 || !user)
        return std::nullopt;
    session.user = *user;
    return session;
}

// The kept copy also says when the token expires by this machine's own clock
// ("local_expires_at"): a later run compares that, not the service's expires_at, with the same
// clock, so an offset between the two clocks does not count.
QByteArray sessionToJson(const AuthSession &session, qint64 localExpiresAt)
{
    const QJsonObject json{{QStringLiteral("access_token"), session.accessToken},
                           {QStringLiteral("refresh_token"), session.refreshToken},
                           {QStringLiteral("token_type"), session.tokenType},
                           {QStringLiteral("expires_in"), session.expiresIn},
                           {QStringLiteral("expires_at"), session.expiresAt},
                           {QStringLiteral("local_expires_at"), localExpiresAt},
                           {QStringLiteral("user"), userToJson(session.user)}};
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// A kept copy: the session and its expiry by the local wall clock.
struct KeptSession {
    AuthSession session;
    qint64 localExpiresAt = 0;
};

std::optional<KeptSession> keptFromText(const QString &text, qint64 now)
{
    const QJsonObject json = QJsonDocument::fromJson(text.toUtf8()).object();
    const auto session = sessionFromJson(json, now);
    if (!session)
        return std::nullopt;
    // Copies kept by earlier versions have only the service's expiry.
    const qint64 local = json.value(QStringLiteral("local_expires_at")).toInteger();
    return KeptSession{*session, local > 0 ? local : session->expiresAt};
}

// A refresh is "refused" when the service itself said no to the token: 400, 401 or 403 with the
// service's own error object. Anything else leaves the session as it is: no answer, a time-out
// or rate limit (408, 429), the service failing on its side (5xx), or a proxy's page in between.
bool isRefusal(const Answer &answer)
{
    if (answer.status != 400 && answer.status != 401 && answer.status != 403)
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body);
    if (!document.isObject())
        return false;
    const QJsonObject json = document.object();
    for (const char *key : {"error_code", "msg", "message", "error_description", "error"}) {
        if (json.contains(QLatin1String(key)))
            return true;
    }
    return false;
}

const QString kAnswerTooLarge = QStringLiteral("Réponse du service d’authentification trop volumineuse.");

} // namespace

struct AuthClient::Private {
    SecureStore *store = nullptr;
    LazyNetworkAccess network;
    QUrl baseUrl;
    QString anonKey;
    std::optional<AuthSession> session;
    // The current token's lifetime, when it counts as expired on the steady clock, and when it
    // expires by the wall clock (kept with the session for the next run).
    qint64 lifetimeMs = 0;
    qint64 expiresSteady = 0;
    qint64 localExpiresAt = 0;
    // When the last refresh began, on the steady clock.
    std::optional<qint64> lastRefreshStart;
    // The kept session waits for its due refresh's outcome.
    bool settling = false;
    // The text of the last refresh that failed without an outcome.
    QString lastRefreshFailure;
    std::optional<AuthStreamItem> latest;
    QTimer refreshTimer;
    bool refreshing = false;
    // Refreshes failed in a row without an answer that settles the session; sets the backoff.
    int failedRefreshes = 0;
    HttpLimits limits;
    std::function<qint64()> now = [] { return QDateTime::currentSecsSinceEpoch(); };
    std::function<qint64()> steadyNow = bootClockMs;
    qint64 refreshMargin = 60;
    int retryDelay = 30'000;
    int maxRetryDelay = 15 * 60'000;

    QUrl url(const QString &path, const QUrlQuery &query = {}) const
    {
        QUrl result = baseUrl;
        QString base = result.path();
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        result.setPath(base + QStringLiteral("/auth/v1") + path);
        result.setQuery(query);
        return result;
    }

    // One request to the service; never raises.
    QCoro::Task<Answer> send(QByteArray verb, QUrl url, QByteArray body, QString bearer)
    {
        QNetworkRequest request(url);
        request.setRawHeader("apikey", anonKey.toUtf8());
        request.setRawHeader("Accept", "application/json");
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
        if (!body.isNull())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const HttpOutcome outcome = co_await sendBounded(network.get(), request, verb, body, limits);
        Answer answer;
        switch (outcome.stop) {
        case HttpOutcome::Stop::None:
        case HttpOutcome::Stop::Lost:
            break;
        case HttpOutcome::Stop::ConnectTimeout:
        case HttpOutcome::Stop::ReceiveTimeout:
        case HttpOutcome::Stop::NoAnswer:
            answer.transportError = timeoutDescription(outcome, limits);
            co_return answer;
        case HttpOutcome::Stop::TooLarge:
            answer.transportError = kAnswerTooLarge;
            co_return answer;
        }
        if (!outcome.status) {
            answer.transportError = outcome.errorString;
            co_return answer;
        }
        answer.status = *outcome.status;
        answer.body = outcome.body;
        co_return answer;
    }

    // A session just issued by the service for a request sent at `sentSteady` / `sentWall`:
    // the token was issued after the request left, so its lifetime counted from then is safe.
    void takeIssued(const AuthSession &issued, qint64 sentSteady, qint64 sentWall)
    {
        const qint64 lifetime = issued.expiresIn > 0 ? issued.expiresIn : std::max<qint64>(0, issued.expiresAt - sentWall);
        session = issued;
        lifetimeMs = lifetime * 1000;
        expiresSteady = sentSteady + lifetimeMs;
        localExpiresAt = sentWall + lifetime;
    }

    // A session from the kept copy: what is left of it by the wall clock, never more than its
    // lifetime, counted from now on the steady clock.
    void takeKept(const KeptSession &kept)
    {
        const qint64 wall = now();
        const qint64 lifetime = kept.session.expiresIn > 0 ? kept.session.expiresIn
                                                           : std::max<qint64>(0, kept.session.expiresAt - wall);
        const qint64 left = std::min(kept.localExpiresAt - wall, lifetime);
        session = kept.session;
        lifetimeMs = lifetime * 1000;
        expiresSteady = steadyNow() + left * 1000;
        localExpiresAt = kept.localExpiresAt;
    }

    // When the refresh is due: refreshMargin before expiry, but at most a quarter of the
    // lifetime before, so that a short-lived token is still refreshed about once per lifetime.
    [[nodiscard]] qint64 dueSteady() const
    {
        return expiresSteady - std::min(refreshMargin * 1000, lifetimeMs / 4);
    }
    [[nodiscard]] bool isDue() const { return session && steadyNow() >= dueSteady(); }
    [[nodiscard]] bool isExpired() const { return session && steadyNow() >= expiresSteady; }

    // The wait before the next try after `failures` failed refreshes in a row: retryDelay,
    // doubled at each further failure, at most maxRetryDelay.
    [[nodiscard]] int backoff(int failures) const
    {
        qint64 delay = retryDelay;
        for (int i = 1; i < failures && delay < maxRetryDelay; ++i)
            delay *= 2;
        return int(std::min<qint64>(delay, std::max(maxRetryDelay, retryDelay)));
    }
};
AuthClient::AuthClient(SecureStore *store, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->store = store;
    d->refreshTimer.setSingleShot(true);
    connect(&d->refreshTimer, &QTimer::timeout, this, [this] { spawn(refreshSession()); });
    auto *watcher = new ClockJumpWatcher(this);
    connect(watcher, &ClockJumpWatcher::jumped, this, &AuthClient::recheckExpiry);
}

AuthClient::~AuthClient()
{
    if (g_client == this)
        g_client = nullptr;
}

AuthClient *AuthClient::instance() { return g_client; }
void AuthClient::setInstance(AuthClient *client) { g_client = client; }

QString AuthClient::errorMessage(int status, const QByteArray &body, const QString &transportError)
{
    if (status == 0)
        return transportError;
    if (body.isEmpty())
        return QStringLiteral("Received an empty response with status code ") + QString::number(status);
    if (status >= 500)
        return readableServiceText(QString::fromUtf8(body));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("Failed to decode error response");
    const QJsonObject json = document.object();
    for (const char *key : {"msg", "message", "error_description", "error"}) {
        if (auto text = optionalText(json, QString::fromLatin1(key)))
            return readableServiceText(*text);
    }
    return readableServiceText(QString::fromUtf8(body));
}

void AuthClient::publish(AuthStreamItem item)
{
    d->latest = item;
    Q_EMIT streamItem(item);
}

void AuthClient::scheduleRefresh()
{
    d->refreshTimer.stop();
    if (!d->session)
        return;
    qint64 at = d->dueSteady();
    // Whatever the service answers, refreshes never follow each other closer than this.
    if (d->lastRefreshStart)
        at = std::max(at, *d->lastRefreshStart + kMinRefreshGapMs);
    const qint64 ms = std::clamp<qint64>(at - d->steadyNow(), 0, INT_MAX);
    d->refreshTimer.start(int(ms));
}

void AuthClient::recheckExpiry()
{
    // A backoff after failures keeps its own pace; a refresh under way will re-arm the timer.
    if (!d->session || d->refreshing || d->failedRefreshes > 0)
        return;
    scheduleRefresh();
}

// Writes the kept copy, or deletes it for none. Raises the store's error.
QCoro::Task<void> AuthClient::keepSession(const std::optional<AuthSession> &session)
{
    if (session)
        co_await d->store->write(sessionStorageKey(), QString::fromUtf8(sessionToJson(*session, d->localExpiresAt)));
    else
        co_await d->store->remove(sessionStorageKey());
}

QCoro::Task<void> AuthClient::initialize(QUrl baseUrl, QString anonKey)
{
    d->baseUrl = std::move(baseUrl);
    d->anonKey = std::move(anonKey);

    std::optional<KeptSession> kept;
    try {
        const std::optional<QString> text = co_await d->store->read(sessionStorageKey());
        if (text && !text->isEmpty()) {
            kept = keptFromText(*text, d->now());
            if (!kept)
                qCWarning(lcAuth, "The kept session is unreadable; starting signed out");
        }
    } catch (const std::exception &e) {
        const QString reason = errorText(e);
        qCWarning(lcAuth).noquote() << "Cannot read the kept session:" << reason;
    }

    if (!kept) {
        publish({AuthChangeEvent::InitialSession, std::nullopt, std::nullopt});
        co_return;
    }
    // The kept session is current at once, expired or not: start-up never waits on the network.
    // A due one is refreshed right after (the timer fires at once) and is "settling" until then,
    // so that nothing uses its old token; the outcome follows on the stream like any refresh's.
    d->takeKept(*kept);
    d->settling = d->isDue();
    publish({AuthChangeEvent::InitialSession, d->session, std::nullopt});
    scheduleRefresh();
}

std::optional<AuthSession> AuthClient::currentSession() const { return d->session; }
bool AuthClient::settling() const { return d->settling; }

QCoro::Task<QString> AuthClient::accessToken()
{
    QPointer<AuthClient> self(this);
    if (d->session && (d->settling || d->isDue()))
        co_await refreshSession();
    if (!self || !d->session)
        throw AuthException(QStringLiteral("Votre session a pris fin. Connectez-vous à nouveau."));
    if (d->isExpired()) {
        throw AuthException(d->lastRefreshFailure.isEmpty()
                                ? QStringLiteral("Votre session a expiré et n’a pas pu être renouvelée.")
                                : d->lastRefreshFailure);
    }
    // A copy: co_return moves from what it is given.
    const QString token = d->session->accessToken;
    co_return token;
}
std::optional<AuthStreamItem> AuthClient::latestItem() const { return d->latest; }

QMetaObject::Connection AuthClient::listen(QObject *context,
                                           std::function<void(const AuthStreamItem &)> listener)
{
    if (d->latest)
        listener(*d->latest);
    return connect(this, &AuthClient::streamItem, context, listener);
}

QCoro::Task<AuthSession> AuthClient::signInWithPassword(QString email, QString password)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("password"));
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                                      {QStringLiteral("password"), password}})
                                .toJson(QJsonDocument::Compact);
    const qint64 sentSteady = d->steadyNow();
    const qint64 sentWall = d->now();
    const Answer answer = co_await d->send("POST", d->url(QStringLiteral("/token"), query), body, {});
    if (!answer.ok())
        throw AuthException(errorMessage(answer.status, answer.body, answer.transportError));
    const auto session = sessionFromJson(QJsonDocument::fromJson(answer.body).object(), sentWall);
    if (!session)
        throw MerlonError(QStringLiteral("The authentication service sent an unreadable session"));

    d->takeIssued(*session, sentSteady, sentWall);
    d->settling = false;
    d->lastRefreshStart.reset();
    d->failedRefreshes = 0;
    std::optional<QString> keepFailure;
    try {
        co_await keepSession(session);
    } catch (const std::exception &e) {
        // Signed in for this run; the next start will ask again.
        keepFailure = errorText(e);
    }
    scheduleRefresh();
    publish({AuthChangeEvent::SignedIn, session, std::nullopt});
    if (keepFailure)
        publish({std::nullopt, std::nullopt, keepFailure});
    co_return *session;
}

QCoro::Task<void> AuthClient::signOut()
{
    const std::optional<AuthSession> session = d->session;
    d->session.reset();
    d->settling = false;
    d->refreshTimer.stop();
    d->failedRefreshes = 0;
    std::exception_ptr keepFailure;
    try {
        co_await keepSession(std::nullopt);
    } catch (...) {
        keepFailure = std::current_exception();
    }
    publish({AuthChangeEvent::SignedOut, std::nullopt, std::nullopt});

    if (session) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("local"));
        const Answer answer = co_await d->send("POST", d->url(QStringLiteral("/logout"), query), QByteArray(""),
                                               session->accessToken);
        const bool ignored = answer.status == 401 || answer.status == 403 || answer.status == 404;
        if (!answer.ok() && !ignored)
            throw AuthException(errorMessage(answer.status, answer.body, answer.transportError));
    }
    if (keepFailure)
        std::rethrow_exception(keepFailure);
}

QCoro::Task<void> AuthClient::refreshIfDue()
{
    if (d->isDue())
        co_await refreshSession();
}

QCoro::Task<void> AuthClient::refreshSession()
{
    if (!d->session)
        co_return;
    if (d->refreshing) {
        co_await qCoro(this, &AuthClient::refreshSettled);
        co_return;
    }
    d->refreshing = true;
    QPointer<AuthClient> self(this);
    co_await runRefresh();
    if (!self)
        co_return;
    d->refreshing = false;
    d->settling = false;
    Q_EMIT refreshSettled();
}

QCoro::Task<void> AuthClient::runRefresh()
{
    QPointer<AuthClient> self(this);
    AuthSession used = *d->session;
    d->lastRefreshStart = d->steadyNow();

    // Another process on the same kept session (the command-line client) may have refreshed it
    // already: refresh tokens rotate, so ours is then the revoked one, and sending it once the
    // service's reuse interval has passed would revoke the whole session. Look first, and take
    // a newer kept copy of the same user instead. Expiries are whole seconds: a copy written
    // in the same second as ours, with another token, is the later write.
    std::optional<KeptSession> kept;
    try {
        const std::optional<QString> text = co_await d->store->read(sessionStorageKey());
        if (text && !text->isEmpty())
            kept = keptFromText(*text, d->now());
    } catch (const std::exception &) {
        // Unreadable: nothing to take over; refresh our own.
    }
    if (!self || !d->session || d->session->refreshToken != used.refreshToken)
        co_return;
    if (kept && kept->session.user.id == used.user.id && kept->session.refreshToken != used.refreshToken
        && kept->localExpiresAt >= d->localExpiresAt) {
        qCInfo(lcAuth, "The session was refreshed elsewhere; taking the kept one");
        d->takeKept(*kept);
        d->failedRefreshes = 0;
        d->lastRefreshFailure.clear();
        if (!d->isDue()) {
            d->settling = false;
            scheduleRefresh();
            publish({AuthChangeEvent::TokenRefreshed, d->session, std::nullopt});
            co_return;
        }
        used = *d->session;
    }

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), used.refreshToken}})
                                .toJson(QJsonDocument::Compact);
    const qint64 sentSteady = d->steadyNow();
    const qint64 sentWall = d->now();
    const Answer answer = co_await d->send("POST", d->url(QStringLiteral("/token"), query), body, {});
    if (!self)
        co_return;
    // A sign-out or another sign-in during the wait wins over this refresh.
    if (!d->session || d->session->refreshToken != used.refreshToken)
        co_return;

    if (answer.ok()) {
        const auto session = sessionFromJson(QJsonDocument::fromJson(answer.body).object(), sentWall);
        if (session) {
            d->takeIssued(*session, sentSteady, sentWall);
            d->failedRefreshes = 0;
            d->lastRefreshFailure.clear();
            std::optional<QString> keepFailure;
            try {
                co_await keepSession(d->session);
            } catch (const std::exception &e) {
                keepFailure = errorText(e);
            }
            if (!self)
                co_return;
            d->settling = false;
            scheduleRefresh();
            publish({AuthChangeEvent::TokenRefreshed, d->session, std::nullopt});
            if (keepFailure)
                publish({std::nullopt, std::nullopt, keepFailure});
            co_return;
        }
    }

    if (isRefusal(answer)) {
        qCInfo(lcAuth, "The service refused the session's refresh; signing out");
        d->session.reset();
        d->refreshTimer.stop();
        try {
            co_await keepSession(std::nullopt);
        } catch (const std::exception &e) {
            const QString reason = errorText(e);
            qCWarning(lcAuth).noquote() << "Cannot remove the kept session:" << reason;
        }
        if (!self)
            co_return;
        d->settling = false;
        publish({AuthChangeEvent::SignedOut, std::nullopt, std::nullopt});
        co_return;
    }

    // Unreachable, slow, rate-limited, failing on its side, or an unreadable answer: keep the
    // session, say so and try again later, waiting longer after each failure in a row.
    const QString message = answer.ok()
        ? QStringLiteral("Failed to decode the refreshed session")
        : errorMessage(answer.status, answer.body, answer.transportError);
    ++d->failedRefreshes;
    qCWarning(lcAuth).noquote() << "The session's refresh failed (" << d->failedRefreshes
                                << "in a row), trying again later:" << message;
    d->lastRefreshFailure = message;
    d->settling = false;
    d->refreshTimer.start(d->backoff(d->failedRefreshes));
    publish({std::nullopt, std::nullopt, message});
}

void AuthClient::setClock(std::function<qint64()> nowSeconds) { d->now = std::move(nowSeconds); }
void AuthClient::setSteadyClock(std::function<qint64()> nowMilliseconds) { d->steadyNow = std::move(nowMilliseconds); }
void AuthClient::setRefreshMargin(qint64 seconds) { d->refreshMargin = seconds; }
qint64 AuthClient::refreshMargin() const { return d->refreshMargin; }
void AuthClient::setRetryDelay(int milliseconds) { d->retryDelay = milliseconds; }
void AuthClient::setMaxRetryDelay(int milliseconds) { d->maxRetryDelay = milliseconds; }
void AuthClient::setLimits(HttpLimits limits) { d->limits = limits; }
int AuthClient::retryDelay() const { return d->retryDelay; }
bool AuthClient::refreshTimerActive() const { return d->refreshTimer.isActive(); }
int AuthClient::refreshTimerInterval() const { return d->refreshTimer.interval(); }

} // namespace merlon
