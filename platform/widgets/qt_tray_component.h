// The tray component on QSystemTrayIcon and QMenu, for the X11 tray (XEmbed), where the app draws
// its own menu. Where a StatusNotifierItem panel runs, StatusNotifierTray is used instead: there
// the panel draws the menu, which must be exported to it.
//
// The menu is never bound to the icon's own context-menu slot: a left press pops it up at the
// icon (through popUpContextMenu, driven by the tray service), a right press does nothing.
#pragma once

#include "tray_component.h"

#include <QPointer>

class QMenu;
class QSystemTrayIcon;

namespace merlon {

class QtTrayComponent : public TrayComponent {
    Q_OBJECT
public:
    explicit QtTrayComponent(QObject *parent = nullptr);
    ~QtTrayComponent() override;

    QCoro::Task<void> setIcon(QString assetKey, bool isTemplate, QString position,
                              int size) override;
    QCoro::Task<void> setToolTip(QString toolTip) override;
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<void> popUpContextMenu(bool bringAppToFront) override;

    QSystemTrayIcon *trayIcon() const { return m_icon; }
    QMenu *menu() const { return m_menu; }

private:
    QSystemTrayIcon *m_icon;
    QMenu *m_menu;
};

} // namespace merlon
