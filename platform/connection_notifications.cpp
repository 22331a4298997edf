/*
 * Turns changes in the tunnel's state into desktop notifications. Each state change is compared
 * with the one before it and yields at most one message, so a state that brings nothing new stays
 * silent. Two snapshots are kept, the latest state of any kind and the latest one the helper
 * itself gave, because an outage of the helper is judged differently from a change it reports.
 * Most messages go straight to the notifier; those about blocked traffic that have a second
 * wording first wait for the tunnel's settings to choose between the two.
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
// Sent only when the stage goes from "reconnect" to "connected", so it answers serverQuiet; a
// first connection, from "connecting" to "connected", is not announced.
const ConnectionNotifications::Message ConnectionNotifications::tunnelBack{
    QStringLiteral("VPN connecté"),
    QStringLiteral(
        "Le serveur VPN répond de nouveau\u00a0: votre connexion est rétablie et sécurisée.")};

// Chosen over helperGone by whether traffic is blocked in the very state that reveals the outage.
const ConnectionNotifications::Message ConnectionNotifications::helperGoneTrafficBlocked{
    QStringLiteral("Trafic bloqu\u00e9"),
    QStringLiteral("Le service de tunnel Merlon VPN s\u2019est arr\u00eat\u00e9 alors que le VPN \u00e9tait "
                   "actif, et la protection contre les fuites bloque tout le trafic. D\u00e9marrez-le avec "
                   "\u00ab\u00a0sudo systemctl start merlon-tunneld\u00a0\u00bb pour d\u00e9bloquer le trafic.")};
const ConnectionNotifications::Message ConnectionNotifications::helperGone{
    QStringLiteral("VPN d\u00e9connect\u00e9"),
    QStringLiteral("Le service de tunnel Merlon VPN s\u2019est arr\u00eat\u00e9 alors que le VPN \u00e9tait "
                   "actif\u00a0: votre trafic n\u2019est plus prot\u00e9g\u00e9.")};
const ConnectionNotifications::Message ConnectionNotifications::helperBack{
    QStringLiteral("VPN connect\u00e9"),
    QStringLiteral("Le service de tunnel Merlon VPN a red\u00e9marr\u00e9 et r\u00e9tabli votre connexion.")};
const ConnectionNotifications::Message ConnectionNotifications::noHandshakeTrafficBlocked{
    QStringLiteral("Trafic bloqu\u00e9"),
    QStringLiteral("Le serveur VPN n\u2019a pas r\u00e9pondu, et la protection contre les fuites bloque le "
                   "trafic. Reconnectez le VPN, ou d\u00e9bloquez le trafic depuis VPN Merlon.")};
const ConnectionNotifications::Message ConnectionNotifications::keptTunnelTrafficBlocked{
    QStringLiteral("Trafic bloqu\u00e9"),
    QStringLiteral("Le tunnel gard\u00e9 au red\u00e9marrage n\u2019a pas pu \u00eatre r\u00e9tabli, et la "
                   "protection contre les fuites bloque le trafic. Reconnectez le VPN, ou d\u00e9bloquez "
                   "le trafic depuis VPN Merlon.")};
namespace {
// What lifts the block of "always require": a tunnel, or the setting turned off (a disconnect
// only leads to that setting's own block).
const QString kAlwaysRequireLift =
    QStringLiteral("Reconnectez le VPN, ou d\u00e9sactivez \u00ab\u00a0Toujours exiger le VPN\u00a0\u00bb dans "
                   "les param\u00e8tres de VPN Merlon pour retrouver le r\u00e9seau sans VPN.");
} // namespace
// Built from kAlwaysRequireLift at start-up, so that string must stay defined above:
// namespace-scope objects of one source file are initialised in the order they are written.
const ConnectionNotifications::Message ConnectionNotifications::tunnelLostAlwaysRequire{
    QStringLiteral("VPN d\u00e9connect\u00e9"),
    QStringLiteral("La connexion VPN s\u2019est arr\u00eat\u00e9e sans que vous l\u2019ayez demand\u00e9, et "
                   "le trafic reste bloqu\u00e9 tant qu\u2019aucun VPN n\u2019est connect\u00e9. ")
        + kAlwaysRequireLift};
const ConnectionNotifications::Message ConnectionNotifications::noHandshakeAlwaysRequire{
    QStringLiteral("Trafic bloqu\u00e9"),
    QStringLiteral("Le serveur VPN n\u2019a pas r\u00e9pondu, et le trafic reste bloqu\u00e9 tant "
                   "qu\u2019aucun VPN n\u2019est connect\u00e9. ")
        + kAlwaysRequireLift};
const ConnectionNotifications::Message ConnectionNotifications::keptTunnelAlwaysRequire{
    QStringLiteral("Trafic bloqu\u00e9"),
    QStringLiteral("Le tunnel gard\u00e9 au red\u00e9marrage n\u2019a pas pu \u00eatre r\u00e9tabli, et le "
                   "trafic reste bloqu\u00e9 tant qu\u2019aucun VPN n\u2019est connect\u00e9. ")
        + kAlwaysRequireLift};

namespace {

// "reconnect" counts as up, so a tunnel that drops while retrying is still told as lost. An empty
// stage equals neither string and is therefore not up.
bool isUp(const std::optional<QString> &stage)
{
    return stage == QLatin1String("connected") || stage == QLatin1String("reconnect");
}

// A tunnel is there or on its way: its loss under the helper is news to the user.
bool underTunnel(const TunnelState &state)
{
    static const QStringList coming{QStringLiteral("prepare"), QStringLiteral("connecting"),
                                    QStringLiteral("authenticating"), QStringLiteral("wait_connection")};
    // The protection is looked at first, so a state that reports a tunnel counts even when its
    // stage is empty or not in the list.
    return state.protection == TunnelState::Protection::tunnel || isUp(state.stage)
        || (state.stage && coming.contains(*state.stage));
}

} // namespace

// The state found at construction is only the baseline: a tunnel already up or traffic already
// blocked at that moment is not announced, only what changes afterwards. The tunnel is read here
// at once, so it must not be null.
ConnectionNotifications::ConnectionNotifications(TunnelComponent *tunnel, DesktopNotifier *notifier,
                                                 QObject *parent)
    : QObject(parent), m_tunnel(tunnel), m_notifier(notifier), m_last(tunnel->state())
{
    if (m_last.helperAnswers())
        m_lastFromHelper = m_last;
    connect(tunnel, &TunnelComponent::stateChanged, this, &ConnectionNotifications::onState);
}

void ConnectionNotifications::onState(const TunnelState &state)
{
    // The snapshot advances before anything is decided, so every path, the silent ones included,
    // leaves the next call comparing with this state.
    const TunnelState before = std::exchange(m_last, state);
    const Message *message = nullptr;
    const Message *alwaysRequireMessage = nullptr;
    // The helper may still answer while it reports its own stop; such a state is handled as an
    // outage, not as an ordinary change of stage.
    const bool helperLeaving = state.trafficBlocked()
        && (state.reason == QLatin1String(TunnelState::helperStopped)
            || state.reason == QLatin1String(TunnelState::helperExited));
    if (!state.helperAnswers() || helperLeaving) {
        // Said once per outage, whether the helper announced its stop or simply went: the
        // marker read again while it stays away says nothing new.
        const TunnelState &judged = state.helperAnswers() ? m_lastFromHelper : before;
        // With a tunnel up, a "helper stopped" state is judged against the helper's earlier
        // "connected" and sends the message; when the helper then falls silent, the flag is
        // already set and nothing more is said. A helper that was not answering before, or had no
        // tunnel, gives no message either.
        if (!m_goneUnderTunnel && judged.helperAnswers() && underTunnel(judged)) {
            m_goneUnderTunnel = true;
            message = state.trafficBlocked() ? &helperGoneTrafficBlocked : &helperGone;
        }
        if (state.helperAnswers())
            m_lastFromHelper = state;
    } else {
        // Judged against the helper's last word before its outage, if any.
        const TunnelState previous = std::exchange(m_lastFromHelper, state);
        // The first ordinary answer after an outage uses up the flag, which also lets the next
        // outage be announced.
        const bool wasGone = std::exchange(m_goneUnderTunnel, false);
        const std::optional<QString> &code = state.stage;
        const bool stageChanged = code != previous.stage;
        // Blocked anew, or for another reason than before (a kept tunnel held at start that then
        // never reaches its server).
        const bool newlyBlocked =
            state.trafficBlocked() && (!previous.trafficBlocked() || previous.reason != state.reason);
        // Tested before the stage comparisons because the stage may look unchanged: "connected"
        // before the outage and "connected" after it gives stageChanged false, yet the return is
        // news.
        if (wasGone && code == QLatin1String("connected"))
            message = &helperBack;
        else if (stageChanged && code == QLatin1String("reconnect") && previous.stage == QLatin1String("connected"))
            message = &serverQuiet;
        else if (stageChanged && code == QLatin1String("no_connection") && isUp(previous.stage)
                 && state.trafficBlocked()) {
            // Comes ahead of the newlyBlocked cases, so a loss that also starts a block is told
            // once, as a loss.
            message = &tunnelLostTrafficBlocked;
            alwaysRequireMessage = &tunnelLostAlwaysRequire;
        } else if (stageChanged && code == QLatin1String("no_connection") && isUp(previous.stage))
            message = &tunnelLost;
        else if (stageChanged && code == QLatin1String("connected") && previous.stage == QLatin1String("reconnect"))
            message = &tunnelBack;
        else if (newlyBlocked && state.reason == QLatin1String(TunnelState::noHandshake)) {
            // Reached when no tunnel was up: "connecting" to "no_connection" fails isUp(), and the
            // new block is then what is told. A block already held for a failed kept tunnel also
            // counts, since its reason differs.
            message = &noHandshakeTrafficBlocked;
            alwaysRequireMessage = &noHandshakeAlwaysRequire;
        } else if (newlyBlocked && state.reason == QLatin1String(TunnelState::keptTunnelFailed)) {
            message = &keptTunnelTrafficBlocked;
            alwaysRequireMessage = &keptTunnelAlwaysRequire;
        }
    }
    // The task is not awaited: a QCoro task starts at once and carries on after its handle is
    // dropped, so onState() may return before the notification is sent.
    if (alwaysRequireMessage)
        notifyBlocked(message, alwaysRequireMessage);
    else if (message)
        m_notifier->notify(message->title, message->body);
}

// Both pointers refer to the static messages above, so they stay valid while the coroutine is
// suspended; a pointer to a local message would not.
QCoro::Task<void> ConnectionNotifications::notifyBlocked(const Message *plain, const Message *alwaysRequire)
{
    // This object may be destroyed while the settings are awaited. The guard lives in the
    // coroutine's frame and is checked before any member is touched again.
    QPointer<ConnectionNotifications> self(this);
    bool required = false;
    try {
        if (m_tunnel)
            required = (co_await m_tunnel->settings()).alwaysRequire;
    } catch (const std::exception &) {
        // Not known: the block is then told as the protection's own.
    }
    if (!self)
        co_return;
    const Message *message = required ? alwaysRequire : plain;
    m_notifier->notify(message->title, message->body);
}

} // namespace merlon
