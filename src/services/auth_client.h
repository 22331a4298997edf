// The client of the hosted authentication service (REST API under /auth/v1 of the backend).
//
// One per process, initialised at start-up. initialize() completes once a session kept by an
// earlier run, if any, is the current session. The event stream announces every change of
// session; a new listener first receives the latest event.
//
// Session keeping: the session (access token, refresh token, expiry and user record) is kept
// across restarts as one JSON text in the secure store under sessionStorageKey(). The refresh
// token is a long-lived secret, so it never goes to a plain preferences file. Removing the
// kept session deletes the entry; an empty value (left by earlier versions) reads as none.
//
// Refresh: one single-shot timer is armed for refreshMargin() seconds before the access token
// expires (at once when that moment has passed). Refresh tokens rotate: each refresh gives a
// new one and the used one is refused afterwards, so at most one refresh runs at a time.
//   - accepted: the new session is kept and announced as TokenRefreshed;
//   - refused by the service (400, 401 or 403 with the service's error object): the session is
//     dropped, the kept copy removed, and SignedOut is announced;
//   - anything else (no answer, a time-out, 408, 429, 5xx, another status): the session is
//     kept, the failure goes on the stream as an error item, and the timer is armed again after
//     retryDelay(), doubled after each further failure in a row up to the maximum delay.
//
// Requests: every request runs through sendBounded (bounded_http.h): no redirect is followed,
// so the password, the refresh token and the key only ever go to the configured URL; the
// connect and receive time-outs bound every wait; an answer over 1 MiB is refused.
//
// Errors: every failure of a request raises AuthException whose message is, in this order:
// the transport failure's text when no answer came; "Received an empty response with status
// code <status>" for an empty body; the response text for a status of 500 or more; otherwise
// the JSON body's "msg", "message", "error_description" or "error" (first present text);
// "Failed to decode error response" when the body is not a JSON object. The service's texts are
// cut to a readable length. A time-out gives "Connection timed out after N seconds" or "Receive
// timed out after N seconds".
//
// Secrets (tokens, password, anon key) are never logged.
#pragma once

#include "bounded_http.h"
#include "errors.h"

#include <QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace merlon {

class SecureStore;

// The user record. For QML, `email` and `lastSignInAt` read as "" when absent.
struct AuthUser {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString email READ emailText)
    Q_PROPERTY(QString createdAt MEMBER createdAt)
    Q_PROPERTY(QString lastSignInAt READ lastSignInAtText)
public:
    QString id;
    std::optional<QString> email;
    QString createdAt;
    std::optional<QString> lastSignInAt;

    QString emailText() const { return email.value_or(QString()); }
    QString lastSignInAtText() const { return lastSignInAt.value_or(QString()); }
    friend bool operator==(const AuthUser &, const AuthUser &) = default;
};

// The session. Screens receive it as a QVariant holding an AuthSession (the gate's `session`
// property; an invalid QVariant means no session); C++ takes it back with
// `variant.value<merlon::AuthSession>()`. QML sees only `user` and `accessToken`; the refresh
// token stays on the C++ side.
struct AuthSession {
    Q_GADGET
    Q_PROPERTY(QString accessToken MEMBER accessToken)
    Q_PROPERTY(merlon::AuthUser user MEMBER user)
public:
    QString accessToken;
    QString refreshToken;
    QString tokenType;
    qint64 expiresIn = 0;
    qint64 expiresAt = 0; // unix seconds
    AuthUser user;
    friend bool operator==(const AuthSession &, const AuthSession &) = default;
};

enum class AuthChangeEvent { InitialSession, SignedIn, SignedOut, TokenRefreshed, UserUpdated };

// One item of the event stream: an event with the session current when it was sent, or a
// failure (error set, no event).
struct AuthStreamItem {
    std::optional<AuthChangeEvent> event;
    std::optional<AuthSession> session;
    std::optional<QString> error;
};

