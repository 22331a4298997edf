/*
 * Notices when the watched file's content stops passing the caller's test, and reports what it
 * holds instead. watch() arms inotify on the folder, readEvents() drains the events and only
 * restarts a short timer, and check() reads the file and decides whether to signal. Both timers
 * end in check(), so a change held back by the rate limit is looked at again later. An m_fd of -1
 * means no watch is active.
 */
#include "resolver_file_watcher.h"

#include "system_tools.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace tunneld {

ResolverFileWatcher::ResolverFileWatcher(QObject *parent) : QObject(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &ResolverFileWatcher::check);
    m_windowEnd.setSingleShot(true);
    connect(&m_windowEnd, &QTimer::timeout, this, &ResolverFileWatcher::check);
}

ResolverFileWatcher::~ResolverFileWatcher()
{
    stop();
}

bool ResolverFileWatcher::watch(const QString &path, const QByteArray &ours)
{
    return watch(path, [ours](const QByteArray &now) { return now == ours; });
}

bool ResolverFileWatcher::watch(const QString &path, std::function<bool(const QByteArray &)> isOurs)
{
    // Dropped before anything can fail, so a false return leaves no watch and an empty path().
    stop();
    const QFileInfo info(path);
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        qWarning().noquote() << "cannot watch" << path << "for rewrites:" << std::strerror(errno);
        return false;
    }
    // The folder, not the file: a replacement by rename is a new file under the same name.
    const uint32_t mask =
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
    if (::inotify_add_watch(fd, QFile::encodeName(info.absolutePath()).constData(), mask) < 0) {
        qWarning().noquote() << "cannot watch" << info.absolutePath()
                             << "for rewrites:" << std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    m_name = QFile::encodeName(info.fileName());
    m_isOurs = std::move(isOurs);
    // Each watch starts with a full allowance: signals counted for the previous one no longer hold
    // it back.
    m_recent.clear();
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ResolverFileWatcher::readEvents);
    // Anything that happened between our write and the watch is seen now.
    m_settle.start();
    return true;
}

void ResolverFileWatcher::stop()
{
    m_settle.stop();
    m_windowEnd.stop();
    // The notifier goes before its descriptor is closed, so it never polls a closed or reused
    // number.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        closeInBackground(m_fd); // see system_tools.h: a stop never waits on the kernel for it
    m_fd = -1;
    m_path.clear();
}

void ResolverFileWatcher::readEvents()
{
    alignas(inotify_event) char buffer[4096];
    bool ours = false;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Events about the folder itself carry no name (len 0). The name is NUL-padded, so it
            // compares as a C string.
            if (event->len > 0 && m_name == event->name)
                ours = true;
            if (event->mask & IN_Q_OVERFLOW)
                ours = true; // events were lost: look anyway
            // Records vary in size: a 16-byte header with len 16 moves on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (ours)
        m_settle.start();
}

void ResolverFileWatcher::check()
{
    if (m_fd < 0)
        return;
    QByteArray now;
    QFile file(m_path);
    // A file that cannot be opened leaves the content empty, and the test judges that too.
    if (file.open(QIODevice::ReadOnly))
        now = file.read(kMaxBytes);
    if (m_isOurs(now))
        return;
    const qint64 nowMs = QDeadlineTimer::current().deadline();
    while (!m_recent.isEmpty() && nowMs - m_recent.first() >= kWindowMs)
        m_recent.removeFirst();
    // With the oldest signal at 5,000 ms and now at 20,000 ms, the timer gets 45,000 ms. While it
    // runs, further changes neither warn again nor extend it.
    if (m_recent.size() >= kMaxPerWindow) {
        if (!m_windowEnd.isActive()) {
            qWarning().noquote() << m_path
                                 << "is rewritten again and again; it is put right again in"
                                 << (m_recent.first() + kWindowMs - nowMs) / 1000 << "s";
            m_windowEnd.start(int(m_recent.first() + kWindowMs - nowMs));
        }
        return;
    }
    // Counted before the signal, after which no member is touched, so a slot may call watch() or
    // stop().
    m_recent.append(nowMs);
    Q_EMIT overwritten(now);
}

} // namespace tunneld
