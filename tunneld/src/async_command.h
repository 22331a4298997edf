// Runs external programs without holding up the event loop: results arrive
// through callbacks on the loop's thread. Programs run from an absolute path
// with an argument list, never through a shell; `input` is written to the
// program's standard input (it may carry key material, so it is never logged).
// Every run is bounded: a program that outlives its time-out is killed.
#pragma once

#include "system_tools.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace tunneld {

using CommandDone = std::function<void(const CommandResult &)>;

// How a caller has a program run: `done` gets the result, once. A runner may
// call it before returning (runNow) or later from the event loop (a queue).
using CommandRunner = std::function<void(const QString &program, const QStringList &args,
                                         const QByteArray &input, CommandDone done)>;

// Starts the program and returns at once. `done` runs exactly once, unless
// `context` is destroyed first (the program is then killed). A program that
// cannot start or outlives timeoutMs gives exitCode -1 with the reason in
// errorOutput.
void runCommandAsync(QObject *context, const QString &program, const QStringList &args,
                     const QByteArray &input, int timeoutMs, CommandDone done);

// Runs the program to its end before returning (runCommandWithInput): for
// start-up, before any client is served, and for tests.
[[nodiscard]] CommandRunner runNow(int timeoutMs = 5000);

// Runs programs one after the other, each within timeoutMs: what is queued
// later never overtakes what was queued earlier, so an undo never runs before
// the change it undoes. Destroying the queue, or cancel(), kills the program
// under way and drops what waits, without calling their `done`.
class CommandQueue : public QObject {
    Q_OBJECT
public:
    explicit CommandQueue(int timeoutMs, QObject *parent = nullptr);
    ~CommandQueue() override;

    void run(const QString &program, const QStringList &args, const QByteArray &input,
             CommandDone done);
    // A runner that queues here; it does nothing once the queue is gone.
    [[nodiscard]] CommandRunner runner();
    [[nodiscard]] bool idle() const { return !m_current && m_waiting.isEmpty(); }
    // Kills the program under way and waits for it (at most a second: a
    // killed program ends at once), so nothing it would have changed can
    // happen after this returns; drops the waiting ones.
    void cancel();
    // Runs what is under way and what waits to the end before returning, each
    // within its time-out: for the process's own end, when no loop will run
    // them any more.
    void drain();

private:
    struct Item {
        QString program;
        QStringList args;
        QByteArray input;
        CommandDone done;
    };
    void next();
    void finish(CommandResult result);

    int m_timeoutMs;
    QList<Item> m_waiting;
    QPointer<QProcess> m_current;
    CommandDone m_currentDone;
    QString m_currentProgram;
    QTimer m_timer;
};

} // namespace tunneld
