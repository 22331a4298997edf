// Tells the user, by desktop notification, when the tunnel changes without being asked to: the
// server went quiet (stage "reconnect"), the tunnel ended by itself ("no_connection"), it came
// back after going quiet ("connected" after "reconnect"), the leak protection started holding
// traffic for a tunnel that never reached its server or could not be brought back, or the helper
// itself went away under a tunnel (stopped or crashed; with its protection still holding traffic
// or not), and came back with the tunnel up.
//
// It reads the tunnel's one state (TunnelComponent::state(), stateChanged): its stage and its
// protection change together, so a lost tunnel is judged with the block the helper reported for
// it. The tunnel helper's stages already say who caused a change: "disconnecting"/"disconnected"
// follow only a stop or a new start that someone asked for (this app, its command-line client),
// and a failed start never reached "connected". So nothing is said for those. Lives as long as the
// tunnel component it listens to; the state last seen from the helper is kept while it does not
// answer, so a helper that comes back in another stage is judged against it.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include "tunnel_component.h"

namespace merlon {

class DesktopNotifier;


class ConnectionNotifications : public QObject {
    Q_OBJECT
public:
    struct Message {
        QString title;
        QString body;
    };
    // The server went quiet: the helper keeps the tunnel and its routes, so traffic waits.
    static const Message serverQuiet;
    // The tunnel ended without a stop request; with the helper's leak protection still holding
    // traffic until the user connects again or stops, the second.
    static const Message tunnelLost;
    static const Message tunnelLostTrafficBlocked;
    // The server answers again after going quiet.
    static const Message tunnelBack;
    // The helper went away under a tunnel: its protection holds all traffic until the service
    // starts again; or it took its protection with it and traffic flows unprotected.
    static const Message helperGoneTrafficBlocked;
    static const Message helperGone;
    // The helper is back and so is the tunnel.
    static const Message helperBack;
    // The protection holds traffic for a tunnel that never reached its server, or one kept across
    // a restart that could not be brought back.
    static const Message noHandshakeTrafficBlocked;
    static const Message keptTunnelTrafficBlocked;
    // The same three while "always require the VPN" is on: a disconnect would not give the
    // network back (it leads to that setting's own block), so they say what does.
    static const Message tunnelLostAlwaysRequire;
    static const Message noHandshakeAlwaysRequire;
    static const Message keptTunnelAlwaysRequire;

    // Listens to `tunnel` and speaks through `notifier`; neither is owned.
    ConnectionNotifications(TunnelComponent *tunnel, DesktopNotifier *notifier,
                            QObject *parent = nullptr);

private:
    void onState(const TunnelState &state);
    // Says `plain`, or `alwaysRequire` when the helper's settings have that setting on (read
    // from it now: another user or the command line may have changed it). A helper that cannot
    // say gets `plain`.
    QCoro::Task<void> notifyBlocked(const Message *plain, const Message *alwaysRequire);

    QPointer<TunnelComponent> m_tunnel;
    DesktopNotifier *m_notifier;
    TunnelState m_last;          // the last state seen
    TunnelState m_lastFromHelper; // the last state the helper itself gave
    bool m_goneUnderTunnel = false;
};

} // namespace merlon
