// The process-wide components the App library works with: the secure store, the tunnel
// component, the tray component and the engine's messenger. main() takes them from the
// engine's plug-in registry at start-up; tests set fakes. Services take them by constructor
// and default to these.
#pragma once

namespace merlon {
namespace engine {
class BinaryMessenger;
}
class SecureStore;
class TunnelComponent;
class TrayComponent;

struct AppContext {
    SecureStore *secureStore = nullptr;
    TunnelComponent *tunnel = nullptr;
    TrayComponent *tray = nullptr;
    engine::BinaryMessenger *messenger = nullptr;

    static AppContext &instance();
};

inline AppContext &appContext() { return AppContext::instance(); }

} // namespace merlon
