// The D-Bus structures of the StatusNotifierItem and com.canonical.dbusmenu protocols, with
// their marshalling. registerDBusMenuTypes() must run before any of them crosses the bus.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace merlon {

// One picture of an icon: width, height and ARGB32 pixels in network byte order, "(iiay)".
struct SniImage {
    int width = 0;
    int height = 0;
    QByteArray argb;
};
using SniImageList = QList<SniImage>;

// An item's tool-tip: icon name, icon pictures, title, description, "(sa(iiay)ss)".
struct SniToolTip {
    QString iconName;
    SniImageList images;
    QString title;
    QString description;
};

// One node of a menu layout and its children, each child wrapped in a variant, "(ia{sv}av)".
struct DBusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};

// An item's properties, "(ia{sv})", and the names of properties an item no longer has, "(ias)".
struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemPropertiesList = QList<DBusMenuItemProperties>;
struct DBusMenuItemKeys {
    int id = 0;
    QStringList keys;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

// One event of a group, "(isvu)".
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

void registerDBusMenuTypes();

QDBusArgument &operator<<(QDBusArgument &arg, const SniImage &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, SniImage &value);
QDBusArgument &operator<<(QDBusArgument &arg, const SniToolTip &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, SniToolTip &value);
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuLayout &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuLayout &value);
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItemProperties &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItemProperties &value);
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItemKeys &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItemKeys &value);
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuEvent &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuEvent &value);

} // namespace merlon

Q_DECLARE_METATYPE(merlon::SniImage)
Q_DECLARE_METATYPE(merlon::SniToolTip)
Q_DECLARE_METATYPE(merlon::DBusMenuLayout)
Q_DECLARE_METATYPE(merlon::DBusMenuItemProperties)
Q_DECLARE_METATYPE(merlon::DBusMenuItemKeys)
Q_DECLARE_METATYPE(merlon::DBusMenuEvent)
