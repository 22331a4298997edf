// One app fixture for the tests that run the whole app in a window: the screens' UI tests and
// the accessibility tests share it, so the set-up of the process-wide parts is written once.
#pragma once

#include "app_context.h"
#include "async.h"
#include "auth_client.h"
#include "desktop_tray_service.h"
#include "devbackend_fixture.h"
#include "device_identity_service.h"
#include "errors.h"
#include "fake_tray_component.h"
#include "merlon_api.h"
#include "screens_support.h"
#include "vpn_screen.h"
#include "wait.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QStringList>
#include <QTest>

#include <memory>

extern void qml_register_types_Merlon();

namespace merlon::test {

// The app's process-wide parts, set up as the entry point does, with no session kept: the real
// auth client against the dev backend, the screens' services on its provisioning API, and fakes
// only at the process boundaries (the tunnel helper, the host's system extension channel, the
// tray, the keychain as `Store`). start() in initTestCase, stop() in cleanupTestCase.
template <typename Store> class BasicAppFixture {
public:
    std::unique_ptr<DevBackend> backend;
    Store store;
    std::unique_ptr<AuthClient> auth;
    ScriptedTunnel tunnel;
    engine::BinaryMessenger messenger;
    std::unique_ptr<FakeExtensionHost> host;
    FakeTrayComponent tray;
    QStringList unhandled;

    void start()
    {
        backend = std::make_unique<DevBackend>();
        if (!backend->start())
            QFAIL(qPrintable(backend->error()));
        qml_register_types_Merlon();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        setUnhandledErrorHandler([this](std::exception_ptr e) { unhandled << errorText(e); });
        host = std::make_unique<FakeExtensionHost>(&messenger);
        appContext().secureStore = &store;
        appContext().tunnel = &tunnel;
        appContext().messenger = &messenger;
        appContext().tray = &tray;
        DesktopTrayService::configure(&tray, &messenger, [] { QFAIL("quit"); });
        merlon::test::waitFor(DesktopTrayService::initialize());
        auth = std::make_unique<AuthClient>(&store);
        merlon::test::waitFor(auth->initialize(backend->baseUrl(), backend->anonKey()));
        AuthClient::setInstance(auth.get());
        const QUrl api = backend->baseUrl();
        VpnScreen::setServicesFactory([api] {
            VpnScreen::Services services;
            services.api = std::make_unique<MerlonApi>(api);
            services.identity = std::make_unique<DeviceIdentityService>(appContext().secureStore);
            services.wireGuard = std::make_unique<WireGuardService>();
            return services;
        });
    }

    void stop()
    {
        VpnScreen::setServicesFactory({});
        DesktopTrayService::configure(nullptr, nullptr);
        AuthClient::setInstance(nullptr);
        appContext() = AppContext();
        setUnhandledErrorHandler({});
    }

    // The root of the application in a shown, active window.
    static std::unique_ptr<QQuickView> showApp()
    {
        auto view = std::make_unique<QQuickView>();
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(720, 860);
        view->engine()->addImportPath(QStringLiteral("qrc:/"));
        view->setSource(QUrl(QStringLiteral("qrc:/Merlon/main/MerlonVpnApp.qml")));
        if (view->status() != QQuickView::Ready) {
            qWarning() << view->errors();
            return nullptr;
        }
        view->show();
        view->requestActivate();
        if (!QTest::qWaitForWindowActive(view.get()))
            return nullptr;
        return view;
    }
};

} // namespace merlon::test
