// Runs an external program without holding up the event loop: the result
// arrives through a callback on the loop's thread. Programs run from an
// absolute path with an argument list, never through a shell; `input` is
// written to the program's standard input (it may carry key material, so it is
// never logged).
#pragma once

#include "system_tools.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace tunneld {

// Starts the program and returns at once. `done` runs exactly once, unless
// `context` is destroyed first (the program is then killed). A program that
// cannot start or outlives timeoutMs gives exitCode -1 with the reason in
// errorOutput.
void runCommandAsync(QObject *context, const QString &program, const QStringList &args, const QByteArray &input,
                     int timeoutMs, std::function<void(const CommandResult &)> done);

} // namespace tunneld
