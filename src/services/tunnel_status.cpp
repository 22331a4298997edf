/*
 * Maps a tunnel stage and the tunnel's state to the French texts and action flags shown to the
 * user. TunnelStatus::from first decides whether traffic is held with no working tunnel behind it.
 * If so, the notice joins a sentence from causeOf with one from liftOf, and the flags and tray
 * line follow the same state; otherwise the stage alone decides, through labelFor and noticeFor.
 * Nothing is kept between calls.
 */
#include "tunnel_status.h"

namespace merlon {

namespace {

// The sentence from liftOf follows directly and refers back to this one: "Démarrez-le" needs the
// service named here, and "ce réglage" needs the setting. Change the two sets of texts together.
QString causeOf(const TunnelState &state)
{
    const QString &reason = state.reason;
    if (reason == QLatin1String(TunnelState::helperExited))
        return QStringLiteral(
            "Le service de tunnel Merlon VPN s\u2019est arr\u00eat\u00e9 brutalement, et la "
            "protection contre les fuites bloque tout le trafic.");
    if (reason == QLatin1String(TunnelState::helperStopped))
        return QStringLiteral(
            "Le service de tunnel Merlon VPN est arr\u00eat\u00e9, et la protection contre "
            "les fuites bloque tout le trafic.");
    if (reason == QLatin1String(TunnelState::noHandshake))
        return QStringLiteral(
            "Le serveur VPN n\u2019a pas r\u00e9pondu, et la protection contre les fuites "
            "bloque le trafic.");
    if (reason == QLatin1String(TunnelState::keptTunnelFailed))
        return QStringLiteral(
            "Le tunnel gard\u00e9 au red\u00e9marrage n\u2019a pas pu \u00eatre r\u00e9tabli, et "
            "la protection contre les fuites bloque le trafic.");
    if (reason == QLatin1String(TunnelState::alwaysRequire))
        return QStringLiteral(
            "Le r\u00e9glage \u00ab\u00a0Toujours exiger le VPN\u00a0\u00bb bloque le trafic tant "
            "que le VPN n\u2019est pas connect\u00e9.");
    // Catches an empty reason, or one this function does not know, so the notice still has a
    // cause.
    return QStringLiteral(
        "Le tunnel s\u2019est arr\u00eat\u00e9, mais la protection contre les fuites bloque "
        "toujours le trafic.");
}

QString liftOf(const TunnelState &state)
{
    // Tested before the other lifts, since connecting or disconnecting needs a running helper.
    if (state.blockedWithoutHelper() || state.liftedBy(TunnelState::liftStartService))
        // The command on a line of its own: a narrow window would break it at its hyphen, and
        // it is meant to be typed as it stands.
        return QStringLiteral("D\u00e9marrez-le pour d\u00e9bloquer le trafic\u00a0:\n%1")
            .arg(TunnelStatus::startServiceCommand);
    const bool connect = state.liftedBy(TunnelState::liftConnect);
    const bool disconnect = state.liftedBy(TunnelState::liftDisconnect);
    // Tested before the plain connect case, which would otherwise win and hide that the setting
    // can be turned off as well.
    if (state.liftedBy(TunnelState::liftDisableAlwaysRequire))
        return connect ? QStringLiteral("Connectez le VPN, ou d\u00e9sactivez ce r\u00e9glage dans les "
                                        "param\u00e8tres.")
                       : QStringLiteral("D\u00e9sactivez ce r\u00e9glage dans les param\u00e8tres pour "
                                        "d\u00e9bloquer le trafic.");
    if (connect && !disconnect)
        return QStringLiteral("Connectez le VPN pour d\u00e9bloquer le trafic.");
    if (disconnect && !connect)
        return QStringLiteral("D\u00e9bloquez le trafic en d\u00e9connectant le VPN.");
    // Reached when both connecting and disconnecting lift the block, and also when the state names
    // no lift at all.
    return QStringLiteral("Reconnectez le VPN, ou d\u00e9bloquez le trafic.");
}

} // namespace

QString TunnelStatus::labelFor(TunnelStage stage)
{
    // There is no default case, so a compiler that checks enum switches can point out a stage
    // added later. The stages that break share the final label.
    switch (stage) {
    case TunnelStage::connected:
        return QStringLiteral("VPN connect\u00e9");
    case TunnelStage::connecting:
    case TunnelStage::authenticating:
    case TunnelStage::preparing:
    case TunnelStage::waitingConnection:
        return QStringLiteral("Connexion en cours");
    case TunnelStage::disconnecting:
        return QStringLiteral("Deconnexion en cours");
    case TunnelStage::denied:
        return QStringLiteral("Permission refus\u00e9e");
    case TunnelStage::reconnect:
        return QStringLiteral("Reconnexion en cours");
    case TunnelStage::disconnected:
    case TunnelStage::noConnection:
    case TunnelStage::exiting:
        break;
    }
    return QStringLiteral("VPN d\u00e9connect\u00e9");
}

QString TunnelStatus::noticeFor(TunnelStage stage)
{
    if (stage != TunnelStage::reconnect)
        return {};
    return QStringLiteral("Le trafic est bloqu\u00e9 jusqu\u2019\u00e0 la reconnexion. "
                          "D\u00e9connectez le VPN pour le d\u00e9bloquer.");
}

TunnelStatus TunnelStatus::from(TunnelStage stage, const TunnelState &state)
{
    // Starts from the member defaults: no notice, no offers, toggle available. The branches below
    // set only what differs.
    TunnelStatus status;
    // A helper on its way out already says it stops, its tunnel with it: nothing but the service's
    // start helps, whatever stage it last reported.
    const bool helperGoing =
        state.trafficBlocked() && (state.reason == QLatin1String(TunnelState::helperStopped) ||
                                   state.reason == QLatin1String(TunnelState::helperExited));
    // Three cases mean a block without a tunnel: no helper, a helper going away, or a block while
    // the stage holds no tunnel. A block during `connecting` therefore reads "VPN déconnecté",
    // while `reconnect` reaches the stage texts below unless the helper is gone or going.
    if (state.blockedWithoutHelper() || helperGoing ||
        (state.trafficBlocked() && !holdsTunnelIn(stage))) {
        status.label = labelFor(TunnelStage::disconnected);
        status.trafficBlocked = true;
        status.notice = causeOf(state) + QLatin1Char(' ') + liftOf(state);
        if (state.blockedWithoutHelper() || helperGoing) {
            // Both offers stay false here as well, because each would need the helper to act.
            status.toggleAvailable = false;
            status.trayNotice = blockedWithoutHelperTray;
        } else {
            // Each offer follows its own lift. A block lifted by connecting or by the setting
            // offers the settings but no unblock button.
            status.offersUnblock = state.liftedBy(TunnelState::liftDisconnect);
            status.offersSettings = state.liftedBy(TunnelState::liftDisableAlwaysRequire);
            status.trayNotice = state.reason == QLatin1String(TunnelState::alwaysRequire) ? alwaysRequireTray
                                                                                        : blockedTray;
        }
        // The same key covers all three tray lines of this branch, so the key alone does not tell
        // which text is shown.
        status.trayNoticeKey = QStringLiteral("blocked");
        return status;
    }
    status.label = labelFor(stage);
    status.holdsTunnel = holdsTunnelIn(stage);
    status.notice = noticeFor(stage);
    // Here the block is taken from the stage, whatever the state says. No unblock is offered:
    // holdsTunnel is already true, so the ordinary tap stops the tunnel, as the notice advises.
    if (stage == TunnelStage::reconnect) {
        status.trafficBlocked = true;
        status.trayNotice = reconnectingTray;
        status.trayNoticeKey = QStringLiteral("reconnecting");
    }
    return status;
}

} // namespace merlon
