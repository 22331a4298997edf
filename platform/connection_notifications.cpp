/*
 * Turns tunnel stage changes into desktop notifications. A stage code arrives through
 * stageChanged, onStage compares it with the previous one kept in m_last, and the pair of the two
 * selects one of the fixed French messages or none. The chosen text goes straight to the notifier,
 * so the only state carried between calls is that last code.
 */
#include "connection_notifications.h"

#include "desktop_notifier.h"
#include "tunnel_component.h"

namespace merlon {

// Written in the app's voice; typographic apostrophes, and the no-break spaces French puts before
// ";" and ":".
const ConnectionNotifications::Message ConnectionNotifications::serverQuiet{
    QStringLiteral("Connexion VPN interrompue"),
    QStringLiteral(
        "Le serveur VPN ne répond plus. VPN Merlon tente de rétablir la connexion\u202f; "
        "d’ici là, le trafic reste bloqué.")};
const ConnectionNotifications::Message ConnectionNotifications::tunnelLost{
    QStringLiteral("VPN déconnecté"),
    QStringLiteral("La connexion VPN s’est arrêtée sans que vous l’ayez demandé. "
                   "Reconnectez-vous depuis VPN Merlon.")};
const ConnectionNotifications::Message ConnectionNotifications::tunnelLostTrafficBlocked{
    QStringLiteral("VPN déconnecté"),
    QStringLiteral("La connexion VPN s’est arrêtée sans que vous l’ayez demandé, et la protection "
                   "contre les fuites bloque toujours le trafic. Reconnectez le VPN ou débloquez le "
                   "trafic depuis VPN Merlon.")};
const ConnectionNotifications::Message ConnectionNotifications::tunnelBack{
    QStringLiteral("VPN connecté"),
    QStringLiteral(
        "Le serveur VPN répond de nouveau\u00a0: votre connexion est rétablie et sécurisée.")};

// The notifier is kept as a plain pointer and used without a check, so it must be non-null and
// outlive this object. The tunnel sits in a QPointer, which turns null when the component is
// destroyed.
ConnectionNotifications::ConnectionNotifications(TunnelComponent *tunnel, DesktopNotifier *notifier,
                                                 QObject *parent)
    : QObject(parent), m_tunnel(tunnel), m_notifier(notifier)
{
    connect(tunnel, &TunnelComponent::stageChanged, this, &ConnectionNotifications::onStage);
}

void ConnectionNotifications::onStage(const QString &code)
{
    // The new code is stored before anything is decided, so a stage that shows no message still
    // counts as the previous one next time. From "connected", "reconnect" then "connected" gives
    // serverQuiet then tunnelBack, while "disconnecting" then "no_connection" gives nothing. On
    // the first stage received the previous code is empty, so no branch matches.
    const QString before = std::exchange(m_last, code);
    // "reconnect" counts as up, so a tunnel that ends while it is being re-established is
    // announced too.
    const bool wasUp = before == QLatin1String("connected") || before == QLatin1String("reconnect");
    const Message *message = nullptr;
    if (code == QLatin1String("reconnect") && before == QLatin1String("connected"))
        message = &serverQuiet;
    else if (code == QLatin1String("no_connection") && wasUp)
        // The helper tells of its block before the stage that ends the tunnel.
        message = m_tunnel && !m_tunnel->blockedReason().isEmpty() ? &tunnelLostTrafficBlocked : &tunnelLost;
    else if (code == QLatin1String("connected") && before == QLatin1String("reconnect"))
        message = &tunnelBack;
    if (message)
        m_notifier->notify(message->title, message->body);
}

} // namespace merlon
