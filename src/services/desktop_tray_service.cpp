#include "desktop_tray_service.h"

#include "async.h"
#include "channel_names.h"
#include "method_channel.h"
#include "tray_component.h"
#include "tunnel_component.h"
#include "tunnel_status.h"
#include "wireguard_service.h"

#include <QtDebug>

#include <stdexcept>
#include <unistd.h>

namespace merlon {

void DesktopTrayService::quitNow()
{
    // Ends the process at once: no screen, service or tunnel is told.
    ::_exit(0);
}

DesktopTrayService &DesktopTrayService::instance()
{
    static auto *service = new DesktopTrayService(); // never released
    return *service;
}

void DesktopTrayService::configure(TrayComponent *tray, engine::BinaryMessenger *messenger,
                                   std::function<void()> quit)
{
    auto &s = instance();
    // Drop the listener of the component used so far (the same one included), so that a later
    // initialize() listens exactly once.
    if (s.m_tray)
        QObject::disconnect(s.m_tray, nullptr, &s, nullptr);
    s.m_tray = tray;
    s.m_messenger = messenger;
    s.m_quit = quit ? std::move(quit) : quitNow;
    s.m_toggleHandler.reset();
    s.m_isConnected = false;
    s.m_isBusy = false;
    s.m_notice = {};
    if (s.m_tunnel)
        QObject::disconnect(s.m_tunnel, nullptr, &s, nullptr);
    s.m_tunnel = nullptr;
    s.m_unblockOffered = false;
    s.m_lastRebuild = Deferred<bool>();
    s.m_lastRebuild.resolve(true);
    s.m_listening = false;
}

QCoro::Task<void> DesktopTrayService::initialize()
{
    auto &s = instance();
    if (!s.m_tray)
        throw std::runtime_error("The tray component is not available");
    if (!s.m_listening) {
        s.m_listening = true;
        connect(s.m_tray, &TrayComponent::mouseDown, &s, &DesktopTrayService::onMouseDown);
        connect(s.m_tray, &TrayComponent::menuItemClicked, &s,
                &DesktopTrayService::onMenuItemClicked);
    }
    co_await s.m_tray->setIcon(iconAsset, true, QStringLiteral("left"), 18);
    co_await s.m_tray->setToolTip(toolTip);
    co_await rebuildMenu();
}

QList<TrayMenuItem> DesktopTrayService::buildMenu()
{
    const auto &s = instance();
    using Kind = TrayMenuItem::Kind;
    QList<TrayMenuItem> menu{
        {QStringLiteral("open"), Kind::Normal, QStringLiteral("Ouvrir VPN Merlon"), false},
        {QStringLiteral("toggle_vpn"), Kind::Normal,
         s.m_isConnected ? QStringLiteral("disconnect") : QStringLiteral("connect"),
         s.m_isBusy || !s.m_toggleHandler || !s.m_notice.toggleAvailable},
        {QString(), Kind::Separator, QString(), true},
        {QStringLiteral("quit"), Kind::Normal, QStringLiteral("Quitter"), false},
    };
    if (!s.m_notice.text.isEmpty())
        menu.insert(1, {s.m_notice.key.isEmpty() ? QStringLiteral("notice") : s.m_notice.key, Kind::Normal,
                        s.m_notice.text, true});
    if (!s.m_toggleHandler && s.m_unblockOffered)
        menu.insert(2, {QStringLiteral("unblock"), Kind::Normal, unblockText, false});
    return menu;
}

QCoro::Task<void> DesktopTrayService::rebuildMenu()
{
    auto &s = instance();
    if (!s.m_tray)
        throw std::runtime_error("The tray component is not available");
    // The menu is taken now; it is handed over after every earlier rebuild, so the last one
    // started is the one shown.
    const QList<TrayMenuItem> menu = buildMenu();
    const Deferred<bool> previous = s.m_lastRebuild;
    Deferred<bool> mine;
    s.m_lastRebuild = mine;
    try {
        co_await previous;
    } catch (...) {
        // an earlier rebuild's failure was reported to its own caller
    }
    try {
        co_await s.m_tray->setContextMenu(menu);
    } catch (...) {
        mine.resolve(false);
        throw;
    }
    mine.resolve(true);
}

QCoro::Task<void> DesktopTrayService::updateConnectionState(bool isConnected, bool isBusy, TrayNotice notice)
{
    auto &s = instance();
    s.m_isConnected = isConnected;
    s.m_isBusy = isBusy;
    s.m_notice = std::move(notice);
    co_await rebuildMenu();
}

void DesktopTrayService::followTunnel(TunnelComponent *tunnel)
{
    auto &s = instance();
    if (s.m_tunnel)
        QObject::disconnect(s.m_tunnel, nullptr, &s, nullptr);
    s.m_tunnel = tunnel;
    if (!tunnel)
        return;
    connect(tunnel, &TunnelComponent::stateChanged, &s, [&s] {
        if (!s.m_toggleHandler) {
            s.takeTunnelNotice();
            spawn(rebuildMenu());
        }
    });
    // A listener of the stages: the helper's client then keeps (or regains) its connection, and
    // the state follows the helper while nobody else listens.
    connect(tunnel, &TunnelComponent::stageChanged, &s, [] {});
    spawn([](QPointer<TunnelComponent> followed) -> QCoro::Task<void> {
        if (!followed)
            co_return;
        WireGuardService service(followed.data());
        try {
            (void)co_await service.currentStage();
        } catch (...) {
            // The helper does not answer: its state comes from what it left, if anything.
        }
    }(tunnel));
}

void DesktopTrayService::takeTunnelNotice()
{
    if (!m_tunnel) {
        m_notice = {};
        m_unblockOffered = false;
        return;
    }
    const TunnelState &state = m_tunnel->state();
    const TunnelStatus shown = TunnelStatus::from(tunnelStageFromQuery(state.stage), state);
    m_notice = {shown.trayNoticeKey, shown.trayNotice, shown.toggleAvailable};
    m_unblockOffered = shown.offersUnblock;
}

void DesktopTrayService::registerVpnToggleHandler(ToggleHandler handler)
{
    instance().m_toggleHandler = std::move(handler);
    spawn(rebuildMenu());
}

void DesktopTrayService::unregisterVpnToggleHandler(const ToggleHandler &handler)
{
    auto &s = instance();
    if (!handler || s.m_toggleHandler != handler)
        return;
    s.m_toggleHandler.reset();
    // Nobody reports any more: the menu follows the tunnel itself again.
    s.takeTunnelNotice();
    spawn(rebuildMenu());
}

QCoro::Task<void> DesktopTrayService::openApp()
{
    auto &s = instance();
    if (!s.m_messenger)
        co_return; // no host to ask, as with a host without a window channel
    try {
        co_await engine::MethodChannel(s.m_messenger, channels::window)
            .invokeMethod(QStringLiteral("show"));
    } catch (const engine::MissingHandlerException &) {
        // A host without a window channel: nothing to show.
    }
}

void DesktopTrayService::onMouseDown()
{
    if (m_tray)
        spawn(m_tray->popUpContextMenu(false));
}

void DesktopTrayService::onMenuItemClicked(const TrayMenuItem &item)
{
    if (item.key == QLatin1String("open")) {
        spawn(openApp());
    } else if (item.key == QLatin1String("toggle_vpn")) {
        if (m_toggleHandler) {
            const ToggleHandler handler = m_toggleHandler; // the handler may unregister itself
            (*handler)();
        }
    } else if (item.key == QLatin1String("unblock")) {
        if (m_tunnel && !m_toggleHandler && m_unblockOffered) {
            spawn([](QPointer<TunnelComponent> tunnel) -> QCoro::Task<void> {
                if (!tunnel)
                    co_return;
                WireGuardService service(tunnel.data());
                try {
                    co_await service.disconnect();
                } catch (const std::exception &e) {
                    // The block stays, and the menu still says so; the reason goes to the log.
                    qWarning().noquote() << "the tray could not lift the block:" << e.what();
                }
            }(m_tunnel));
        }
    } else if (item.key == QLatin1String("quit")) {
        m_quit();
    }
}

} // namespace merlon
