// The tray's menu over com.canonical.dbusmenu, the menu protocol of StatusNotifierItem panels.
//
// The panel draws the menu itself from GetLayout and reports a choice with Event "clicked"; the
// exporter never draws anything. Items are numbered by position from 1 (0 is the root), which
// stays right across rebuilds because every menu the tray is given has the same shape. Each
// setItems() raises the layout revision and signals LayoutUpdated, so a panel that shows the menu
// redraws it. A click on a disabled item, a separator or an unknown id is ignored; a choice is
// handed to the onChosen callback after the D-Bus call has been answered, so the panel gets its
// reply even when the choice ends the process. (A callback, not a signal: QtDBus relays every
// signal of an exported object and cannot marshal a menu item.)
#pragma once

#include "dbus_menu_types.h"
#include "tray_component.h"

#include <QDBusContext>
#include <QObject>

#include <functional>

namespace merlon {

class DBusMenuExporter : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    // `onChosen` is called with an enabled item clicked in the panel's menu.
    explicit DBusMenuExporter(std::function<void(const TrayMenuItem &)> onChosen,
                              QObject *parent = nullptr);

    void setItems(const QList<TrayMenuItem> &items);
    [[nodiscard]] const QList<TrayMenuItem> &items() const { return m_items; }
    [[nodiscard]] uint revision() const { return m_revision; }

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    Q_SCRIPTABLE uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                merlon::DBusMenuLayout &layout);
    Q_SCRIPTABLE merlon::DBusMenuItemPropertiesList
    GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    Q_SCRIPTABLE QDBusVariant GetProperty(int id, const QString &name);
    Q_SCRIPTABLE void Event(int id, const QString &eventId, const QDBusVariant &data,
                            uint timestamp);
    Q_SCRIPTABLE QList<int> EventGroup(const merlon::DBusMenuEventList &events);
    Q_SCRIPTABLE bool AboutToShow(int id);
    Q_SCRIPTABLE QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

Q_SIGNALS:
    Q_SCRIPTABLE void LayoutUpdated(uint revision, int parent);
    Q_SCRIPTABLE void ItemsPropertiesUpdated(const merlon::DBusMenuItemPropertiesList &updatedProps,
                                             const merlon::DBusMenuItemKeysList &removedProps);
    Q_SCRIPTABLE void ItemActivationRequested(int id, uint timestamp);

private:
    [[nodiscard]] bool knows(int id) const { return id >= 0 && id <= m_items.size(); }
    [[nodiscard]] QVariantMap propertiesOf(int id, const QStringList &names) const;
    // True when the event was for a known id.
    bool handleEvent(int id, const QString &eventId);

    std::function<void(const TrayMenuItem &)> m_onChosen;
    QList<TrayMenuItem> m_items;
    uint m_revision = 1;
};

} // namespace merlon
