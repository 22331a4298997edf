// The settings screen's state: the signed-in account, this installation's device identifier,
// the key regeneration and the sign-out.
//
// start() (run by the view once it is complete) loads the identity once with getOrCreate, so
// opening the screen creates an identity when none is stored. regenerateKeys() asks for
// confirmation through confirmationRequested(); the view answers with answerConfirmation(), and
// only a yes regenerates (the identifier stays, the message reads "Clefs WireGuard
// regenerees"). signOut() stops the tunnel if this user started it (a failure of the stop is
// ignored; another user's tunnel stays up and the message line, and the login screen the
// sign-out lands on, name its owner), signs out of the authentication service and closes every
// page above the first one; a failed sign-out keeps the page with the error's text. Each flow that starts clears the message; results that arrive
// after the screen has gone are dropped.
//
// Enabling: regeneration while neither regenerating nor signing out; sign-out while not signing
// out. The flows test the same flags, so a second click starts nothing.
//
// The VPN's own settings (local network, always require the VPN, connect at start-up) are the
// tunnel helper's, machine-wide: start() reads them, each switch changes one
// (setAllowLan(), ...) and shows the helper's answer; while a change runs every switch waits. A
// change made elsewhere (the command line, another user) shows at once. When the helper cannot
// be asked, the switches stay off and disabled and a line under them says why.
#pragma once

#include "auth_client.h"
#include "deferred.h"
#include "device_identity_service.h"
#include "tunnel_component.h"
#include "vpn_settings_service.h"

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

class VpnSettingsService;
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
    Q_PROPERTY(bool allowLan READ allowLan NOTIFY vpnSettingsChanged)
    Q_PROPERTY(bool alwaysRequire READ alwaysRequire NOTIFY vpnSettingsChanged)
    Q_PROPERTY(bool connectAtStartup READ connectAtStartup NOTIFY vpnSettingsChanged)
    Q_PROPERTY(bool vpnSettingsAvailable READ vpnSettingsAvailable NOTIFY vpnSettingsChanged)
    Q_PROPERTY(bool changingVpnSettings READ changingVpnSettings NOTIFY vpnSettingsChanged)
    Q_PROPERTY(QString vpnSettingsMessage READ vpnSettingsMessage NOTIFY vpnSettingsChanged)
    // The section's texts, for the view.
    Q_PROPERTY(QVariantMap vpnSettingsTexts READ vpnSettingsTexts CONSTANT)
public:
    struct Services {
        std::unique_ptr<DeviceIdentityService> identity;
        std::unique_ptr<WireGuardService> wireGuard;
        std::unique_ptr<VpnSettingsService> vpnSettings; // default: over the process-wide tunnel
        QPointer<AuthClient> auth;          // default: the process-wide client
        std::function<void()> closeToFirst; // default: Navigator popToFirst
        // A message for the page the sign-out lands on (nullopt withdraws it); default: the
        // next login screen's message line.
        std::function<void(std::optional<QString>)> noticeAfterSignOut;
        Services();
        Services(Services &&) noexcept;
        ~Services();
    };
    using ServicesFactory = std::function<Services()>;

    // What the sign-out says when the tunnel it left running is `owner`'s.
    [[nodiscard]] static QString othersTunnelText(const QString &owner);
    static inline const QString regeneratedMessage = QStringLiteral("Clefs WireGuard regenerees");
    static inline const QString loadingText = QStringLiteral("Chargement...");
    static inline const QString missingText = QStringLiteral("-");
    // The VPN's settings, as the screen shows them (French typography: a no-break space
    // before the colon, apostrophes as the text's own).
    static inline const QString vpnSettingsHeading = QStringLiteral("Connexion");
    static inline const QString &allowLanLabel = VpnSettingsService::allowLanLabel;
    static inline const QString allowLanDescription =
        QStringLiteral("Imprimantes, partages de fichiers et appareils du r\u00e9seau local restent "
                       "accessibles pendant que le VPN est connect\u00e9. Le DNS passe toujours par le VPN.");
    static inline const QString &alwaysRequireLabel = VpnSettingsService::alwaysRequireLabel;
    static inline const QString alwaysRequireDescription =
        QStringLiteral("Tout le trafic est bloqu\u00e9 quand le VPN n\u2019est pas connect\u00e9, "
                       "m\u00eame au d\u00e9marrage de l\u2019ordinateur, sauf la connexion \u00e0 votre "
                       "compte. Ce r\u00e9glage vaut pour tous les utilisateurs de l\u2019ordinateur.");
    static inline const QString &connectAtStartupLabel = VpnSettingsService::connectAtStartupLabel;
    static inline const QString connectAtStartupDescription =
        QStringLiteral("Le VPN se connecte tout seul \u00e0 l\u2019ouverture de votre session, et au "
                       "d\u00e9marrage de l\u2019ordinateur s\u2019il \u00e9tait connect\u00e9.");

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
    [[nodiscard]] const TunnelSettings &vpnSettings() const { return m_vpnSettings; }
    [[nodiscard]] bool allowLan() const { return m_vpnSettings.allowLan; }
    [[nodiscard]] bool alwaysRequire() const { return m_vpnSettings.alwaysRequire; }
    [[nodiscard]] bool connectAtStartup() const { return m_vpnSettings.connectAtStartup; }
    [[nodiscard]] bool vpnSettingsAvailable() const { return m_vpnSettingsAvailable; }
    [[nodiscard]] bool changingVpnSettings() const { return m_changingVpnSettings; }
    [[nodiscard]] QString vpnSettingsMessage() const { return m_vpnSettingsMessage; }
    [[nodiscard]] static QVariantMap vpnSettingsTexts();
    // Whether a confirmation is being asked.
    [[nodiscard]] bool isAskingConfirmation() const { return m_confirmation.has_value(); }

    // The buttons: start the flows without waiting.
    Q_INVOKABLE void regenerateKeys();
    Q_INVOKABLE void signOut();
    // The dialog's answer: yes only for the emphasised action; any other way of closing it is
    // a no.
    Q_INVOKABLE void answerConfirmation(bool yes);
    // The switches: change one setting without waiting. A call while a change runs, or before
    // the settings were read, does nothing.
    Q_INVOKABLE void setAllowLan(bool on);
    Q_INVOKABLE void setAlwaysRequire(bool on);
    Q_INVOKABLE void setConnectAtStartup(bool on);
    QCoro::Task<void> loadVpnSettings();
    QCoro::Task<void> changeVpnSettings(TunnelSettingsChange change);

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
    void vpnSettingsChanged();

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
    TunnelSettings m_vpnSettings;
    bool m_vpnSettingsAvailable = false;
    bool m_changingVpnSettings = false;
    QString m_vpnSettingsMessage;
};

} // namespace merlon
