#include "main_window.h"

#include "engine.h"
#include "method_channel.h"
#include "plugin_registry.h"
#include "render_surface_renewal.h"
#include "system_extension_channel.h"
#include "window_activation_wayland.h"
#include "window_activation_x11.h"
#include "window_placement.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace merlon {

MainWindow::MainWindow(QWindow *parent) : QQuickWindow(parent)
{
    setTitle(QStringLiteral("Merlon-vpn"));
    // The window's frame at first start: within the screen's room, centred.
    setMinimumSize(minimumWindowSize);
    if (QScreen *screen = this->screen())
        setGeometry(fittedWindowGeometry(screen->availableGeometry()));
    else
        resize(preferredWindowSize);
    // The window is hidden to the tray and shown again; on Wayland that re-creates its surface.
    renewRenderSurfaceAfterHiding(this);
}

void MainWindow::setUp(const Options &options)
{
    // The engine's content never decides the window's size: keep the frame we have.
    const QRect frame = geometry();
    m_engine = new engine::Engine(this, options.appLibrary, this);
    setGeometry(frame);

    installWindowChannel(m_engine->messenger(), this);
    if (options.installSystemExtensionChannel)
        installSystemExtensionChannel(m_engine->messenger(), options.plugins);

    registerNativePlugins(m_engine->registry(), options.pluginList.isEmpty()
                                                    ? hostPlugins(options.plugins)
                                                    : options.pluginList);
    m_engine->run();
}

bool MainWindow::event(QEvent *event)
{
    // Shown again after hiding, the window keeps its frame, unless that frame is no longer on a
    // screen (a screen unplugged, or made smaller, meanwhile).
    if (event->type() == QEvent::Show) {
        if (m_shownBefore)
            placeOnScreen(this);
        m_shownBefore = true;
    }
    if (event->type() == QEvent::Close) {
        // Closing only hides the window; the process, the engine and the tray go on.
        event->ignore();
        if (m_closeHandler)
            m_closeHandler();
        else
            hide();
        return true;
    }
    return QQuickWindow::event(event);
}

void bringWindowToFront(QWindow *window, const QString &activationToken)
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        window->show();
        window->raise();
        // On another desktop the window is unmapped and Qt's own request would wait for a map:
        // the window manager is asked directly, with the launch's time when a launcher gave one.
        if (!x11::requestActivation(window, x11::startupIdTime(activationToken)))
            window->requestActivate();
        return;
    }
    window->show();
    window->raise();
    if (platform.startsWith(QLatin1String("wayland"))) {
        // Qt's Wayland plug-in activates with the token it finds in the environment, and
        // removes it once used. Without the launcher's token, one of the app's own: the
        // compositor then brings the window forward or, at least, marks it urgent.
        if (activationToken.isEmpty()) {
            auto *request = new WaylandActivationTokenRequest(QGuiApplication::desktopFileName(), window);
            const QPointer<QWindow> weak(window);
            QObject::connect(request, &WaylandActivationTokenRequest::finished, window,
                             [weak, request](const QString &token) {
                                 request->deleteLater();
                                 if (!weak)
                                     return;
                                 qInfo("merlon_vpn: asked the compositor for an activation token: %s",
                                       token.isEmpty() ? "none given" : "given");
                                 if (!token.isEmpty())
                                     qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
                                 weak->requestActivate();
                             });
            request->start();
            return;
        }
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    }
    window->requestActivate();
}

void installWindowChannel(engine::BinaryMessenger *messenger, QWindow *window)
{
    QPointer<QWindow> weak(window);
    engine::MethodChannel(messenger, windowChannelName)
        .setMethodCallHandler([weak](const engine::MethodCall &call, engine::MethodResult result) {
            if (call.method != QLatin1String("show")) {
                result.notImplemented();
                return;
            }
            if (weak)
                bringWindowToFront(weak);
            // Bring the application forward as a whole, whatever window it shows.
            if (auto *focus = QGuiApplication::focusWindow())
                focus->requestActivate();
            result.success();
        });
}

} // namespace merlon
