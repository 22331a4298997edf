/*
 * Registers the tray protocol structures with QtDBus and converts them to and from their wire
 * form. Each structure has a pair of stream operators: << writes the fields between beginStructure
 * and endStructure, and >> reads them back. The order and types of the fields streamed are the
 * D-Bus signature, so both operators of a pair must change together and stay in line with the
 * protocol. Only the menu layout is recursive and needs more than a plain list of fields.
 */
#include "dbus_menu_types.h"

#include <QDBusMetaType>

namespace merlon {

void registerDBusMenuTypes()
{
    // The initialiser of a function-local static runs once, even with several threads, so callers
    // may call this as often as they like.
    static const bool registered = [] {
        qDBusRegisterMetaType<SniImage>();
        qDBusRegisterMetaType<SniImageList>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        // QtDBus matches a call to a slot by the type names the slot is declared with, so the
        // list names used in declarations are registered too.
        qRegisterMetaType<SniImageList>("merlon::SniImageList");
        // QMetaType's own name for this type is built from QList and its element; this call adds
        // the alias as a second name for the same type.
        qRegisterMetaType<DBusMenuItemPropertiesList>("merlon::DBusMenuItemPropertiesList");
        qRegisterMetaType<DBusMenuItemKeysList>("merlon::DBusMenuItemKeysList");
        qRegisterMetaType<DBusMenuEventList>("merlon::DBusMenuEventList");
        return true;
    }();
    Q_UNUSED(registered);
}

// The pixel bytes go out as one byte array, which gives "(iiay)" together with the two ints.
QDBusArgument &operator<<(QDBusArgument &arg, const SniImage &value)
{
    arg.beginStructure();
    arg << value.width << value.height << value.argb;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, SniImage &value)
{
    arg.beginStructure();
    arg >> value.width >> value.height >> value.argb;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const SniToolTip &value)
{
    arg.beginStructure();
    // The images are written as an array through the SniImage operator, which relies on that type
    // being registered.
    arg << value.iconName << value.images << value.title << value.description;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, SniToolTip &value)
{
    arg.beginStructure();
    arg >> value.iconName >> value.images >> value.title >> value.description;
    arg.endStructure();
    return arg;
}

// A D-Bus signature cannot refer to itself, so children are sent as an array of variants, "av",
// and the nesting is hidden inside the variants.
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuLayout &value)
{
    arg.beginStructure();
    arg << value.id << value.properties;
    // The element type is stated up front, so an item without children still writes a valid empty
    // "av".
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    // Marshalling the variant calls this operator again for the child, so the recursion ends at
    // nodes without children.
    for (const DBusMenuLayout &child : value.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuLayout &value)
{
    arg.beginStructure();
    arg >> value.id >> value.properties;
    // The target may already hold children; without this, the ones read would be appended to them.
    value.children.clear();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // A structure inside a variant arrives still marshalled, as a QDBusArgument. The cast runs
        // this operator on it and so reads the child's own children as well.
        value.children << qdbus_cast<DBusMenuLayout>(child.variant().value<QDBusArgument>());
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItemProperties &value)
{
    arg.beginStructure();
    arg << value.id << value.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItemProperties &value)
{
    arg.beginStructure();
    arg >> value.id >> value.properties;
    arg.endStructure();
    return arg;
}

// Carries names only, without values, since it describes properties that are gone.
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItemKeys &value)
{
    arg.beginStructure();
    arg << value.id << value.keys;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItemKeys &value)
{
    arg.beginStructure();
    arg >> value.id >> value.keys;
    arg.endStructure();
    return arg;
}

// The data field is a QDBusVariant, so it is written as "v" whatever it contains.
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuEvent &value)
{
    arg.beginStructure();
    arg << value.id << value.eventId << value.data << value.timestamp;
    arg.endStructure();
    return arg;
}

// Runs for the elements of an EventGroup call before the slot sees them.
const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuEvent &value)
{
    arg.beginStructure();
    arg >> value.id >> value.eventId >> value.data >> value.timestamp;
    arg.endStructure();
    return arg;
}

} // namespace merlon
