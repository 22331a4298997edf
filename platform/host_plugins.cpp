#include "host_plugins.h"

#include "channel_names.h"
#include "chosen_secure_store.h"
#include "connection_notifications.h"
#include "desktop_notifications.h"
#include "method_channel.h"
#include "plugin_registry.h"
#include "status_notifier_tray.h"
#include "tunnel_client.h"
#include "widgets_support.h"

#include <QCborMap>
#include <QDebug>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSettings>
#include <QUrl>

namespace merlon {

using engine::MethodCall;
using engine::MethodChannel;
using engine::MethodResult;
using engine::Registrar;

namespace {

void registerDeepLinks(Registrar *registrar)
{
    // The product opens no links yet: the channel answers that there is no initial link.
    MethodChannel(registrar->messenger(), channels::deepLinks)
        .setMethodCallHandler([](const MethodCall &call, MethodResult result) {
            if (call.method == QLatin1String("getInitialLink"))
                result.success();
            else
                result.notImplemented();
        });
}

// The keychain, or the file store where no Secret Service answers and the user chose it.
void registerSecureStore(Registrar *registrar)
{
    registrar->publish(new ChosenSecureStore(FileSecureStore::defaultFolder(),
                                             KeychainStore::defaultServiceName(), registrar->messenger()));
}

void registerPreferences(Registrar *registrar)
{
    // Plain, non-secret preferences. Secrets never go here: they live in the secure store.
    MethodChannel(registrar->messenger(), channels::preferences)
        .setMethodCallHandler([](const MethodCall &call, MethodResult result) {
            QSettings settings(QStringLiteral("Merlon"), QStringLiteral("merlon-vpn"));
            const QString key = call.arguments.toMap().value(QStringLiteral("key")).toString();
            if (call.method == QLatin1String("get")) {
                const QVariant v = settings.value(key);
                result.success(v.isValid() ? QCborValue(v.toString()) : QCborValue(nullptr));
            } else if (call.method == QLatin1String("set")) {
                settings.setValue(key, call.arguments.toMap().value(QStringLiteral("value")).toString());
                result.success();
            } else {
                result.notImplemented();
            }
        });
}

// StatusNotifierItem where a panel of that kind runs (its menu is then the panel's to draw), on
// Wayland, which has no other tray (a panel that starts later finds the item), and wherever the
// app runs without Widgets; otherwise QSystemTrayIcon, which speaks XEmbed to the X11 tray.
void registerTray(Registrar *registrar)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    WidgetsSupport *widgets = widgetsSupport();
    if (!widgets || StatusNotifierTray::hostAvailable(bus) || (wayland && bus.isConnected())) {
        try {
            registrar->publish(new StatusNotifierTray(bus, registrar->messenger()));
            return;
        } catch (const std::exception &e) {
            qWarning().noquote() << e.what();
        }
    }
    if (widgets)
        registrar->publish(widgets->createTray(registrar->messenger()));
}

void registerUrlOpener(Registrar *registrar)
{
    MethodChannel(registrar->messenger(), channels::urlOpener)
        .setMethodCallHandler([](const MethodCall &call, MethodResult result) {
            if (call.method != QLatin1String("open")) {
                result.notImplemented();
                return;
            }
            const QUrl url(call.arguments.toString(), QUrl::StrictMode);
            // Only web links: a link must never start a local program.
            if (!url.isValid() || (url.scheme() != QLatin1String("https") &&
                                   url.scheme() != QLatin1String("http"))) {
                result.error(QStringLiteral("invalid-url"), QStringLiteral("Only web links can be opened"));
                return;
            }
            result.success(QDesktopServices::openUrl(url));
        });
}

} // namespace

QList<NativePlugin> hostPlugins(const HostPluginOptions &options)
{
    const QString socket = options.tunnelSocketPath;
    return {
        {engine::plugin_keys::deepLinks, registerDeepLinks},
        {engine::plugin_keys::secureStore, registerSecureStore},
        {engine::plugin_keys::preferences, registerPreferences},
        {engine::plugin_keys::tray, registerTray},
        {engine::plugin_keys::urlOpener, registerUrlOpener},
        {engine::plugin_keys::wireGuardTunnel,
         [socket](Registrar *registrar) {
             auto *tunnel = new TunnelClient(socket, registrar->messenger());
             // The window is hidden most of the time: changes nobody asked for reach the user
             // by desktop notification.
             new ConnectionNotifications(tunnel, new DesktopNotifications(QDBusConnection::sessionBus(), tunnel),
                                         tunnel);
             registrar->publish(tunnel);
         }},
    };
}

void registerNativePlugins(engine::PluginRegistry *registry, const QList<NativePlugin> &plugins)
{
    for (const NativePlugin &plugin : plugins)
        plugin.registerWith(registry->registrarFor(plugin.key));
}

} // namespace merlon
