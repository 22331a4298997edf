// SocketWaiter waits, without polling, until a Unix socket at a path accepts
// connections: it watches the socket's folder with inotify and tries to
// connect when a file of that name appears. wireguard-go creates its control
// socket this way a few tens of milliseconds after it starts.
//
// Exactly one of ready() or timedOut() is emitted per wait(), on the event
// loop; a new wait() or cancel() replaces the current one silently.
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

namespace tunneld {

class SocketWaiter : public QObject {
    Q_OBJECT
public:
    explicit SocketWaiter(QObject *parent = nullptr);
    ~SocketWaiter() override;

    // The folder must exist (it is created if missing, mode 0755).
    void wait(const QString &socketPath, int timeoutMs);
    void cancel();

Q_SIGNALS:
    void ready();
    void timedOut();

private:
    void onEvents();
    void check();
    void closeWatch();

    QString m_path;
    QString m_name;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_timeout;
    QTimer *m_retry;
};

} // namespace tunneld
