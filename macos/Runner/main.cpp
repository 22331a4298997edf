// The host program: the application loop and the one main window, which runs the engine and
// through it the App library.
#include "app_delegate.h"
#include "app_manual.h"
#include "engine.h"
#include "first_frame_probe.h"
#include "fontconfig_preload.h"
#include "main_window.h"
#include "single_instance.h"
#include "startup_phase.h"
#include "widgets_support.h"
#include "window_close_behaviour.h"

#include "merlon_build_settings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    merlon::bench::markStartupPhase("main");
    // Answered before the application object exists, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("merlon_vpn %s\n", merlon::settings::versionLine);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(merlon::manual::helpText(merlon::appManual()).toUtf8().constData(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--") == 0)
            break;
    }

    const std::jthread fontconfig = merlon::startFontconfigSetUp();
    // What the launcher handed over to let the window come forward: an xdg-activation token on
    // Wayland, a startup notification id (with the launch's time) on X11. Read before the
    // application object, which takes the latter out of the environment.
    const QString launchToken = qEnvironmentVariableIsEmpty("XDG_ACTIVATION_TOKEN")
                                    ? qEnvironmentVariable("DESKTOP_STARTUP_ID")
                                    : qEnvironmentVariable("XDG_ACTIVATION_TOKEN");

    // Qt Widgets only where the session has no StatusNotifierItem panel (see widgets_support.h).
    const std::unique_ptr<QGuiApplication> application(
        merlon::createApplication(merlon::sessionNeedsWidgets(), argc, argv));
    QGuiApplication &app = *application;
    merlon::bench::markStartupPhase("app_object");
    QGuiApplication::setApplicationVersion(QString::fromUtf8(merlon::settings::versionLine));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.varnel.merlonVpn"));
    QGuiApplication::setApplicationName(QStringLiteral("merlon-vpn"));
    QGuiApplication::setOrganizationName(QStringLiteral("Merlon"));
    merlon::AppDelegate delegate(app);

    // The options of the manual (app_manual.h); --help and --version were answered above.
    QCommandLineParser parser;
    for (const merlon::manual::Option &option : merlon::appOptions())
        parser.addOption(option.commandLineOption());
    parser.process(app);

    // A second launch shows the first one's window and ends. Its launcher's token goes along:
    // on Wayland the first instance may come forward only with it.
    merlon::SingleInstance instance;
    if (instance.claim(launchToken) == merlon::SingleInstance::Claim::handedOver)
        return 0;

    merlon::bench::markStartupPhase("options");
    merlon::MainWindow window;
    merlon::WindowCloseBehaviour closeBehaviour(&window);
    window.setCloseHandler([&closeBehaviour] { closeBehaviour.closeRequested(); });
    QObject::connect(&instance, &merlon::SingleInstance::showRequested, &window,
                     [&window](const QString &activationToken) {
                         qInfo("merlon_vpn: another launch asked for the window%s",
                               activationToken.isEmpty() ? "" : " (with an activation token)");
                         merlon::bringWindowToFront(&window, activationToken);
                     });
    merlon::MainWindow::Options options;
    options.appLibrary = QDir(QGuiApplication::applicationDirPath()).filePath(QStringLiteral("libApp.so"));
    options.plugins.tunnelSocketPath = parser.value(QStringLiteral("tunnel-socket"));
    window.setUp(options);
    merlon::bench::markStartupPhase("window");
    QObject::connect(window.engine(), &merlon::engine::Engine::failed, &app,
                     [](const QString &reason) { qCritical("merlon_vpn: %s", qPrintable(reason)); });
    // Reading the icon's PNG loads Qt's image-format plug-ins: the window gets its icon once the
    // app's first screen is out, so that the screen does not wait for them.
    QObject::connect(window.engine(), &merlon::engine::Engine::contentChanged, &app, [&app, &window] {
        QObject::connect(&window, &QQuickWindow::frameSwapped, &app, [] {
            QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/macos/Runner/Assets.xcassets/AppIcon.appiconset/app_icon_256.png")));
        }, Qt::SingleShotConnection);
    }, Qt::SingleShotConnection);
    if (parser.isSet(QStringLiteral("bench-drawn")))
        merlon::bench::reportWhenDrawn(&window, parser.value(QStringLiteral("bench-drawn")));
    // Hidden only where the tray can bring the window back.
    if (!parser.isSet(QStringLiteral("hidden")) || !closeBehaviour.mayStartHidden())
        window.show();
    return app.exec();
}
