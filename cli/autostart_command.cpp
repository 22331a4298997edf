/*
 * Switches the log-in autostart entry on or off through AutostartEntry, prints what changed and
 * turns an error text into the service error status.
 */
#include "autostart_command.h"

#include "autostart_entry.h"
#include "console.h"
#include "exit_codes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace merlon::cli {

namespace {

// The desktop app installed beside this program (/usr/bin in the package, the build folder
// in development); by name on PATH otherwise.
QString appProgram()
{
    // isExecutable() is also false for a missing file, so one test covers both a program that is
    // absent and one that cannot be run.
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("merlon_vpn"));
    return QFileInfo(beside).isExecutable() ? beside : QStringLiteral("merlon_vpn");
}

} // namespace

int runAutostart(bool on)
{
    // Read before the change: once disable() has run, the two "off" messages below could no longer
    // be told apart.
    const bool wasOn = AutostartEntry::isEnabled();
    const QString error = on ? AutostartEntry::enable(appProgram()) : AutostartEntry::disable();
    if (!error.isEmpty()) {
        Console::err(error);
        return exitServiceError;
    }
    if (on)
        Console::out(QStringLiteral("Démarrage automatique activé\u00a0: Merlon VPN démarrera dans la zone de "
                                    "notification à votre prochaine ouverture de session (%1).")
                         .arg(AutostartEntry::path()));
    else if (wasOn)
        Console::out(QStringLiteral("Démarrage automatique désactivé."));
    else
        Console::out(QStringLiteral("Le démarrage automatique était déjà désactivé."));
    return exitSuccess;
}

} // namespace merlon::cli
