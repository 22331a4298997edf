#include "widgets_support.h"

#include "status_notifier_tray.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtDebug>

#include <dlfcn.h>

namespace merlon {

namespace {

WidgetsSupport *loaded = nullptr;

// The folder of the running program, known before any application object exists (the packaged
// program is started through a symbolic link: the kernel's path is the real one).
QString programFolder()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

WidgetsSupport *openLibrary()
{
    if (loaded)
        return loaded;
    const QByteArray path = QFile::encodeName(programFolder() + QLatin1Char('/') + QLatin1String(widgetsLibraryName));
    // Never unloaded: QApplication and the widgets it made live until the process ends.
    void *handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        qWarning("merlon_vpn: cannot open %s: %s", path.constData(), ::dlerror());
        return nullptr;
    }
    auto entry = reinterpret_cast<WidgetsSupport *(*)()>(::dlsym(handle, widgetsEntryPoint));
    if (!entry) {
        qWarning("merlon_vpn: %s has no %s", path.constData(), widgetsEntryPoint);
        return nullptr;
    }
    loaded = entry();
    return loaded;
}

} // namespace

bool sessionNeedsWidgets()
{
    // A connection of its own, closed at once: the shared session connection would be made
    // before the application object, which Qt warns against.
    const QString name = QStringLiteral("merlon-tray-probe");
    bool watcher = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        watcher = bus.isConnected() && bus.interface()
            && bus.interface()->isServiceRegistered(StatusNotifierTray::watcherService).value();
    }
    QDBusConnection::disconnectFromBus(name);
    return !watcher;
}

QGuiApplication *createApplication(bool withWidgets, int &argc, char **argv)
{
    if (withWidgets) {
        if (WidgetsSupport *widgets = openLibrary())
            return widgets->createApplication(argc, argv);
    }
    return new QGuiApplication(argc, argv);
}

WidgetsSupport *widgetsSupport()
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app || !app->inherits("QApplication"))
        return nullptr;
    return openLibrary();
}

} // namespace merlon
