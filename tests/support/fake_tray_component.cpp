/*
 * Keeps test-readable records of tray calls while letting a test control when and whether menus
 * arrive. With holdMenus set, setContextMenu() parks on its own gate until releaseMenus() resolves
 * it; then it logs the call and either throws failMenu's text or appends the menu. item() and
 * choose() work from the newest menu accepted this way.
 */
#include "fake_tray_component.h"

#include <stdexcept>

namespace merlon::test {

TrayMenuItem FakeTrayComponent::item(const QString &key) const
{
    for (const TrayMenuItem &i : lastMenu())
        if (i.key == key)
            return i;
    return {};
}

void FakeTrayComponent::choose(const QString &key)
{
    Q_EMIT menuItemClicked(item(key));
}

void FakeTrayComponent::releaseMenus(const QList<int> &order)
{
    // Iterates over a copy, so a hand-over added to heldMenus meanwhile cannot disturb the loop.
    // Released gates stay in heldMenus, which keeps indexes stable.
    const QList<Deferred<bool>> held = heldMenus;
    if (order.isEmpty()) {
        for (Deferred<bool> gate : held)
            gate.resolve(true);
        return;
    }
    for (int index : order) {
        Deferred<bool> gate = held.at(index);
        gate.resolve(true);
    }
}

QCoro::Task<void> FakeTrayComponent::setIcon(QString assetKey, bool isTemplate, QString position, int size)
{
    calls << QStringLiteral("setIcon");
    icon = Icon{assetKey, isTemplate, position, size};
    co_return;
}

QCoro::Task<void> FakeTrayComponent::setToolTip(QString text)
{
    calls << QStringLiteral("setToolTip");
    toolTip = text;
    co_return;
}

QCoro::Task<void> FakeTrayComponent::setContextMenu(QList<TrayMenuItem> items)
{
    if (holdMenus) {
        Deferred<bool> gate;
        heldMenus.append(gate);
        co_await gate;
    }
    calls << QStringLiteral("setContextMenu");
    if (failMenu)
        throw std::runtime_error(failMenu->toStdString());
    menus.append(items);
}

QCoro::Task<void> FakeTrayComponent::popUpContextMenu(bool bringAppToFront)
{
    calls << (bringAppToFront ? QStringLiteral("popUpContextMenu:true") : QStringLiteral("popUpContextMenu:false"));
    ++popUps;
    co_return;
}

} // namespace merlon::test
