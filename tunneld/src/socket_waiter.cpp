#include "socket_waiter.h"

#include "system_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/inotify.h>
#include <unistd.h>

namespace tunneld {

SocketWaiter::SocketWaiter(QObject *parent) : QObject(parent), m_timeout(new QTimer(this)), m_retry(new QTimer(this))
{
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this] {
        cancel();
        Q_EMIT timedOut();
    });
    // wireguard-go binds (the file appears) a moment before it listens; a
    // refused connection in that gap is retried shortly.
    m_retry->setSingleShot(true);
    m_retry->setTimerType(Qt::PreciseTimer);
    m_retry->setInterval(1);
    connect(m_retry, &QTimer::timeout, this, &SocketWaiter::check);
}

SocketWaiter::~SocketWaiter()
{
    closeWatch();
}

void SocketWaiter::closeWatch()
{
    delete m_notifier;
    m_notifier = nullptr;
    // Off the loop: the control socket's answer must not wait on the kernel's end of the watch.
    closeInBackground(m_fd);
    m_fd = -1;
}

void SocketWaiter::cancel()
{
    closeWatch();
    m_timeout->stop();
    m_retry->stop();
    m_path.clear();
}

void SocketWaiter::wait(const QString &socketPath, int timeoutMs)
{
    cancel();
    m_path = socketPath;
    const QFileInfo info(socketPath);
    m_name = info.fileName();
    const QString dir = info.absolutePath();
    QDir().mkpath(dir);
    // The watch is set up before the first check(), so a file created between the two still raises
    // an event.
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0 && ::inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO) >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SocketWaiter::onEvents);
    } else {
        // Without inotify, fall back to looking every few milliseconds.
        closeWatch();
        m_retry->setInterval(10);
    }
    m_timeout->start(timeoutMs);
    check(); // it may be there already
}

void SocketWaiter::onEvents()
{
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    for (;;) {
        const ssize_t len = ::read(m_fd, buf, sizeof buf);
        if (len <= 0)
            break;
        for (ssize_t off = 0; off < len;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
            if (ev->len > 0 && QFile::decodeName(ev->name) == m_name)
                ours = true;
            // Records vary in length: a 16-byte header with a padded name of 16 puts the next one
            // 32 bytes on.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    if (ours)
        check();
}

void SocketWaiter::check()
{
    if (m_path.isEmpty())
        return;
    if (QFileInfo::exists(m_path)) {
        if (unixSocketAlive(m_path)) {
            cancel();
            Q_EMIT ready();
            return;
        }
        // The file's creation event has already passed, so only the timer can bring another look.
        m_retry->start();
    } else if (m_fd < 0) {
        m_retry->start();
    }
}

} // namespace tunneld
