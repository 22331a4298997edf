// The App library's road to the tunnel helper's machine-wide settings: "Autoriser le réseau
// local", "Toujours exiger le VPN" and "Se connecter au démarrage".
//
// The settings live in the helper, not in the app: they hold for every user of the machine,
// at boot before anyone signs in and while no app runs. load() reads them; change() changes one
// or more and gives them back as they are in force. Turning "always require" on or off also
// passes the hosts that signing in and registering the device need (the build's
// authentication service and provisioning API), which the helper keeps reachable while it
// blocks. changed() tells every change, whoever made it (this screen, the command line,
// another user). Errors carry a French text for the user.
#pragma once

#include "errors.h"
#include "tunnel_component.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

namespace merlon {

class VpnSettingsService : public QObject {
    Q_OBJECT
public:
    // The settings' names as every surface shows them.
    static inline const QString allowLanLabel = QStringLiteral("Autoriser le r\u00e9seau local");
    static inline const QString alwaysRequireLabel = QStringLiteral("Toujours exiger le VPN");
    static inline const QString connectAtStartupLabel = QStringLiteral("Se connecter au d\u00e9marrage");
    static inline const QString unavailableText =
        QStringLiteral("Les r\u00e9glages du VPN ne sont pas disponibles\u00a0: le service "
                       "merlon-tunneld ne r\u00e9pond pas.");
    static inline const QString refusedPrefix =
        QStringLiteral("Le r\u00e9glage n\u2019a pas pu \u00eatre modifi\u00e9\u00a0: ");

    // `tunnel` is not owned; it defaults to the process-wide one. `signInHosts` default to the
    // build's authentication service and provisioning API.
    explicit VpnSettingsService(TunnelComponent *tunnel = nullptr,
                                std::optional<QStringList> signInHosts = std::nullopt,
                                QObject *parent = nullptr);

    // "host:port" of each URL, the scheme's port when it has none (https: 443); URLs without a
    // host are left out, repeats once.
    [[nodiscard]] static QStringList hostsOf(const QList<QUrl> &urls);
    [[nodiscard]] static QStringList defaultSignInHosts();
    [[nodiscard]] const QStringList &signInHosts() const { return m_signInHosts; }

    // Throws MerlonError with unavailableText when the helper cannot be asked.
    QCoro::Task<TunnelSettings> load();
    // Throws MerlonError: refusedPrefix and the helper's reason, or unavailableText.
    QCoro::Task<TunnelSettings> change(TunnelSettingsChange change);

Q_SIGNALS:
    void changed(const merlon::TunnelSettings &settings);

private:
    [[nodiscard]] TunnelComponent *tunnel() const;

    QPointer<TunnelComponent> m_tunnel;
    bool m_tunnelGiven = false;
    QStringList m_signInHosts;
};

} // namespace merlon
