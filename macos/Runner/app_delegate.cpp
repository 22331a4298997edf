/*
 * Applies the delegate's last-window answer to Qt once, at construction.
 */
#include "app_delegate.h"

#include <QGuiApplication>

namespace merlon {

AppDelegate::AppDelegate(QGuiApplication &app)
{
    app.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

} // namespace merlon
