// The accessibility interface of the theme's controls (buttons, icon buttons, tick boxes, the
// connection switch): what a screen reader learns of any Qt Quick item (role, name,
// description, place, focus, checked) plus what Qt Quick 6.4 leaves out: the disabled state of
// a control whose `enabled` is false, and the busy state, which QML's Accessible attached
// object cannot express.
//
// It serves the items with an Accessible attached object that are Qt Quick Templates buttons
// (buttons, tick boxes) or plain items declaring a QML property `busy` (bool); every other item,
// Qt's own controls included, keeps Qt Quick's interface. The interfaces belong to QAccessible's cache, which
// deletes them with their items. installControlAccessibility() puts the factory ahead of
// Qt Quick's; the theme calls it when its singleton is created, which is after the first
// window exists (Qt Quick installs its own factory with that window).
#pragma once

#include <QAccessibleObject>
#include <QPointer>

class QQuickItem;

namespace merlon {

class ControlAccessible : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit ControlAccessible(QQuickItem *item);

    bool isValid() const override;
    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QRect rect() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

    // Whether `object` is one of the controls this interface serves.
    [[nodiscard]] static bool serves(QObject *object);

private:
    QQuickItem *item() const;
};

// (Re)installs the factory of ControlAccessible so that it is asked before Qt Quick's own.
void installControlAccessibility();

} // namespace merlon
