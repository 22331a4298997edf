#include "control_accessible.h"

#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWindow>

namespace merlon {

namespace {

// QML's Accessible attached object of `object` (a child of it), or nullptr when the item never
// touched Accessible. A control can carry two (one made by Qt Quick Controls when a reader is
// active, one by its QML): the one that was given a role is the one that speaks for it.
QObject *attachedOf(const QObject *object)
{
    if (!object)
        return nullptr;
    QObject *found = nullptr;
    for (QObject *child : object->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") != 0)
            continue;
        bool ok = false;
        const int role = child->property("role").toInt(&ok);
        const QVariant value = child->property("role");
        const bool hasRole = (ok && role != 0)
            || (value.metaType() == QMetaType::fromType<QAccessible::Role>()
                && value.value<QAccessible::Role>() != QAccessible::NoRole);
        if (!found || hasRole)
            found = child;
    }
    return found;
}

QVariant attachedValue(const QObject *object, const char *name)
{
    const QObject *attached = attachedOf(object);
    return attached ? attached->property(name) : QVariant();
}

// The Accessible role the item's QML gives it (NoRole without one).
QAccessible::Role roleOf(const QObject *object)
{
    const QVariant role = attachedValue(object, "role");
    if (role.metaType() == QMetaType::fromType<QAccessible::Role>())
        return role.value<QAccessible::Role>();
    bool ok = false;
    const int value = role.toInt(&ok);
    return ok ? QAccessible::Role(value) : QAccessible::NoRole;
}

QAccessibleInterface *controlFactory(const QString &, QObject *object)
{
    if (!ControlAccessible::serves(object))
        return nullptr;
    return new ControlAccessible(static_cast<QQuickItem *>(object));
}

} // namespace

// Tells the reader when a control's busy state flips (QML's own states report themselves).
class BusyStateNotifier : public QObject {
    Q_OBJECT
public:
    explicit BusyStateNotifier(QQuickItem *item) : QObject(item), m_item(item) {}

public Q_SLOTS:
    void changed()
    {
        QAccessible::State changed;
        changed.busy = true;
        QAccessibleStateChangeEvent event(m_item, changed);
        QAccessible::updateAccessibility(&event);
    }

private:
    QQuickItem *m_item;
};

ControlAccessible::ControlAccessible(QQuickItem *item) : QAccessibleObject(item)
{
    const QMetaObject *meta = item->metaObject();
    const QMetaProperty busy = meta->property(meta->indexOfProperty("busy"));
    if (busy.hasNotifySignal()) {
        auto *notifier = new BusyStateNotifier(item);
        QObject::connect(item, busy.notifySignal(), notifier,
                         notifier->metaObject()->method(notifier->metaObject()->indexOfSlot("changed()")));
    }
}

bool ControlAccessible::serves(QObject *object)
{
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item || !attachedOf(item))
        return false;
    // Asked while the item is still being built: its QML bindings (role included) may not be
    // applied yet, so decide by kind. Qt's own controls with a `busy` (StackView) are not ours.
    if (item->inherits("QQuickAbstractButton"))
        return true;
    if (item->inherits("QQuickControl"))
        return false;
    const int busy = item->metaObject()->indexOfProperty("busy");
    return busy >= 0 && item->metaObject()->property(busy).typeId() == QMetaType::Bool;
}

QQuickItem *ControlAccessible::item() const
{
    return static_cast<QQuickItem *>(object());
}

bool ControlAccessible::isValid() const
{
    return QAccessibleObject::isValid() && item();
}

QWindow *ControlAccessible::window() const
{
    return item()->window();
}

QAccessibleInterface *ControlAccessible::parent() const
{
    // The nearest ancestor the reader knows; the window above the content item.
    QQuickWindow *window = item()->window();
    for (QQuickItem *p = item()->parentItem(); p; p = p->parentItem()) {
        if (window && p == window->contentItem())
            return QAccessible::queryAccessibleInterface(window);
        if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(p))
            return iface;
    }
    return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
}

QString ControlAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        return attachedValue(item(), "name").toString();
    case QAccessible::Description:
        return attachedValue(item(), "description").toString();
    default:
        return {};
    }
}

QAccessible::Role ControlAccessible::role() const
{
    return roleOf(item());
}

QAccessible::State ControlAccessible::state() const
{
    QQuickItem *it = item();
    QAccessible::State st;
    if (!it->window() || !it->window()->isVisible() || !it->isVisible() || qFuzzyIsNull(it->opacity()))
        st.invisible = true;
    st.focusable = it->activeFocusOnTab();
    st.focused = it->hasActiveFocus();
    st.checkable = attachedValue(it, "checkable").toBool();
    st.checked = attachedValue(it, "checked").toBool();
    st.pressed = it->property("down").toBool();
    st.busy = it->property("busy").toBool();
    if (it->property("checkable").toBool()) {
        st.checkable = true;
        st.checked = it->property("checked").toBool();
    }
    if (!it->isEnabled()) {
        st.disabled = true;
        st.focusable = false;
    }
    return st;
}

QRect ControlAccessible::rect() const
{
    QQuickItem *it = item();
    if (!it->window() || !it->isVisible())
        return {};
    const QPointF topLeft = it->mapToScene(QPointF(0, 0));
    return QRect(it->window()->mapToGlobal(topLeft.toPoint()), QSize(int(it->width()), int(it->height())));
}

void *ControlAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface *>(this);
    return QAccessibleObject::interface_cast(type);
}

QStringList ControlAccessible::actionNames() const
{
    QStringList names;
    if (!item()->isEnabled())
        return names;
    names << pressAction();
    if (state().checkable)
        names << toggleAction();
    if (item()->activeFocusOnTab())
        names << setFocusAction();
    return names;
}

void ControlAccessible::doAction(const QString &actionName)
{
    QQuickItem *it = item();
    if (!it->isEnabled())
        return;
    if (actionName == setFocusAction()) {
        it->forceActiveFocus(Qt::OtherFocusReason);
        return;
    }
    if (actionName != pressAction() && actionName != toggleAction())
        return;
    // A tick box toggles and a button reports a click, as their pointer and keys do; another
    // control answers its Accessible.onPressAction.
    if (it->inherits("QQuickAbstractButton") && it->property("checkable").toBool()) {
        QMetaObject::invokeMethod(it, "toggle");
        QMetaObject::invokeMethod(it, "toggled");
    } else if (it->metaObject()->indexOfSignal("clicked()") >= 0) {
        QMetaObject::invokeMethod(it, "clicked");
    } else if (QObject *attached = attachedOf(it)) {
        QMetaObject::invokeMethod(attached, "pressAction");
    }
}

void installControlAccessibility()
{
    QAccessible::removeFactory(controlFactory);
    QAccessible::installFactory(controlFactory);
}

} // namespace merlon

#include "control_accessible.moc"