// A failure of the authentication service, with the text the user sees.
class AuthException : public MerlonError {
public:
    using MerlonError::MerlonError;
};

class AuthClient : public QObject {
    Q_OBJECT
public:
    // `store` keeps the session across restarts (it holds the refresh token, a long-lived
    // secret, so it lives in the secure store). The store must outlive the client.
    explicit AuthClient(SecureStore *store, QObject *parent = nullptr);
    ~AuthClient() override;

    // The process-wide client; main() creates it.
    static AuthClient *instance();
    static void setInstance(AuthClient *client);

    // The secure store key of the kept session.
    static QString sessionStorageKey() { return QStringLiteral("merlon_auth_session"); }

    // Restores the kept session and announces InitialSession, without waiting on the network:
    // a kept session that has expired (or expires within refreshMargin()) is current at once
    // and refreshed right after, its outcome announced on the stream. Never raises for an
    // unusable kept session: it ends without a session instead.
    QCoro::Task<void> initialize(QUrl baseUrl, QString anonKey);

    [[nodiscard]] std::optional<AuthSession> currentSession() const;
    [[nodiscard]] std::optional<AuthStreamItem> latestItem() const;

    // Calls `listener` at once with the latest item (if any), then with every later one, for
    // as long as `context` lives. Returns the connection.
    QMetaObject::Connection listen(QObject *context,
                                   std::function<void(const AuthStreamItem &)> listener);

    // Signs in; the new session is kept and announced as SignedIn before this completes.
    // Raises AuthException for a refused or failed request, MerlonError for an answer that
    // holds no session.
    QCoro::Task<AuthSession> signInWithPassword(QString email, QString password);

    // Removes the local session (memory and kept copy) and announces SignedOut, then tells the
    // service (POST /auth/v1/logout?scope=local). The service's 401, 403 and 404 are ignored;
    // other failures raise AuthException after the local sign-out is done.
    QCoro::Task<void> signOut();

    // Refreshes the session now when it has expired or expires within refreshMargin() (what a
    // short-lived command does after initialize()); otherwise does nothing. Never raises.
    QCoro::Task<void> refreshIfDue();

    // Refreshes the session now (what the timer does). Never raises; the outcome goes on the
    // stream as described above. A call while a refresh runs waits for nothing and returns.
    QCoro::Task<void> refreshSession();

    // --- Timing, injectable for tests.
    // The clock in unix seconds (default: the system clock).
    void setClock(std::function<qint64()> nowSeconds);
    // How long before expiry the refresh runs (default 60 s).
    void setRefreshMargin(qint64 seconds);
    [[nodiscard]] qint64 refreshMargin() const;
    // How long after an unreachable service the refresh is tried again (default 30 s).
    void setRetryDelay(int milliseconds);
    [[nodiscard]] int retryDelay() const;
    // The longest wait between two tries after failures in a row (default 15 min).
    void setMaxRetryDelay(int milliseconds);
    // The time-outs and the largest answer accepted from the service.
    void setLimits(HttpLimits limits);
    // The refresh timer's state: whether it is armed and its interval in milliseconds.
    [[nodiscard]] bool refreshTimerActive() const;
    [[nodiscard]] int refreshTimerInterval() const;

    // The user's text of a failed answer (rules above). `status` 0 means no answer came, and
    // `transportError` then is the text.
    [[nodiscard]] static QString errorMessage(int status, const QByteArray &body,
                                              const QString &transportError = {});

Q_SIGNALS:
    void streamItem(const merlon::AuthStreamItem &item);

private:
    struct Private;
    std::unique_ptr<Private> d;

    void publish(AuthStreamItem item);
    void scheduleRefresh();
    QCoro::Task<void> keepSession(const std::optional<AuthSession> &session);
};

} // namespace merlon

Q_DECLARE_METATYPE(merlon::AuthSession)
Q_DECLARE_METATYPE(merlon::AuthUser)
