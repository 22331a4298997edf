#include "pending_dns_undo.h"

#include "../state_store.h"
#include "../system_tools.h"
#include "networkmanager_backend.h"

#include <QDBusServiceWatcher>
#include <QJsonObject>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace tunneld {

PendingDnsUndo::PendingDnsUndo(StateStore *store, QStringList recordNames, int timeoutMs,
                               std::function<bool(const QString &)> inUse, QObject *parent)
    : QObject(parent), m_store(store), m_names(std::move(recordNames)), m_timeoutMs(timeoutMs),
      m_inUse(std::move(inUse))
{
}

void PendingDnsUndo::watch(QDBusConnection bus)
{
    m_bus = bus;
    if (!bus.isConnected())
        return;
    m_watcher = new QDBusServiceWatcher(QStringLiteral("org.freedesktop.NetworkManager"), bus,
                                        QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        qInfo("NetworkManager is back on the bus");
        m_attempts = 0;
        retry();
        Q_EMIT networkManagerAppeared();
    });
}

void PendingDnsUndo::retry()
{
    if (!m_bus.isConnected() || m_running > 0)
        return;
    for (const QString &name : m_names) {
        const QJsonObject record = m_store->value(name).toObject();
        if (record.value(u"backend").toString() !=
                QLatin1String(NetworkManagerBackend::kRecordName) ||
            !record.contains(u"previous") || m_inUse(name))
            continue;
        ++m_running;
        auto *nm = new NetworkManagerBackend(m_bus, m_timeoutMs);
        nm->forgetRecord(record, [this, nm, name, record](const QString &error) {
            --m_running;
            // Forgotten only when it is still the record that was undone: a tunnel started
            // meanwhile has its own.
            if (!error.isEmpty()) {
                // NetworkManager takes its name before it serves its objects: a first answer
                // right after it came back may be "no such object". Tried again a few times,
                // further apart, then left to the next return or the next helper.
                if (m_attempts < kMaxAttempts) {
                    const int delayMs = std::min(250 << m_attempts, 4000);
                    ++m_attempts;
                    QTimer::singleShot(delayMs, this, &PendingDnsUndo::retry);
                } else {
                    qWarning().noquote() << error;
                }
            } else {
                try {
                    if (m_store->value(name).toObject() == record)
                        m_store->remove(name);
                    qInfo("NetworkManager's global DNS configuration from before the tunnel is "
                          "back");
                } catch (const SystemError &e) {
                    qWarning().noquote() << e.message();
                }
            }
            delete nm;
        });
    }
}

} // namespace tunneld
