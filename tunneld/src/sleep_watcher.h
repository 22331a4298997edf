// Notices that the machine has just woken from a suspend, so that a running tunnel reaches its
// server at once instead of at WireGuard's next timer.
//
// Two sources, whichever the machine has:
// - logind's PrepareForSleep(false) on the system bus (org.freedesktop.login1.Manager), sent
//   as the machine resumes;
// - without logind, the wall clock jumping ahead of the monotonic clock: the monotonic clock
//   stands still while the machine sleeps, the wall clock does not. The clocks are compared
//   every kClockCheckMs while the clock watch is on (the helper turns it on only while a tunnel
//   is up), so such a resume is noticed at most one check late.
//
// resumed() fires once per resume. Once logind has been heard, it alone tells resumes (the clocks
// would tell the same ones again, or a wall clock set forward by hand); a logind resume right
// after the clocks told one is that same resume. Nothing here blocks: the bus is
// read on the event loop and the clocks are two reads.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace tunneld {

class SleepWatcher : public QObject {
    Q_OBJECT
public:
    // Both clocks in milliseconds; tests give their own.
    struct Clock {
        std::function<qint64()> monotonicMs;
        std::function<qint64()> wallMs;
    };
    [[nodiscard]] static Clock systemClock();

    // How often the clocks are compared while the clock watch is on: a resume costs at most this
    // much of waiting on top of the resume itself; five seconds of the server not hearing from
    // us are far below WireGuard's own 15 s retry.
    static constexpr int kClockCheckMs = 5000;
    // A jump of the wall clock against the monotonic one that counts as a sleep. Shorter gaps
    // leave WireGuard's sessions intact on both sides; a busy loop or a slewing clock never
    // comes near it.
    static constexpr qint64 kJumpMs = 5000;

    // Listens on `bus` (by default the system bus) for logind's signal; a bus that cannot be
    // reached leaves the clocks as the only source.
    explicit SleepWatcher(QObject *parent = nullptr);
    SleepWatcher(QDBusConnection bus, Clock clock, QObject *parent = nullptr);

    [[nodiscard]] bool listensToLogind() const { return m_logind; }

    // Starts or stops comparing the clocks; starting takes the current offset as the baseline.
    void setClockWatch(bool on);
    // Compares the clocks once (the timer's work; tests call it with their own clock).
    void checkClock();

Q_SIGNALS:
    void resumed();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    [[nodiscard]] qint64 offsetMs() const;

    Clock m_clock;
    QTimer m_timer;
    qint64 m_baselineOffsetMs = 0;
    bool m_logind = false;
    bool m_heardLogind = false;
    std::optional<qint64> m_lastResumeMs; // monotonic time of the last resume told
};

} // namespace tunneld
