// Runs merlon-vpn-cli as a user does, as a process of its own, for the CLI's integration tests:
// its standard input given, its exit code and both outputs kept. The test's event loop runs
// while it waits, so a fake helper or server in the test answers the CLI meanwhile.
#pragma once

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

namespace merlon::test {

struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// `environment` defaults to the test's own. A CLI that has not ended after a minute is killed
// and reported as such (exit code -1).
inline CliRun runCli(const QString &program, const QStringList &arguments, const QByteArray &input,
                     const std::optional<QProcessEnvironment> &environment = std::nullopt)
{
    QProcess process;
    if (environment)
        process.setProcessEnvironment(*environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return {-1, QString(), QStringLiteral("the CLI did not end")};
    }
    CliRun result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace merlon::test
