#include "qt_tray_component.h"

#include "tray_icon_image.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include <stdexcept>

namespace merlon {

QtTrayComponent::QtTrayComponent(QObject *parent)
    : TrayComponent(parent), m_icon(new QSystemTrayIcon(this)), m_menu(new QMenu())
{
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                case QSystemTrayIcon::Trigger:
                    Q_EMIT mouseDown();
                    Q_EMIT mouseUp();
                    break;
                case QSystemTrayIcon::Context:
                    Q_EMIT rightMouseDown();
                    Q_EMIT rightMouseUp();
                    break;
                default:
                    break;
                }
            });
}

QtTrayComponent::~QtTrayComponent() { delete m_menu; }

QCoro::Task<void> QtTrayComponent::setIcon(QString assetKey, bool isTemplate, QString position,
                                           int size)
{
    Q_UNUSED(position); // the system tray places icons itself
    Q_UNUSED(isTemplate); // no tray here tints a template image: see tray_icon_image.h
    // The tray's own size, and twice it for trays drawn at a scale of two.
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(trayIconImage(assetKey, size)));
    icon.addPixmap(QPixmap::fromImage(trayIconImage(assetKey, 2 * size)));
    m_icon->setIcon(icon);
    m_icon->show();
    co_return;
}

QCoro::Task<void> QtTrayComponent::setToolTip(QString toolTip)
{
    m_icon->setToolTip(toolTip);
    co_return;
}

QCoro::Task<void> QtTrayComponent::setContextMenu(QList<TrayMenuItem> items)
{
    m_menu->clear();
    for (const TrayMenuItem &item : items) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(item.label);
        action->setEnabled(!item.disabled);
        action->setData(item.key);
        connect(action, &QAction::triggered, this, [this, item]() { Q_EMIT menuItemClicked(item); });
    }
    co_return;
}

QCoro::Task<void> QtTrayComponent::popUpContextMenu(bool bringAppToFront)
{
    Q_UNUSED(bringAppToFront); // popping a menu up never activates the main window here
    // Under the icon when the tray tells where it is, else where the pointer pressed it; QMenu
    // keeps the menu on screen.
    const QRect area = m_icon->geometry();
    const QPoint at = area.isValid() ? area.bottomLeft() : QCursor::pos();
    m_menu->popup(at);
    co_return;
}

} // namespace merlon
