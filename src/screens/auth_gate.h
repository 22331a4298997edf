// The home screen's brain: picks which of four screens fills the window from the
// authentication state and the signed-in account's consent flag.
//
// Every redraw:
//   1. takes the session of the latest stream item received, or the client's current session
//      when that item carries none (no item yet, a sign-out, a failure on the stream);
//   2. without a session chooses Login;
//   3. otherwise starts a new read of the consent flag for the session's user id. The check is
//      keyed by that id: the same id keeps the previous answer (and screen) until the new read
//      answers; another id starts without an answer. Only the latest read counts; a read that
//      fails leaves the check without an answer;
//   4. chooses ConsentLoading (no answer), Vpn (consented) or Consent (not consented).
// It redraws on every stream item, on onAccepted() and on redraw().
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
    [[nodiscard]] QString storeProblem() const;

    // The consent screen's callback once an acceptance has been stored: choose again.
    Q_INVOKABLE void onAccepted() { redraw(); }
    Q_INVOKABLE void redraw();

Q_SIGNALS:
    void screenChanged();
    void sessionChanged();
    void storeProblemChanged();

private:
    QCoro::Task<void> readConsent(quint64 read, QString userId);
    void choose();
    void setScreen(Screen screen);
    void setSession(const std::optional<AuthSession> &session);

    AuthClient *m_client;
    QPointer<SecureStore> m_store;
    VpnConsentService m_consent;
    std::optional<AuthStreamItem> m_lastItem;
    std::optional<AuthSession> m_session;
    // The consent check: whose it is, its answer, and the number of the read that counts.
    std::optional<QString> m_checkUserId;
    std::optional<bool> m_answer;
    quint64 m_latestRead = 0;
    Screen m_screen = ConsentLoading;
};

} // namespace merlon
