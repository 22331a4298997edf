/*
 * Shows notifications through the desktop's org.freedesktop.Notifications service without
 * blocking. notify() sends the call and returns; the outcome comes later through the answered
 * signal, with the id on success or with 0 and an error text on failure. The last id is kept so
 * that the next notification can replace the previous one.
 */
#include "desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QMetaObject>
#include <QVariantMap>

namespace merlon {

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject *parent)
    : DesktopNotifier(parent), m_bus(std::move(bus))
{
}

void DesktopNotifications::notify(const QString &title, const QString &body)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), appId);
    // A uchar is marshalled as a D-Bus byte, the type this hint requires; a plain int would go out
    // as another type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1))); // normal
    // The order and types are those of Notify. m_lastId is the notification to replace, the empty
    // list means no action buttons, and -1 leaves the display time to the server.
    call << appName << m_lastId << appId << title << body << QStringList() << hints << qint32(-1);
    if (!m_bus.isConnected()) {
        // No call is made on a connection that is down: answer on the next turn, as a call would.
        QMetaObject::invokeMethod(
            this, [this] { failed(QStringLiteral("No session bus")); }, Qt::QueuedConnection);
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *done) {
                done->deleteLater();
                const QDBusPendingReply<uint> reply = *done;
                if (reply.isError()) {
                    failed(reply.error().message());
                    return;
                }
                // A success re-arms the warning, so a later run of failures is logged again.
                m_warned = false;
                m_lastId = reply.value();
                Q_EMIT answered(m_lastId, QString());
            });
}

void DesktopNotifications::failed(const QString &error)
{
    // Only the first failure in a row is logged: three in succession give one warning but three
    // answered signals.
    if (!std::exchange(m_warned, true))
        qWarning().noquote() << "Desktop notifications are not shown:" << error;
    Q_EMIT answered(0, error);
}

} // namespace merlon
