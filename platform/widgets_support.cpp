#include "widgets_support.h"

#include "status_notifier_tray.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtDebug>

#include <dlfcn.h>

namespace merlon {

namespace {

// The program's folder, known before any application object exists (the packaged program is
// started through a symbolic link: the kernel's path is the real one).
QString programFolder()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

WidgetsSupport *openLibrary()
{
    // Opened once, never unloaded (QApplication and the widgets it made live until the process
    // ends); a library that cannot be opened is not tried again.
    static WidgetsSupport *const support = []() -> WidgetsSupport * {
        const QByteArray path =
            QFile::encodeName(programFolder() + QLatin1Char('/') + QLatin1String(widgetsLibraryName));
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
        return entry();
    }();
    return support;
}

} // namespace

bool sessionNeedsWidgets()
{
    // A connection of its own, closed at once: the shared session connection would be made
    // before the application object, which Qt warns against.
    const QString name = QStringLiteral("merlon-tray-probe");
    const bool watcher =
        StatusNotifierTray::hostAvailable(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name));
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
