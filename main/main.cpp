// Entry points of the App library, called by the engine: the plug-in registration, then main.
#include "app_context.h"
#include "app_startup.h"
#include "app_theme.h"
#include "async.h"
#include "auth_client.h"
#include "desktop_tray_service.h"
#include "engine.h"
#include "merlon_build_settings.h"
#include "merlon_vpn_app.h"
#include "plugin_registration.h"
#include "plugin_registry.h"
#include "secure_store.h"
#include "startup_phase.h"
#include "tray_component.h"
#include "tunnel_component.h"
#include "vpn_consent_service.h"

#include <QQuickStyle>

#include <cstdio>

extern void qml_register_types_Merlon();

namespace merlon {

namespace {

// Binds the UI toolkit to the engine: the QML types of the library, the controls' style, and
// the process-wide components the host registered.
void bindUi(engine::Engine *engine)
{
    AppContext &context = appContext();
    auto *registry = engine->registry();
    context.messenger = engine->messenger();
    context.secureStore = registry->component<SecureStore>(engine::plugin_keys::secureStore);
    context.tray = registry->component<TrayComponent>(engine::plugin_keys::tray);
    context.tunnel = registry->component<TunnelComponent>(engine::plugin_keys::wireGuardTunnel);
    // The kept session is read next: the keychain answers while the QML engine is set up.
    if (context.secureStore)
        context.secureStore->readAhead(AuthClient::sessionStorageKey());
    qml_register_types_Merlon();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    AppTheme::installFontFallback();
    engine->qmlEngine();
    // The root's QML loads on the loader thread while the keychain and the tray are awaited.
    MerlonVpnApp::preload(engine, MerlonVpnApp::rootUrl);
    DesktopTrayService::configure(context.tray, context.messenger);
}

QCoro::Task<void> initializeAuth()
{
    if (!appContext().secureStore)
        throw std::runtime_error("The secure store is not available");
    auto *client = new AuthClient(appContext().secureStore, engine::Engine::instance());
    AuthClient::setInstance(client);
    co_await client->initialize(QUrl(QString::fromUtf8(settings::backendUrl)),
                                QString::fromUtf8(settings::backendAnonKey));
    // The home screen reads the account's consent first thing: the keychain answers while the
    // tray and the screens are set up. Not for a session that must be refreshed first.
    if (const std::optional<AuthSession> session = client->currentSession(); session && !client->settling()) {
        appContext().secureStore->readAhead(VpnConsentService::storageKey(session->user.id));
        // The screen a signed-in user mostly gets; the home screen loads it by its URL.
        MerlonVpnApp::preload(engine::Engine::instance(), MerlonVpnApp::vpnScreenUrl);
    }
}

} // namespace

StartupSteps defaultStartupSteps(engine::Engine *engine);

QCoro::Task<void> startApp(engine::Engine *engine)
{
    co_await runStartup(defaultStartupSteps(engine));
}

StartupSteps defaultStartupSteps(engine::Engine *engine)
{
    // The marks cost nothing unless the start-up ledger asks for them.
    return StartupSteps{
        [engine] {
            bindUi(engine);
            bench::markStartupPhase("qml_types");
        },
        []() -> QCoro::Task<void> {
            co_await initializeAuth();
            bench::markStartupPhase("keychain");
        },
        []() -> QCoro::Task<void> {
            co_await DesktopTrayService::initialize();
            // Traffic held by the helper shows in the tray before anyone signs in.
            DesktopTrayService::followTunnel(appContext().tunnel);
            bench::markStartupPhase("tray");
        },
        [engine] {
            MerlonVpnApp::run(engine);
            bench::markStartupPhase("components");
        },
    };
}

} // namespace merlon

extern "C" Q_DECL_EXPORT void merlon_app_register_plugins(merlon::engine::Engine *engine)
{
    merlon::registerLibraryPlugins(engine, merlon::libraryPlugins());
}

extern "C" Q_DECL_EXPORT void merlon_app_main(merlon::engine::Engine *engine)
{
    merlon::spawn(merlon::startApp(engine));
}
