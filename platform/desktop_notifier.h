// Desktop notifications: a short message the desktop shows outside the app's window, for events
// the user should hear of while the window is hidden.
#pragma once

#include <QObject>
#include <QString>

namespace merlon {

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DesktopNotifier() override = default;

    // Shows `title` and `body`, replacing the previous notification of this app if the desktop
    // still shows it. Never waits and never fails: on a desktop without notifications nothing
    // is shown.
    virtual void notify(const QString &title, const QString &body) = 0;
};

} // namespace merlon
