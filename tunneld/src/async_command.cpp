/*
 * Turns the ways a QProcess run can end (normal exit, crash, failed start, time-out) into a
 * CommandResult passed to a callback. The stand-alone function gives its run a process and timer
 * of its own, while the queue keeps one current process, one callback and one timer as members. In
 * the queue, run() appends and next() starts the head if nothing is current. The process signals
 * or the timer then lead to finish(), which frees the slot, calls next() and only then reports.
 * cancel() and drain() empty the queue without relying on the event loop.
 */
#include "async_command.h"

#include <memory>

namespace tunneld {

void runCommandAsync(QObject *context, const QString &program, const QStringList &args,
                     const QByteArray &input, int timeoutMs, CommandDone done)
{
    auto *proc = new QProcess(context);
    auto *timer = new QTimer(proc);
    // The lambda below is copied into three connections, so the flag lives on the heap where the
    // copies share it; whichever signal comes first wins.
    auto finished = std::make_shared<bool>(false);
    auto finish = [proc, finished, done = std::move(done)](CommandResult result) {
        if (*finished)
            return;
        *finished = true;
        // The timer is a child of the process and goes with it. Deletion is deferred because this
        // runs inside one of their signals.
        proc->deleteLater();
        done(result);
    };
    QObject::connect(
        proc, &QProcess::errorOccurred, proc,
        [proc, finish, program](QProcess::ProcessError error) {
            // Only a failed start is handled here, because QProcess emits no finished() for it; a
            // crash is followed by finished().
            if (error == QProcess::FailedToStart)
                finish(CommandResult{
                    -1,
                    QStringLiteral("could not start %1: %2").arg(program, proc->errorString()),
                    {}});
        });
    QObject::connect(
        proc, &QProcess::finished, proc, [proc, finish](int code, QProcess::ExitStatus status) {
            CommandResult r;
            r.exitCode = status == QProcess::NormalExit ? code : -1;
            r.output = proc->readAllStandardOutput();
            r.errorOutput = QString::fromLocal8Bit(proc->readAllStandardError()).trimmed();
            finish(r);
        });
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, proc, [proc, finish, program] {
        // The kill makes finished() arrive later, but by then the flag is set and that result is
        // dropped.
        proc->kill();
        finish(CommandResult{-1, QStringLiteral("%1 did not finish in time").arg(program), {}});
    });
    proc->setProgram(program);
    proc->setArguments(args);
    proc->start();
    timer->start(timeoutMs);
    if (!input.isEmpty())
        proc->write(input);
    // The channel closes once the pending input is written, so a program that reads to end of file
    // does not hang.
    proc->closeWriteChannel();
}

CommandRunner runNow(int timeoutMs)
{
    return [timeoutMs](const QString &program, const QStringList &args, const QByteArray &input,
                       CommandDone done) {
        done(runCommandWithInput(program, args, input, timeoutMs));
    };
}

CommandQueue::CommandQueue(int timeoutMs, QObject *parent) : QObject(parent), m_timeoutMs(timeoutMs)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        QProcess *proc = m_current;
        if (!proc)
            return;
        // waitForFinished() can emit finished() itself. Still connected, that would report the
        // killed run as a plain exit -1 without the time-out text.
        disconnect(proc, nullptr, this, nullptr);
        proc->kill();
        proc->waitForFinished(1000);
        finish(CommandResult{
            -1, QStringLiteral("%1 did not finish in time").arg(m_currentProgram), {}});
    });
}

CommandQueue::~CommandQueue()
{
    cancel();
}

void CommandQueue::run(const QString &program, const QStringList &args, const QByteArray &input,
                       CommandDone done)
{
    m_waiting.append(Item{program, args, input, std::move(done)});
    // With a program under way nothing starts here; finish() picks the item up later.
    if (!m_current)
        next();
}

CommandRunner CommandQueue::runner()
{
    return [queue = QPointer<CommandQueue>(this)](const QString &program, const QStringList &args,
                                                  const QByteArray &input, CommandDone done) {
        if (queue)
            queue->run(program, args, input, std::move(done));
    };
}

void CommandQueue::cancel()
{
    m_waiting.clear();
    m_timer.stop();
    // Dropped without being called, so whoever queued the command hears nothing.
    m_currentDone = nullptr;
    if (QProcess *proc = m_current) {
        m_current.clear();
        disconnect(proc, nullptr, this, nullptr);
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(1000);
        }
        proc->deleteLater();
    }
}

void CommandQueue::drain()
{
    while (!idle()) {
        // Kept to compare with m_current after the wait: a difference means finish() already ran
        // for this process, even if the wait returned false.
        QProcess *proc = m_current;
        if (!proc) {
            next();
            continue;
        }
        // Its finished() is delivered from within the wait, which starts the next.
        if (proc->waitForFinished(m_timeoutMs) || proc != m_current)
            continue;
        disconnect(proc, nullptr, this, nullptr);
        // Read before the kill, since afterwards the state no longer tells a slow program from one
        // that never started.
        const bool started = proc->state() != QProcess::NotRunning;
        proc->kill();
        proc->waitForFinished(1000);
        finish(CommandResult{-1,
                             started
                                 ? QStringLiteral("%1 did not finish in time").arg(m_currentProgram)
                                 : QStringLiteral("could not start %1: %2")
                                       .arg(m_currentProgram, proc->errorString()),
                             {}});
    }
}

void CommandQueue::next()
{
    if (m_current || m_waiting.isEmpty())
        return;
    Item item = m_waiting.takeFirst();
    auto *proc = new QProcess(this);
    // Set before start(), because the handlers below ignore a process that is not the current one.
    m_current = proc;
    m_currentDone = std::move(item.done);
    m_currentProgram = item.program;
    connect(proc, &QProcess::errorOccurred, this, [this, proc](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && proc == m_current)
            finish(CommandResult{
                -1,
                QStringLiteral("could not start %1: %2").arg(m_currentProgram, proc->errorString()),
                {}});
    });
    connect(proc, &QProcess::finished, this, [this, proc](int code, QProcess::ExitStatus status) {
        if (proc != m_current)
            return;
        CommandResult r;
        r.exitCode = status == QProcess::NormalExit ? code : -1;
        r.output = proc->readAllStandardOutput();
        r.errorOutput = QString::fromLocal8Bit(proc->readAllStandardError()).trimmed();
        finish(r);
    });
    proc->setProgram(item.program);
    proc->setArguments(item.args);
    proc->start();
    m_timer.start(m_timeoutMs);
    if (!item.input.isEmpty())
        proc->write(item.input);
    proc->closeWriteChannel();
}

void CommandQueue::finish(CommandResult result)
{
    m_timer.stop();
    if (QProcess *proc = m_current) {
        m_current.clear();
        disconnect(proc, nullptr, this, nullptr);
        proc->deleteLater();
    }
    // Taken out first, because next() overwrites m_currentDone with the callback of the following
    // command.
    CommandDone done = std::move(m_currentDone);
    m_currentDone = nullptr;
    // The next one starts before this result is handled: a callback that
    // queues more (the next step of a change) lands behind what already waits.
    next();
    if (done)
        done(result);
}

} // namespace tunneld
