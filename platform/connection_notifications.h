// Tells the user, by desktop notification, when the tunnel changes without being asked to: the
// server went quiet (stage "reconnect"), the tunnel ended by itself ("no_connection"), or it
// came back after going quiet ("connected" after "reconnect").
//
// The tunnel helper's stages already say who caused a change: "disconnecting"/"disconnected"
// follow only a stop or a new start that someone asked for (this app, its command-line client),
// and a failed start never reached "connected". So nothing is said for those, only for the three
// changes above. Lives as long as the tunnel component it listens to; the stage last seen is
// kept across a lost helper connection, so a helper that comes back in another stage is judged
// against it.
#pragma once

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

    // Listens to `tunnel` and speaks through `notifier`; neither is owned.
    ConnectionNotifications(TunnelComponent *tunnel, DesktopNotifier *notifier,
                            QObject *parent = nullptr);

private:
    void onStage(const QString &code);

    QPointer<TunnelComponent> m_tunnel;
    DesktopNotifier *m_notifier;
    QString m_last;
};

} // namespace merlon
