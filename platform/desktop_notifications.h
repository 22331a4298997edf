// Desktop notifications over org.freedesktop.Notifications on the session bus (dunst, GNOME
// Shell, Plasma, xfce4-notifyd, mako...).
//
// Each notify() is one asynchronous Notify call, never waited for. The id the daemon gives back is
// passed as replaces_id on the next call, so a later message takes the place of an earlier one
// still on screen. Without a session bus or a notification daemon the call fails quietly: a
// warning is logged once, the app goes on, and the next notify() tries again (a daemon may
// start later).
#pragma once

#include "desktop_notifier.h"

#include <QDBusConnection>

namespace merlon {

class DesktopNotifications : public DesktopNotifier {
    Q_OBJECT
public:
    static inline const QString appName = QStringLiteral("VPN Merlon");
    // The icon and desktop entry the package installs.
    static inline const QString appId = QStringLiteral("com.varnel.merlonVpn");

    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  QObject *parent = nullptr);

    void notify(const QString &title, const QString &body) override;

Q_SIGNALS:
    // The daemon's answer to a notify(): its id for the notification, or 0 and the error.
    void answered(uint id, const QString &error);

private:
    void failed(const QString &error);

    QDBusConnection m_bus;
    uint m_lastId = 0;
    bool m_warned = false;
};

} // namespace merlon
