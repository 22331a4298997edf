// merlon-vpn-cli: the Merlon VPN client without a window. See cli/README.md.
//
// The program itself is QtCore and the command line only: it answers --help, --version and
// usage errors on its own, and opens the commands module (the services, the keychain, the
// network) only for a command that runs. A server that asks for the version, or a script that
// checks the usage, never loads what a connection needs.
#include "cli_options.h"
#include "commands_entry.h"
#include "console.h"
#include "exit_codes.h"
#include "merlon_build_settings.h"

#include <QCoreApplication>

#include <cstdio>

#include <dlfcn.h>

namespace {

bool g_verbose = false;

// Without --verbose the library's and Qt's own chatter stays off the terminal: the command's
// output is the app's texts only.
void quietMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Critical and fatal messages are printed in either mode.
    if (!g_verbose && (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg))
        return;
    std::fprintf(stderr, "%s\n", message.toUtf8().constData());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Merlon"));
    QCoreApplication::setApplicationName(QStringLiteral("merlon-vpn-cli"));

    using namespace merlon::cli;
    const ParseResult parsed = parseArguments(QCoreApplication::arguments().mid(1));
    if (parsed.help) {
        Console::out(usageText());
        return exitSuccess;
    }
    if (parsed.version) {
        Console::out(QStringLiteral("merlon-vpn-cli %1")
                         .arg(QString::fromUtf8(merlon::settings::versionLine)));
        return exitSuccess;
    }
    if (!parsed.options) {
        Console::err(parsed.error);
        Console::err(QStringLiteral("Voir merlon-vpn-cli --help."));
        return exitUsage;
    }
    g_verbose = parsed.options->verbose;
    qInstallMessageHandler(quietMessageHandler);

    // By name, so the loader searches this program's RUNPATH (the private library folder of the
    // package, or the build's own) and nothing a user could put beside a copy of the program.
    void *module = ::dlopen(MERLON_CLI_COMMANDS_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto run = module
                   ? reinterpret_cast<MerlonCliRunCommand>(::dlsym(module, MERLON_CLI_RUN_COMMAND))
                   : nullptr;
    if (!run) {
        Console::err(QStringLiteral("Installation incomplète\u00a0: %1")
                         .arg(QString::fromLocal8Bit(::dlerror())));
        return exitServiceError;
    }
    // The module stays loaded to the end: Qt's and the services' objects live in it until exit.
    return run(&*parsed.options);
}
