#include "app_delegate.h"

#include <QApplication>

namespace merlon {

AppDelegate::AppDelegate(QApplication &app)
{
    app.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

} // namespace merlon
