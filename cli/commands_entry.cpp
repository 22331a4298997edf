// The commands' side of merlon-vpn-cli: the module the program opens once it knows a command
// will run. Everything that needs the services (QtNetwork, QtDBus, the keychain, libsodium) is
// loaded from here, so `--version`, `--help` and a mistyped command line start as a bare QtCore
// program does.
#include "commands_entry.h"

#include "async.h"
#include "cli_app.h"
#include "console.h"
#include "errors.h"
#include "exit_codes.h"
#include "logger.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

QCoro::Task<void> runAndQuit(merlon::cli::CliApp *cli, int *exitCode)
{
    *exitCode = co_await cli->run();
    QCoreApplication::exit(*exitCode);
}

} // namespace

extern "C" int merlon_cli_run_command(const merlon::cli::CliOptions *options)
{
    using namespace merlon::cli;
    if (!options->verbose) {
        if (std::FILE *nowhere = std::fopen("/dev/null", "w"))
            merlon::logger().setSink(nowhere);
    }
    merlon::setUnhandledErrorHandler([](std::exception_ptr error) {
        Console::err(merlon::errorText(error));
        QCoreApplication::exit(exitServiceError);
    });

    CliApp cli(*options);
    int exitCode = exitServiceError;
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [&] { merlon::spawn(runAndQuit(&cli, &exitCode)); });
    QCoreApplication::exec();
    return exitCode;
}
