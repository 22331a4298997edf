// The command line of merlon-vpn-cli: one subcommand, its operands and options.
//
//   merlon-vpn-cli [--tunnel-socket PATH] [--verbose] COMMAND [ARGS] [OPTIONS]
//
// Options may stand before or after the command, as "--name value" or "--name=value". Each
// option belongs to the commands listed in manual(); one given to another command is a usage
// error. The password is never an operand: `login` takes exactly one operand, the e-mail.
// Development builds (without MERLON_RELEASE_BUILD) also accept --backend-url, --api-url and
// --anon-key, absent from the help text; release builds know only the built-in values.
#pragma once

#include "command_manual.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace merlon::cli {

enum class Command { login, logout, consent, connect, disconnect, status, regenerateKeys, device, store, autostart, settings };

struct CliOptions {
    Command command = Command::status;
    QString email;              // login
    QString storeChoice;        // store: "file", "keychain", or empty to show the choice
    bool autostartOn = false;   // autostart on|off
    QString settingName;        // settings NAME on|off: "local-network", "always-require",
                                // "connect-at-startup"; empty to show them
    bool settingOn = false;
    bool accept = false;        // consent --accept
    bool yes = false;           // regenerate-keys --yes
    bool json = false;          // status --json, device --json, settings --json
    bool watch = false;         // status --watch
    bool verbose = false;       // the App library's log on stderr (development builds)
    QString tunnelSocket;       // the helper's socket (default: the build's)
    QUrl backendUrl;            // the authentication service (default: the build's)
    QUrl apiUrl;                // the provisioning API (default: the build's)
    QString anonKey;            // the backend's anonymous key (default: the build's)
};

struct ParseResult {
    std::optional<CliOptions> options; // set when the command line is valid
    bool help = false;                 // --help (or -h) was asked for
    bool version = false;              // --version was asked for
    QString error;                     // French text of a usage error
};

// `arguments` without the program name.
[[nodiscard]] ParseResult parseArguments(const QStringList &arguments);
[[nodiscard]] QString commandName(Command command);
// The command line's manual: commands, options and exit statuses, from the parser's own tables.
[[nodiscard]] merlon::manual::Manual manual();
// The --help text, exit statuses included (the manual as a terminal shows it).
[[nodiscard]] QString usageText();

} // namespace merlon::cli
