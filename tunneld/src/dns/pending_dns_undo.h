// NetworkManager's global DNS configuration that the helper could not take back when its
// tunnel ended: NetworkManager was stopped or silent at the disconnect (or at the recovery after
// a crash), so the record stayed in the state store. NetworkManager keeps a global configuration
// across its own restarts and the machine's (in its intern file), so without this the machine
// would go on resolving through a tunnel that no longer exists. As soon as NetworkManager owns
// its name on the bus again, each such record that no running tunnel uses is undone (only while
// NetworkManager still holds the servers it names, see NetworkManagerBackend) and forgotten.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>

class QDBusServiceWatcher;

namespace tunneld {

class StateStore;

class PendingDnsUndo : public QObject {
    Q_OBJECT
public:
    // `inUse(name)` says whether the record of that name belongs to a tunnel running now.
    PendingDnsUndo(StateStore *store, QStringList recordNames, int timeoutMs,
                   std::function<bool(const QString &name)> inUse, QObject *parent = nullptr);

    // Watches `bus` for NetworkManager taking its name.
    void watch(QDBusConnection bus);
    // Tries every pending record now (without waiting on the loop).
    void retry();

Q_SIGNALS:
    // NetworkManager took its name on the bus (it may not serve its objects yet).
    void networkManagerAppeared();

private:
    StateStore *m_store;
    QStringList m_names;
    int m_timeoutMs;
    std::function<bool(const QString &)> m_inUse;
    QDBusServiceWatcher *m_watcher = nullptr;
    QDBusConnection m_bus{QString()};
    int m_running = 0;  // undos under way, so a second registration does not double them
    int m_attempts = 0; // since NetworkManager came back
    static constexpr int kMaxAttempts = 12; // about 40 s
};

} // namespace tunneld
