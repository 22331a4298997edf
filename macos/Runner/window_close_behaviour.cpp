#include "window_close_behaviour.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QWindow>

#include <memory>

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
    if (!m_environment.trayAvailable)
        m_environment.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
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
    if (m_explanation) // already saying why; its end quits
        return;
    auto settings = openSettings(m_environment.settingsFile);
    if (settings->value(explainedKey).toBool()) {
        m_environment.quit();
        return;
    }
    settings->setValue(explainedKey, true);
    settings->sync();

    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Merlon VPN"), explanationText,
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_explanation = box;
    connect(box, &QMessageBox::finished, this, [this] { m_environment.quit(); });
    box->open();
}

} // namespace merlon
