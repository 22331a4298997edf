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
// Token lifetime: the service's expires_in counts from the moment the request was sent (the
// token cannot have been issued earlier), on a clock that keeps counting while the machine
// sleeps and that nobody sets (CLOCK_BOOTTIME). The wall clock is never compared with the
// service's expires_at while running, so a clock that runs ahead or behind changes nothing.
// Only a session kept across restarts is placed with the wall clock: its kept copy says when
// it expires by this machine's own clock, which a constant offset does not disturb.
//
// Refresh: one single-shot timer is armed for refreshMargin() seconds before the access token
// expires (at most a quarter of the token's lifetime before, and never sooner than
// kMinRefreshGapMs after the previous refresh began). Qt's timers stand still during a suspend,
// so a wall clock jump or a resume (ClockJumpWatcher) checks the deadline again. Refresh tokens
// rotate: each refresh gives a new one, so at most one refresh runs at a time and a second
// caller waits for the one running. Before sending, the kept copy is read: another process on
// the same kept session (the command-line client) may have rotated the token already, and ours
// is then the revoked one; a newer kept copy for the same user is taken instead.
//   - accepted: the new session is kept and announced as TokenRefreshed;
//   - refused by the service (400, 401 or 403 with the service's error object): the session is
//     dropped, the kept copy removed, and SignedOut is announced;
//   - anything else (no answer, a time-out, 408, 429, 5xx, another status): the session is
//     kept, the failure goes on the stream as an error item, and the timer is armed again after
//     retryDelay(), doubled after each further failure in a row up to the maximum delay.
//
// Start-up: a kept session that is due is current at once but "settling" until its refresh
// has an outcome; the gate shows its waiting screen meanwhile. The wait is bounded by the
// request's own time-outs.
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
    // a kept session that has expired (or expires within refreshMargin()) is current at once,
    // settling() until the refresh that starts right after has an outcome, which is announced
    // on the stream. Never raises for an unusable kept session: it ends without a session.
    QCoro::Task<void> initialize(QUrl baseUrl, QString anonKey);

    [[nodiscard]] std::optional<AuthSession> currentSession() const;
    // True while the session kept by an earlier run waits for the outcome of its due refresh.
    // The session is not to be used then; an item on the stream follows when it ends.
    [[nodiscard]] bool settling() const;

    // The access token to send now. When it is due for a refresh (by a clock that counts the
    // time asleep), refreshes first, or waits for the refresh that runs. Raises AuthException
    // when no session is left, or when the token has expired and could not be refreshed (with
    // the refresh failure's text): an expired token is never handed out.
    QCoro::Task<QString> accessToken();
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
    // stream as described above. A call while a refresh runs waits for that one to end.
    QCoro::Task<void> refreshSession();

    // Checks the refresh deadline again against the clock that counts sleep, refreshing at once
    // when it has passed: what a wall clock jump or a resume triggers.
    void recheckExpiry();

    // --- Timing, injectable for tests.
    // The wall clock in unix seconds (default: the system clock). Used only to place a kept
    // session's expiry at start-up.
    void setClock(std::function<qint64()> nowSeconds);
    // The clock that measures token lifetimes, in milliseconds: steady, never set, counting the
    // time asleep (default: CLOCK_BOOTTIME where there is one, else the monotonic clock).
    void setSteadyClock(std::function<qint64()> nowMilliseconds);
    // The shortest time between the starts of two refreshes, whatever the service answers.
    static constexpr int kMinRefreshGapMs = 10'000;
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
    // A refresh has ended, whatever its outcome (after its item went on the stream).
    void refreshSettled();

private:
    struct Private;
    std::unique_ptr<Private> d;

    void publish(AuthStreamItem item);
    void scheduleRefresh();
    QCoro::Task<void> runRefresh();
    QCoro::Task<void> keepSession(const std::optional<AuthSession> &session);
};

} // namespace merlon

Q_DECLARE_METATYPE(merlon::AuthSession)
Q_DECLARE_METATYPE(merlon::AuthUser)
