// The data-use consent screen's state and its one action, accept.
//
// accept does nothing unless the box is ticked and no store runs. It sets saving, clears the
// message and stores the acceptance for the session's user through its own VpnConsentService
// (made at first use). On success it emits accepted() (the gate's onAccepted) and stays saving
// until the gate replaces the screen; on failure it clears saving and shows the failure's text.
// Either way only if the screen still exists. The box cannot change while saving.
#pragma once

#include "auth_client.h"
#include "vpn_consent_service.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QVariant>

#include <memory>
#include <optional>

namespace merlon {

class SecureStore;

class VpnConsentScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // A QVariant holding the AuthSession (as the gate hands it on).
    Q_PROPERTY(QVariant session READ sessionVariant WRITE setSessionVariant NOTIFY sessionChanged)
    Q_PROPERTY(bool confirmed READ confirmed WRITE setConfirmed NOTIFY confirmedChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(bool canAccept READ canAccept NOTIFY canAcceptChanged)
public:
    // Stores through `store`, by default the process-wide secure store.
    explicit VpnConsentScreen(QObject *parent = nullptr);
    explicit VpnConsentScreen(SecureStore *store, QObject *parent = nullptr);
    ~VpnConsentScreen() override;

    [[nodiscard]] std::optional<AuthSession> session() const { return m_session; }
    void setSession(const std::optional<AuthSession> &session);
    [[nodiscard]] QVariant sessionVariant() const;
    void setSessionVariant(const QVariant &session);

    [[nodiscard]] bool confirmed() const { return m_confirmed; }
    // Ignored while saving.
    void setConfirmed(bool confirmed);
    [[nodiscard]] bool saving() const { return m_saving; }
    [[nodiscard]] QString message() const { return m_message.value_or(QString()); }
    [[nodiscard]] bool hasMessage() const { return m_message.has_value(); }
    // The button's enabled state: confirmed and not saving.
    [[nodiscard]] bool canAccept() const { return m_confirmed && !m_saving; }

    // Starts accept without waiting (the button).
    Q_INVOKABLE void accept();
    // The same, for callers that wait for the outcome.
    QCoro::Task<void> acceptAsync();

Q_SIGNALS:
    void sessionChanged();
    void confirmedChanged();
    void savingChanged();
    void messageChanged();
    void canAcceptChanged();
    // The acceptance is stored: the gate chooses again.
    void accepted();

private:
    VpnConsentService &consentService();
    void setSaving(bool saving);
    void setMessage(std::optional<QString> message);

    SecureStore *m_store = nullptr;
    std::unique_ptr<VpnConsentService> m_consentService;
    std::optional<AuthSession> m_session;
    bool m_confirmed = false;
    bool m_saving = false;
    std::optional<QString> m_message;
};

} // namespace merlon
