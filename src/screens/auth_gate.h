// The home screen's brain: picks which of four screens fills the window from the
// authentication state and the signed-in account's consent flag.
//
// Every redraw:
//   1. takes the session of the latest stream item received, or the client's current session
//      when that item carries none (no item yet, a sign-out, a failure on the stream);
//   2. without a session chooses Login; while the client is settling a kept session (its due
//      refresh has no outcome yet) chooses ConsentLoading and stops there;
//   3. otherwise starts a new read of the consent flag for the session's user id. The check is
//      keyed by that id: the same id keeps the previous answer (and screen) until the new read
//      answers; another id starts without an answer. Only the latest read counts; a read that
//      fails leaves the check without an answer;
//   4. chooses ConsentLoading (no answer), Vpn (consented) or Consent (not consented).
// It redraws on every stream item, on onAccepted() and on redraw().
//
// A failed read of the consent flag is not left waiting for the next redraw (which may be an
// hour away, at the next token refresh): the gate reads again after consentRetryDelay(), then
// twice that, and so on. After kFailedReadsBeforeError failures in a row it stops and sets
// `consentReadError`, which the waiting screen shows with a retry button (retryConsentRead());
// the error clears when a read answers, another user signs in, or the user retries.
//
// `screen` only changes when the choice changes, so a view that keeps one page per choice keeps
// a page's state for as long as it stays chosen; `session` carries the newer session to it.
#pragma once

#include "auth_client.h"
#include "secure_store.h"
#include "vpn_consent_service.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>
#include <QVariant>

#include <optional>

namespace merlon {

class AuthGate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    // The session handed to the consent and VPN screens: a QVariant holding an AuthSession,
    // invalid when there is none.
    Q_PROPERTY(QVariant session READ sessionVariant NOTIFY sessionChanged)
    // The French text shown on the waiting screen once the consent flag could not be read
    // several times in a row; empty otherwise.
    Q_PROPERTY(QString consentReadError READ consentReadError NOTIFY consentReadErrorChanged)
    // Set when the secure store can keep nothing on this machine (no Secret Service and no file
    // store chosen): a French text saying what to do, shown instead of any screen, since no
    // session could be kept. Empty otherwise.
    Q_PROPERTY(QString storeProblem READ storeProblem NOTIFY storeProblemChanged)
public:
    enum Screen { Login, ConsentLoading, Consent, Vpn };
    Q_ENUM(Screen)

    // Uses the process-wide auth client and secure store.
    explicit AuthGate(QObject *parent = nullptr);
    AuthGate(AuthClient *client, SecureStore *store, QObject *parent = nullptr);

    [[nodiscard]] Screen screen() const { return m_screen; }
    [[nodiscard]] std::optional<AuthSession> session() const { return m_session; }
    [[nodiscard]] QVariant sessionVariant() const;
    [[nodiscard]] QString consentReadError() const { return m_consentReadError; }

    // Failed reads in a row before the waiting screen offers a retry.
    static constexpr int kFailedReadsBeforeError = 3;
    // The wait before the first new read after a failure (default 1 s); doubled after each.
    void setConsentRetryDelay(int milliseconds) { m_retryDelay = milliseconds; }
    [[nodiscard]] int consentRetryDelay() const { return m_retryDelay; }
    [[nodiscard]] bool consentRetryPending() const { return m_retryTimer.isActive(); }

    // The waiting screen's retry button: clears the error and reads again.
    Q_INVOKABLE void retryConsentRead();
    [[nodiscard]] QString storeProblem() const;
    // The no-store screen's retry (its button, or the app launched again): asks the store again;
    // storeProblemChanged() fires when the answer changes.
    Q_INVOKABLE void retryStore();

    // The consent screen's callback once an acceptance has been stored: choose again.
    Q_INVOKABLE void onAccepted() { redraw(); }
    Q_INVOKABLE void redraw();

Q_SIGNALS:
    void screenChanged();
    void sessionChanged();
    void consentReadErrorChanged();
    void storeProblemChanged();

private:
    QCoro::Task<void> readConsent(quint64 read, QString userId);
    void choose();
    void setScreen(Screen screen);
    void setSession(const std::optional<AuthSession> &session);
    void setConsentReadError(const QString &text);
    void resetFailedReads();

    AuthClient *m_client;
    QPointer<SecureStore> m_store;
    VpnConsentService m_consent;
    std::optional<AuthStreamItem> m_lastItem;
    std::optional<AuthSession> m_session;
    // The consent check: whose it is, its answer, and the number of the read that counts.
    std::optional<QString> m_checkUserId;
    std::optional<bool> m_answer;
    quint64 m_latestRead = 0;
    // Failed reads in a row for the current user, and the single-shot timer of the next try.
    int m_failedReads = 0;
    int m_retryDelay = 1000;
    QTimer m_retryTimer;
    QString m_consentReadError;
    Screen m_screen = ConsentLoading;
};

} // namespace merlon
