/*
 * Serves a one-level menu to a panel over D-Bus. setItems() stores the list and announces a new
 * revision, after which the panel fetches the content through slots that all build their answer
 * with propertiesOf(). Clicks come in through Event or EventGroup, and both go to handleEvent(),
 * which queues the callback. An id is a list position plus one, with 0 for the root, so knows()
 * has to pass before an id is used to index m_items.
 */
#include "dbus_menu_exporter.h"

#include <QDBusError>
#include <QMetaObject>

namespace merlon {

namespace {

// dbusmenu labels mark a mnemonic with "_"; a literal one is written twice.
QString menuLabel(const QString &label)
{
    // replace() edits the string in place, hence the copy. A label "a_b" goes out as "a__b" and is
    // drawn with one underscore.
    QString escaped = label;
    return escaped.replace(QLatin1Char('_'), QStringLiteral("__"));
}

} // namespace

DBusMenuExporter::DBusMenuExporter(std::function<void(const TrayMenuItem &)> onChosen,
                                   QObject *parent)
    : QObject(parent), m_onChosen(std::move(onChosen))
{
    registerDBusMenuTypes();
}

void DBusMenuExporter::setItems(const QList<TrayMenuItem> &items)
{
    // An equal list keeps the revision and sends no signal, so a caller may pass the same menu
    // repeatedly without making the panel fetch it again.
    if (items == m_items)
        return;
    m_items = items;
    ++m_revision;
    // Parent 0 is the root: the whole layout is declared out of date, not a single item.
    Q_EMIT LayoutUpdated(m_revision, 0);
}

// The id must already have passed knows(), since a non-zero one indexes the list directly. An
// empty list of names asks for all properties; a requested name the item lacks is left out without
// an error.
QVariantMap DBusMenuExporter::propertiesOf(int id, const QStringList &names) const
{
    QVariantMap props;
    if (id == 0) {
        props.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else {
        const TrayMenuItem &item = m_items.at(id - 1);
        if (item.kind == TrayMenuItem::Kind::Separator) {
            props.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            props.insert(QStringLiteral("label"), menuLabel(item.label));
            props.insert(QStringLiteral("enabled"), !item.disabled);
        }
        props.insert(QStringLiteral("visible"), true);
    }
    if (names.isEmpty())
        return props;
    QVariantMap chosen;
    for (const QString &name : names) {
        if (props.contains(name))
            chosen.insert(name, props.value(name));
    }
    return chosen;
}

uint DBusMenuExporter::GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                 DBusMenuLayout &layout)
{
    // Once an error reply is sent, QtDBus ignores the slot's return value and output arguments, so
    // the 0 below never reaches the caller.
    if (!knows(parentId)) {
        sendErrorReply(QDBusError::InvalidArgs,
                       QStringLiteral("No menu item with id %1").arg(parentId));
        return 0;
    }
    layout = DBusMenuLayout{parentId, propertiesOf(parentId, propertyNames), {}};
    // The menu is one level deep: only the root has children.
    if (parentId == 0 && recursionDepth != 0) {
        // Any non-zero depth, be it 1 or the -1 that asks for all levels, gives the same children,
        // as they have none of their own.
        for (int id = 1; id <= m_items.size(); ++id)
            layout.children << DBusMenuLayout{id, propertiesOf(id, propertyNames), {}};
    }
    return m_revision;
}

DBusMenuItemPropertiesList DBusMenuExporter::GetGroupProperties(const QList<int> &ids,
                                                                const QStringList &propertyNames)
{
    // No ids means the whole menu, root included: with three items, ids 0 to 3. Unknown ids are
    // skipped rather than failing the call.
    QList<int> wanted = ids;
    if (wanted.isEmpty()) {
        for (int id = 0; id <= m_items.size(); ++id)
            wanted << id;
    }
    DBusMenuItemPropertiesList result;
    for (int id : wanted) {
        if (knows(id))
            result << DBusMenuItemProperties{id, propertiesOf(id, propertyNames)};
    }
    return result;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString &name)
{
    // An unknown id yields an empty map, so it ends in the same error as a property the item does
    // not have, such as "label" on a separator.
    const QVariantMap props = knows(id) ? propertiesOf(id, {name}) : QVariantMap();
    if (!props.contains(name)) {
        sendErrorReply(QDBusError::InvalidArgs,
                       QStringLiteral("No property %1 on item %2").arg(name).arg(id));
        return QDBusVariant(QVariant(0));
    }
    return QDBusVariant(props.value(name));
}

bool DBusMenuExporter::handleEvent(int id, const QString &eventId)
{
    if (!knows(id))
        return false;
    if (id == 0 || eventId != QLatin1String("clicked"))
        return true; // opened, closed, hovered: nothing to do
    // Taken by value because the callback runs on a later turn of the event loop, when setItems()
    // may have replaced the list.
    const TrayMenuItem item = m_items.at(id - 1);
    if (item.kind == TrayMenuItem::Kind::Separator || item.disabled)
        return true;
    // After the reply: the choice may end the process.
    QMetaObject::invokeMethod(
        this, [this, item] { m_onChosen(item); }, Qt::QueuedConnection);
    return true;
}

void DBusMenuExporter::Event(int id, const QString &eventId, const QDBusVariant &data,
                             uint timestamp)
{
    Q_UNUSED(data);
    Q_UNUSED(timestamp);
    if (!handleEvent(id, eventId))
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("No menu item with id %1").arg(id));
}

// Unknown ids are collected for the reply while the remaining events are still handled.
QList<int> DBusMenuExporter::EventGroup(const DBusMenuEventList &events)
{
    QList<int> idErrors;
    for (const DBusMenuEvent &event : events) {
        if (!handleEvent(event.id, event.eventId))
            idErrors << event.id;
    }
    return idErrors;
}

bool DBusMenuExporter::AboutToShow(int id)
{
    Q_UNUSED(id);
    return false; // the layout is always up to date
}

// The returned list names the menus needing an update, and there are none; unknown ids go back
// through the output argument.
QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    for (int id : ids) {
        if (!knows(id))
            idErrors << id;
    }
    return {};
}

} // namespace merlon
