#include "clock_jump_watcher.h"

#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <climits>
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace merlon {

ClockJumpWatcher::ClockJumpWatcher(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_LINUX
    m_fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0)
        return;
    arm();
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ClockJumpWatcher::onReadable);
#endif
}

ClockJumpWatcher::~ClockJumpWatcher()
{
#ifdef Q_OS_LINUX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

void ClockJumpWatcher::arm()
{
#ifdef Q_OS_LINUX
    // An absolute expiry that never comes: the timer exists only to be cancelled by a clock set.
    itimerspec deadline{};
    deadline.it_value.tv_sec = LONG_MAX / 2;
    if (::timerfd_settime(m_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &deadline, nullptr) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
#endif
}

void ClockJumpWatcher::onReadable()
{
#ifdef Q_OS_LINUX
    unsigned long long expirations = 0;
    const ssize_t n = ::read(m_fd, &expirations, sizeof expirations);
    if (n < 0 && errno != ECANCELED)
        return;
    // A cancelled timer stays cancelled until it is armed again.
    arm();
    if (m_fd < 0 && m_notifier)
        m_notifier->setEnabled(false);
    Q_EMIT jumped();
#endif
}

} // namespace merlon
