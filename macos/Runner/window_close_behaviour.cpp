/*
 * Decides between hiding and quitting through the functions in Environment, which the constructor
 * completes with defaults wherever the caller left one empty. closeRequested() asks for the tray
 * afresh at each close, then consults a stored flag to see whether the reason was already given.
 * If not, it shows a dialog or sends a notification, and the end of either one calls quit.
 */
#include "window_close_behaviour.h"

#include "desktop_notifications.h"
#include "status_notifier_tray.h"
#include "widgets_support.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <utility>

namespace merlon {

namespace {

const QString explainedKey = QStringLiteral("window/closeWithoutTrayExplained");

std::unique_ptr<QSettings> openSettings(const QString &file)
{
    if (file.isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

} // namespace

WindowCloseBehaviour::WindowCloseBehaviour(QWindow *window, Environment environment, QObject *parent)
    : QObject(parent), m_window(window), m_environment(std::move(environment))
{
    // Must be filled before trayAvailable, whose default keeps a copy of this function: copied
    // while empty, it would throw when called.
    if (!m_environment.widgets)
        m_environment.widgets = [] { return widgetsSupport(); };
    if (!m_environment.trayAvailable)
        m_environment.trayAvailable = [widgets = m_environment.widgets] {
            if (WidgetsSupport *support = widgets())
                return support->systemTrayAvailable();
            return StatusNotifierTray::hostAvailable();
        };
    if (!m_environment.notify)
        m_environment.notify = [this](const QString &text, std::function<void()> done) {
            auto *notifications = new DesktopNotifications(QDBusConnection::sessionBus(), this);
            // The answer and the timer share this one function, and whichever comes first empties
            // it. With an answer after 300 ms, done runs then, and the timer at 2000 ms finds
            // nothing to run.
            auto once = std::make_shared<std::function<void()>>(std::move(done));
            auto finish = [once] {
                if (auto run = std::exchange(*once, nullptr))
                    run();
            };
            // Connected before notify() is called, so even an immediate answer is received.
            connect(notifications, &DesktopNotifications::answered, this, finish);
            QTimer::singleShot(2000, this, finish);
            notifications->notify(QStringLiteral("Merlon VPN"), text);
        };
    if (!m_environment.quit)
        m_environment.quit = [] { QCoreApplication::quit(); };
}

bool WindowCloseBehaviour::mayStartHidden() const { return m_environment.trayAvailable(); }

void WindowCloseBehaviour::closeRequested()
{
    if (m_environment.trayAvailable()) {
        if (m_window)
            m_window->hide();
        return;
    }
    if (m_explanation || m_notifying) // already saying why; its end quits
        return;
    auto settings = openSettings(m_environment.settingsFile);
    if (settings->value(explainedKey).toBool()) {
        m_environment.quit();
        return;
    }
    // Stored before anything is shown: if the app ends while the explanation is open, the next
    // close without a tray quits directly.
    settings->setValue(explainedKey, true);
    settings->sync();

    WidgetsSupport *widgets = m_environment.widgets();
    if (!widgets) {
        m_notifying = true;
        m_environment.notify(explanationText, [this] { m_environment.quit(); });
        return;
    }
    // The box may close after this object is gone; the guarded pointer then turns the callback
    // into a no-op.
    QPointer<WindowCloseBehaviour> self(this);
    m_explanation = widgets->openInformation(QStringLiteral("Merlon VPN"), explanationText, [self] {
        if (self)
            self->m_environment.quit();
    });
}

} // namespace merlon
