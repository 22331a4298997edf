// Tells when the wall clock has been set or the machine has woken from a suspend.
//
// Qt's timers run on the monotonic clock, which stands still while the machine sleeps, so a
// timer armed for "in 50 minutes" may fire hours late after a night's sleep. Whoever keeps
// such a deadline listens here and checks it again against a clock that counts the sleep.
//
// On Linux a timerfd on the wall clock armed with TFD_TIMER_CANCEL_ON_SET is cancelled by the
// kernel whenever the wall clock is set and on every resume; that wakes `jumped()`. Elsewhere
// the watcher never fires. It sets no periodic timer and holds one file descriptor.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace merlon {

class ClockJumpWatcher : public QObject {
    Q_OBJECT
public:
    explicit ClockJumpWatcher(QObject *parent = nullptr);
    ~ClockJumpWatcher() override;

    // Whether the watcher could be set up on this system.
    [[nodiscard]] bool active() const { return m_fd >= 0; }

Q_SIGNALS:
    // The wall clock was set, or the machine resumed. Fires on the object's thread.
    void jumped();

private:
    void arm();
    void onReadable();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace merlon
