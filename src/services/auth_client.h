// The client of the hosted authentication service (REST API under /auth/v1 of the backend).
//
// One per process, initialised at start-up. initialize() completes once a session kept by an
// earlier run, if any, is the current session. The event stream announces every change of
// session; a new listener first receives the latest event.
#pragma once

#include "errors.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace merlon {

class SecureStore;

struct AuthUser {
    QString id;
    std::optional<QString> email;
    QString createdAt;
    std::optional<QString> lastSignInAt;
    friend bool operator==(const AuthUser &, const AuthUser &) = default;
};

struct AuthSession {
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
    // secret, so it lives in the secure store).
    explicit AuthClient(SecureStore *store, QObject *parent = nullptr);
    ~AuthClient() override;

    // The process-wide client; main() creates it.
    static AuthClient *instance();
    static void setInstance(AuthClient *client);

    QCoro::Task<void> initialize(QUrl baseUrl, QString anonKey);

    [[nodiscard]] std::optional<AuthSession> currentSession() const;
    [[nodiscard]] std::optional<AuthStreamItem> latestItem() const;

    // Calls `listener` at once with the latest item (if any), then with every later one, for
    // as long as `context` lives. Returns the connection.
    QMetaObject::Connection listen(QObject *context,
                                   std::function<void(const AuthStreamItem &)> listener);

    QCoro::Task<AuthSession> signInWithPassword(QString email, QString password);
    QCoro::Task<void> signOut();

Q_SIGNALS:
    void streamItem(const merlon::AuthStreamItem &item);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace merlon
