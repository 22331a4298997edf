// merlon-vpn-cli: the Merlon VPN client without a window. See cli/README.md.
#include "async.h"
#include "cli_app.h"
#include "cli_options.h"
#include "console.h"
#include "errors.h"
#include "exit_codes.h"
#include "logger.h"
#include "merlon_build_settings.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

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

// Both pointers refer to locals of main(), which outlive the event loop this coroutine runs in.
QCoro::Task<void> runAndQuit(merlon::cli::CliApp *cli, int *exitCode)
{
    *exitCode = co_await cli->run();
    QCoreApplication::exit(*exitCode);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Merlon"));
    QCoreApplication::setApplicationName(QStringLiteral("merlon-vpn-cli"));

    using namespace merlon::cli;
    // The program's own name is dropped before parsing. Help is checked before version, and both
    // before a parse error.
    const ParseResult parsed = parseArguments(QCoreApplication::arguments().mid(1));
    if (parsed.help) {
        Console::out(usageText());
        return exitSuccess;
    }
    if (parsed.version) {
        Console::out(QStringLiteral("merlon-vpn-cli %1").arg(QString::fromUtf8(merlon::settings::versionLine)));
        return exitSuccess;
    }
    if (!parsed.options) {
        Console::err(parsed.error);
        Console::err(QStringLiteral("Voir merlon-vpn-cli --help."));
        return exitUsage;
    }
    g_verbose = parsed.options->verbose;
    qInstallMessageHandler(quietMessageHandler);
    if (!g_verbose) {
        // If /dev/null cannot be opened, the logger keeps the sink it has.
        if (std::FILE *nowhere = std::fopen("/dev/null", "w"))
            merlon::logger().setSink(nowhere);
    }
    merlon::setUnhandledErrorHandler([](std::exception_ptr error) {
        Console::err(merlon::errorText(error));
        QCoreApplication::exit(exitServiceError);
    });

    CliApp cli(*parsed.options);
    // If run() throws, runAndQuit() skips its assignment and main() returns this initial value, 5.
    int exitCode = exitServiceError;
    // The zero timer starts the command inside exec(). QCoreApplication::exit() has no effect
    // before the loop runs, so a command that finished without suspending would otherwise leave
    // the program waiting forever.
    QTimer::singleShot(0, &app, [&] { merlon::spawn(runAndQuit(&cli, &exitCode)); });
    app.exec();
    return exitCode;
}
