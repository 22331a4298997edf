#include "async_command.h"

#include <QProcess>
#include <QTimer>

#include <memory>

namespace tunneld {

void runCommandAsync(QObject *context, const QString &program, const QStringList &args, const QByteArray &input,
                     int timeoutMs, std::function<void(const CommandResult &)> done)
{
    auto *proc = new QProcess(context);
    auto *timer = new QTimer(proc);
    auto finished = std::make_shared<bool>(false);
    auto finish = [proc, finished, done = std::move(done)](CommandResult result) {
        if (*finished)
            return;
        *finished = true;
        proc->deleteLater();
        done(result);
    };
    QObject::connect(proc, &QProcess::errorOccurred, proc, [proc, finish, program](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(CommandResult{-1, QStringLiteral("could not start %1: %2").arg(program, proc->errorString()), {}});
    });
    QObject::connect(proc, &QProcess::finished, proc, [proc, finish](int code, QProcess::ExitStatus status) {
        CommandResult r;
        r.exitCode = status == QProcess::NormalExit ? code : -1;
        r.output = proc->readAllStandardOutput();
        r.errorOutput = QString::fromLocal8Bit(proc->readAllStandardError()).trimmed();
        finish(r);
    });
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, proc, [proc, finish, program] {
        proc->kill();
        finish(CommandResult{-1, QStringLiteral("%1 did not finish in time").arg(program), {}});
    });
    proc->setProgram(program);
    proc->setArguments(args);
    proc->start();
    timer->start(timeoutMs);
    if (!input.isEmpty())
        proc->write(input);
    proc->closeWriteChannel();
}

} // namespace tunneld
