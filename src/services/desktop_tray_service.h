// The tray icon and its menu, one per process.
//
// The service holds the connection state last reported by the VPN screen and the VPN screen's
// toggle handler, and rebuilds the whole menu whenever either changes. Rebuilds reach the tray
// component in the order they were started. All operations are class-wide and run on the UI
// event loop.
//
// The VPN screen may report a notice with its state: one more item, disabled, under the open
// item, that says traffic is blocked (a tunnel that reconnects, a failed tunnel held by the leak
// protection, a helper stopped under a block). The toggle item's label follows the connection
// state as always ("disconnect" while a reconnecting tunnel is held up, since stopping lifts the
// block); the screen may also report that no flow can reach the helper, and the toggle item is
// then disabled rather than offering a "connect" that cannot work.
#pragma once

#include "deferred.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace merlon {

class TrayComponent;
class TunnelComponent;
struct TrayMenuItem;
struct TunnelState;
namespace engine {
class BinaryMessenger;
}

// A disabled line of the menu that says what holds traffic; an empty text shows none.
struct TrayNotice {
    QString key;
    QString text;
    // Whether the toggle item can do anything now (false: the helper cannot be reached).
    bool toggleAvailable = true;
};

class DesktopTrayService : public QObject {
    Q_OBJECT
public:
    // A toggle handler. Handlers are compared by identity: unregistering only removes the very
    // handler that was registered.
    using ToggleHandler = std::shared_ptr<std::function<void()>>;

    static inline const QString iconAsset =
        QStringLiteral("macos/Runner/Assets.xcassets/AppIcon.appiconset/app_icon_32.png");
    static inline const QString toolTip = QStringLiteral("Merlon-vpn");

    // The single instance, created on first use and never released.
    static DesktopTrayService &instance();

    // Sets the tray component, the messenger that reaches the host and the way the process
    // quits (by default at once, with status 0). Used once at start-up (or by tests, which also
    // reset the state; the listener is installed again by the next initialize()).
    static void configure(TrayComponent *tray, engine::BinaryMessenger *messenger,
                          std::function<void()> quit = {});

    static QCoro::Task<void> initialize();
    static QCoro::Task<void> updateConnectionState(bool isConnected, bool isBusy, TrayNotice notice = {});
    // While no VPN screen reports (before sign-in, on the consent screen, after sign-out), the
    // menu's line about traffic follows `tunnel` itself: a block the helper holds, or left when it
    // stopped, shows before anyone signs in (the machine may be offline because of it). Asks the
    // tunnel for its stage once, and keeps listening, so the helper's client follows it. When
    // a stop lifts that block, the menu offers it too ("Débloquer le trafic", key "unblock"):
    // signing in may need the very network the block holds. Not owned; configure() forgets it.
    static void followTunnel(TunnelComponent *tunnel);
    static void registerVpnToggleHandler(ToggleHandler handler);
    static void unregisterVpnToggleHandler(const ToggleHandler &handler);
    static QCoro::Task<void> openApp();
    static inline const QString unblockText = QStringLiteral("D\u00e9bloquer le trafic");
    static QCoro::Task<void> rebuildMenu();

    // The menu built from the current state.
    static QList<TrayMenuItem> buildMenu();

    static bool isConnected() { return instance().m_isConnected; }
    static bool isBusy() { return instance().m_isBusy; }
    static const TrayNotice &notice() { return instance().m_notice; }
    static bool hasToggleHandler() { return bool(instance().m_toggleHandler); }

private:
    DesktopTrayService() { m_lastRebuild.resolve(true); }
    static void quitNow();
    void onMenuItemClicked(const TrayMenuItem &item);
    // The notice the tunnel's own state gives, for the menu while no VPN screen reports.
    void takeTunnelNotice();
    void onMouseDown();

    TrayComponent *m_tray = nullptr;
    engine::BinaryMessenger *m_messenger = nullptr;
    std::function<void()> m_quit = quitNow;
    ToggleHandler m_toggleHandler;
    bool m_isConnected = false;
    bool m_isBusy = false;
    TrayNotice m_notice;
    QPointer<TunnelComponent> m_tunnel;
    bool m_unblockOffered = false; // while no screen reports: a stop lifts the tunnel's block
    Deferred<bool> m_lastRebuild; // settled when the latest started rebuild has been handed over
    bool m_listening = false;
};

} // namespace merlon
