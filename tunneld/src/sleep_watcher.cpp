/*
 * Merges two sources, a D-Bus signal and a timed comparison of two clocks, into one resumed()
 * signal. The constructor subscribes to the bus and takes a first baseline, and setClockWatch()
 * runs the timer behind checkClock(). Both paths share the baseline offset and the time of the
 * last resume, which keeps one wake-up from being told twice.
 */
#include "sleep_watcher.h"

#include <QtDebug>

#include <chrono>

namespace tunneld {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

template <typename C> qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(C::now().time_since_epoch())
        .count();
}

} // namespace

SleepWatcher::Clock SleepWatcher::systemClock()
{
    return {nowMs<std::chrono::steady_clock>, nowMs<std::chrono::system_clock>};
}

SleepWatcher::SleepWatcher(QObject *parent)
    : SleepWatcher(QDBusConnection::systemBus(), systemClock(), parent)
{
}

SleepWatcher::SleepWatcher(QDBusConnection bus, Clock clock, QObject *parent)
    : QObject(parent), m_clock(std::move(clock))
{
    m_timer.setInterval(kClockCheckMs);
    m_timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SleepWatcher::checkClock);
    m_baselineOffsetMs = offsetMs();
    if (bus.isConnected())
        m_logind =
            bus.connect(kLogindService, kLogindPath, kLogindManager,
                        QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    if (!m_logind)
        qInfo("no system bus to hear logind's resume from: a resume is told by the clocks alone");
}

qint64 SleepWatcher::offsetMs() const
{
    // Only the difference between two offsets has a meaning. With wall 1,000,000 and monotonic
    // 200,000 the offset is 800,000; after 60 s of sleep it is 860,000, a jump of 60,000 ms.
    return m_clock.wallMs() - m_clock.monotonicMs();
}

void SleepWatcher::setClockWatch(bool on)
{
    if (on == m_timer.isActive())
        return;
    if (on) {
        // A fresh baseline keeps sleep from before the watch was on out of the first check.
        m_baselineOffsetMs = offsetMs();
        m_timer.start();
    } else {
        m_timer.stop();
    }
}

void SleepWatcher::checkClock()
{
    const qint64 offset = offsetMs();
    const qint64 jumpMs = offset - m_baselineOffsetMs;
    // Either way the new offset is the reference: a clock set back, or forward by a little, is
    // nobody's sleep and must not add up with the next one.
    m_baselineOffsetMs = offset;
    if (jumpMs < kJumpMs || m_heardLogind)
        return;
    qInfo().noquote() << "the wall clock jumped" << jumpMs / 1000
                      << "s ahead of the monotonic clock: a resume";
    m_lastResumeMs = m_clock.monotonicMs();
    Q_EMIT resumed();
}

void SleepWatcher::onPrepareForSleep(bool sleeping)
{
    if (sleeping) {
        qInfo("the machine is going to sleep");
        return;
    }
    m_heardLogind = true;
    m_baselineOffsetMs = offsetMs();
    // Twice 5000 ms is the window: with a clock resume told at 70,000, a signal at 78,000 is the
    // same one and a signal at 81,000 is new.
    const qint64 now = m_clock.monotonicMs();
    // The clocks may have told this very resume a moment ago.
    if (m_lastResumeMs && now - *m_lastResumeMs <= 2 * kClockCheckMs)
        return;
    qInfo("the machine has resumed (logind)");
    m_lastResumeMs = now;
    Q_EMIT resumed();
}

} // namespace tunneld
