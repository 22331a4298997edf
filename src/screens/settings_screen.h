// The settings screen's state: the signed-in account, this installation's device identifier,
// the key regeneration and the sign-out.
//
// start() (run by the view once it is complete) loads the identity once with getOrCreate, so
// opening the screen creates an identity when none is stored. regenerateKeys() asks for
// confirmation through confirmationRequested(); the view answers with answerConfirmation(), and
// only a yes regenerates (the identifier stays, the message reads "Clefs WireGuard
// regenerees"). signOut() stops the tunnel (a failure of the stop is ignored), signs out of the
// authentication service and closes every page above the first one; a failed sign-out keeps
// the page with the error's text. Each flow that starts clears the message; results that arrive
// after the screen has gone are dropped.
//
// Enabling: regeneration while neither regenerating nor signing out; sign-out while not signing
// out. The flows test the same flags, so a second click starts nothing.
#pragma once

#include "auth_client.h"
#include "deferred.h"
#include "device_identity_service.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace merlon {

class WireGuardService;

class SettingsScreen : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The user record handed over by the VPN screen: a QVariant holding an AuthUser.
    Q_PROPERTY(QVariant user READ userVariant WRITE setUser NOTIFY userChanged)
    Q_PROPERTY(QString applicationText READ applicationText CONSTANT)
    Q_PROPERTY(QString emailText READ emailText NOTIFY userChanged)
    Q_PROPERTY(QString userIdText READ userIdText NOTIFY userChanged)
    Q_PROPERTY(QString createdAtText READ createdAtText NOTIFY userChanged)
    Q_PROPERTY(QString lastSignInText READ lastSignInText NOTIFY userChanged)
    Q_PROPERTY(QString deviceIdText READ deviceIdText NOTIFY identityChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY identityChanged)
    Q_PROPERTY(bool regenerating READ regenerating NOTIFY flagsChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY flagsChanged)
    Q_PROPERTY(bool canRegenerate READ canRegenerate NOTIFY flagsChanged)
    Q_PROPERTY(bool canSignOut READ canSignOut NOTIFY flagsChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
public:
    struct Services {
        std::unique_ptr<DeviceIdentityService> identity;
        std::unique_ptr<WireGuardService> wireGuard;
        QPointer<AuthClient> auth;          // default: the process-wide client
        std::function<void()> closeToFirst; // default: Navigator popToFirst
        Services();
        Services(Services &&) noexcept;
        ~Services();
    };
    using ServicesFactory = std::function<Services()>;

    static inline const QString regeneratedMessage = QStringLiteral("Clefs WireGuard regenerees");
    static inline const QString loadingText = QStringLiteral("Chargement...");
    static inline const QString missingText = QStringLiteral("-");

    explicit SettingsScreen(QObject *parent = nullptr);
    SettingsScreen(Services services, QObject *parent = nullptr);
    ~SettingsScreen() override;

    // What new screens made without services get; empty restores the defaults. For tests.
    static void setServicesFactory(ServicesFactory factory);

    // Starts loading the identity; runs once.
    Q_INVOKABLE void start();

    [[nodiscard]] QVariant userVariant() const { return QVariant::fromValue(m_user); }
    [[nodiscard]] const AuthUser &user() const { return m_user; }
    void setUser(const QVariant &user);
    void setUser(const AuthUser &user);

    [[nodiscard]] QString applicationText() const { return QStringLiteral("Merlon-vpn"); }
    [[nodiscard]] QString emailText() const;
    [[nodiscard]] QString userIdText() const { return m_user.id; }
    [[nodiscard]] QString createdAtText() const { return m_user.createdAt; }
    [[nodiscard]] QString lastSignInText() const;
    [[nodiscard]] QString deviceIdText() const;
    [[nodiscard]] const std::optional<DeviceIdentity> &identity() const { return m_identity; }
    [[nodiscard]] bool loading() const { return m_loading; }
    [[nodiscard]] bool regenerating() const { return m_regenerating; }
    [[nodiscard]] bool signingOut() const { return m_signingOut; }
    [[nodiscard]] bool canRegenerate() const { return !m_regenerating && !m_signingOut; }
    [[nodiscard]] bool canSignOut() const { return !m_signingOut; }
    [[nodiscard]] QString message() const { return m_message.value_or(QString()); }
    [[nodiscard]] bool hasMessage() const { return m_message.has_value(); }
    // Whether a confirmation is being asked.
    [[nodiscard]] bool isAskingConfirmation() const { return m_confirmation.has_value(); }

    // The buttons: start the flows without waiting.
    Q_INVOKABLE void regenerateKeys();
    Q_INVOKABLE void signOut();
    // The dialog's answer: yes only for the emphasised action; any other way of closing it is
    // a no.
    Q_INVOKABLE void answerConfirmation(bool yes);

    QCoro::Task<void> loadIdentity();
    QCoro::Task<void> regenerateKeysAsync();
    QCoro::Task<void> signOutAsync();

    void classBegin() override {}
    void componentComplete() override { start(); }

Q_SIGNALS:
    void userChanged();
    void identityChanged();
    void flagsChanged();
    void messageChanged();
    // Show the confirmation dialog and answer with answerConfirmation().
    void confirmationRequested();

private:
    void setMessage(std::optional<QString> message);
    void setRegenerating(bool value);
    void setSigningOut(bool value);

    std::shared_ptr<Services> m_services;
    AuthUser m_user;
    std::optional<DeviceIdentity> m_identity;
    bool m_loading = true;
    bool m_regenerating = false;
    bool m_signingOut = false;
    std::optional<QString> m_message;
    std::optional<Deferred<bool>> m_confirmation;
    bool m_started = false;
};

} // namespace merlon
