// Registration of the native halves of the host's six plug-ins, in this order: deep links,
// secure store, preferences, tray, URL opener, WireGuard tunnel. Each goes through a registrar
// under its own key and publishes its platform component or installs its channel.
#pragma once

#include <QString>

#include <functional>

namespace merlon::engine {
class PluginRegistry;
class Registrar;
} // namespace merlon::engine

namespace merlon {

struct HostPluginOptions {
    QString tunnelSocketPath; // socket of merlon-tunneld
};

using NativePluginRegistration = std::function<void(engine::Registrar *)>;

struct NativePlugin {
    QString key;
    NativePluginRegistration registerWith;
};

// The host's plug-ins in registration order.
QList<NativePlugin> hostPlugins(const HostPluginOptions &options);

// Asks the registry for each plug-in's registrar, in order, and hands it to the plug-in.
void registerNativePlugins(engine::PluginRegistry *registry, const QList<NativePlugin> &plugins);

} // namespace merlon
