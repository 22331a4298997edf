// A tray component for tests: records every call in order, keeps the last icon, tool-tip and
// menu, can hold each menu hand-over until the test releases it (to see the order in which
// rebuilds arrive) and can be told to fail a hand-over. Clicks are simulated with the
// component's own signals.
#pragma once

#include "deferred.h"
#include "tray_component.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace merlon::test {

class FakeTrayComponent : public TrayComponent {
    Q_OBJECT
public:
    using TrayComponent::TrayComponent;

    struct Icon {
        QString assetKey;
        bool isTemplate = false;
        QString position;
        int size = 0;
    };

    QStringList calls;                 // "setIcon", "setToolTip", "setContextMenu", "popUpContextMenu:<bool>"
    std::optional<Icon> icon;
    QString toolTip;
    QList<QList<TrayMenuItem>> menus;  // every menu taken, in the order taken
    int popUps = 0;
    // Each hand-over first waits for its own gate when set (release with releaseMenus()).
    bool holdMenus = false;
    QList<Deferred<bool>> heldMenus;
    // A hand-over fails with this text.
    std::optional<QString> failMenu;

    [[nodiscard]] QList<TrayMenuItem> lastMenu() const { return menus.isEmpty() ? QList<TrayMenuItem>() : menus.last(); }
    // The item of the last menu with `key` (a default item when there is none).
    [[nodiscard]] TrayMenuItem item(const QString &key) const;
    // Chooses the item of the last menu with `key`, as a click on it would.
    void choose(const QString &key);
    // Releases the held hand-overs, in `order` (indexes into heldMenus) or in the order held.
    void releaseMenus(const QList<int> &order = {});

    QCoro::Task<void> setIcon(QString assetKey, bool isTemplate, QString position, int size) override;
    QCoro::Task<void> setToolTip(QString toolTip) override;
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<void> popUpContextMenu(bool bringAppToFront) override;
};

} // namespace merlon::test
