// The tray component over StatusNotifierItem: the tray protocol of KDE Plasma, GNOME's
// AppIndicator extension, Xfce, Cinnamon and waybar, spoken directly on the session bus.
//
// Chosen at start-up where a StatusNotifierWatcher runs (hostAvailable()); elsewhere the app
// keeps QtTrayComponent (XEmbed). The item owns the bus name org.kde.StatusNotifierItem-PID-1,
// serves /StatusNotifierItem and its menu at /MenuBar (com.canonical.dbusmenu, see
// DBusMenuExporter), registers with the watcher once it has an icon, and again whenever a
// watcher appears (a panel that restarts or starts after the app).
//
// The item says it is a menu (ItemIsMenu): the panel itself opens the exported menu at the icon on
// a left click as on a right one, drawn by the panel, so it is a proper pop-up on Wayland as well.
// A panel that still sends Activate gets mouseDown/mouseUp, ContextMenu gives rightMouseDown/
// rightMouseUp; popUpContextMenu has nothing to draw, as the menu is the panel's to show.
#pragma once

#include "dbus_menu_types.h"
#include "tray_component.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QImage>

class QDBusServiceWatcher;

namespace merlon {

class DBusMenuExporter;
class StatusNotifierItemObject;

class StatusNotifierTray : public TrayComponent {
    Q_OBJECT
public:
    static inline const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

    // Whether a StatusNotifierWatcher runs on the session bus now.
    [[nodiscard]] static bool hostAvailable(QDBusConnection bus = QDBusConnection::sessionBus());

    // Publishes the item on `bus` at once; the watcher hears of it with the first setIcon.
    // Throws std::runtime_error when the bus refuses the item's name or objects.
    explicit StatusNotifierTray(QDBusConnection bus = QDBusConnection::sessionBus(),
                                QObject *parent = nullptr);
    ~StatusNotifierTray() override;

    QCoro::Task<void> setIcon(QString assetKey, bool isTemplate, QString position,
                              int size) override;
    QCoro::Task<void> setToolTip(QString toolTip) override;
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<void> popUpContextMenu(bool bringAppToFront) override;

    [[nodiscard]] const QString &serviceName() const { return m_serviceName; }
    [[nodiscard]] QList<QImage> iconImages() const { return m_iconImages; }
    [[nodiscard]] const QString &toolTip() const { return m_toolTip; }
    [[nodiscard]] const DBusMenuExporter *menu() const { return m_menu; }

private:
    friend class StatusNotifierItemObject;
    void registerWithWatcher();

    QDBusConnection m_bus;
    QString m_serviceName;
    StatusNotifierItemObject *m_item;
    DBusMenuExporter *m_menu;
    QDBusServiceWatcher *m_watcher;
    QList<QImage> m_iconImages;
    QString m_toolTip;
};

// The org.kde.StatusNotifierItem interface of a StatusNotifierTray, at /StatusNotifierItem.
class StatusNotifierItemObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ emptyText)
    Q_PROPERTY(QString IconName READ emptyText)
    Q_PROPERTY(merlon::SniImageList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ emptyText)
    Q_PROPERTY(merlon::SniImageList OverlayIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionIconName READ emptyText)
    Q_PROPERTY(merlon::SniImageList AttentionIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionMovieName READ emptyText)
    Q_PROPERTY(merlon::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
public:
    explicit StatusNotifierItemObject(StatusNotifierTray *tray);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("merlon-vpn"); }
    QString title() const { return QStringLiteral("VPN Merlon"); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString emptyText() const { return {}; }
    SniImageList iconPixmap() const;
    SniImageList noPixmap() const { return {}; }
    SniToolTip toolTip() const;
    bool itemIsMenu() const { return true; }
    QDBusObjectPath menu() const { return QDBusObjectPath(QStringLiteral("/MenuBar")); }

public Q_SLOTS:
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    Q_SCRIPTABLE void Scroll(int delta, const QString &orientation);

Q_SIGNALS:
    Q_SCRIPTABLE void NewTitle();
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewAttentionIcon();
    Q_SCRIPTABLE void NewOverlayIcon();
    Q_SCRIPTABLE void NewToolTip();
    Q_SCRIPTABLE void NewStatus(const QString &status);

private:
    StatusNotifierTray *m_tray;
};

} // namespace merlon
