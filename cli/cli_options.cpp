/*
 * Turns the argument list of merlon-vpn-cli into a CliOptions or a French usage error, and builds
 * the manual behind the help text. parseArguments first sorts the arguments into operands and
 * named option values without knowing the command, then takes the first operand as the command and
 * checks the rest against it; that split is what lets options stand on either side of the command.
 * The parser and manual() read the same two constant tables. Operand rules and exit statuses are
 * written out in code instead, so changing one of those also means changing the text that
 * describes it.
 */
#include "cli_options.h"

#include "merlon_build_settings.h"

#include <QHash>
#include <QSet>

namespace merlon::cli {

namespace {

// The commands and the options: what the parser accepts and what the help and the manual page
// say about them come from these two tables.
struct CommandInfo {
    Command command;
    const char *name;
    int operands;
    // Never null: manual() reads its first character to see whether there is anything to append,
    // so a command without operands uses "".
    const char *operandSynopsis; // after the name in the help ("EMAIL", "on|off")
    const char *help;
};

// Row order is the order of the help. Each Command value needs a row: without one the parser does
// not know its name and commandName gives an empty string. Names are plain ASCII because they are
// compared and converted as Latin-1, while the help texts are converted as UTF-8.
constexpr CommandInfo commands[] = {
    {Command::login, "login", 1, "EMAIL",
     "se connecter\u202f; le mot de passe est demandé sans écho sur le terminal, ou lu sur l'entrée "
     "standard (une ligne) quand celle-ci n'est pas un terminal\u202f; jamais en argument"},
    {Command::logout, "logout", 0, "", "arrêter le tunnel (un échec est ignoré), puis se déconnecter"},
    {Command::consent, "consent", 0, "",
     "afficher la notice d'utilisation des données VPN et demander le consentement\u202f; --accept "
     "consent sans poser la question"},
    {Command::connect, "connect", 0, "", "identité de l'appareil, enregistrement, configuration, tunnel"},
    {Command::disconnect, "disconnect", 0, "", "arrêter le tunnel"},
    {Command::status, "status", 0, "",
     "compte, Device ID, état du VPN, adresse attribuée à la dernière connexion\u202f; --json pour les "
     "scripts\u202f; --watch suit les changements d'état jusqu'à Ctrl-C"},
    {Command::regenerateKeys, "regenerate-keys", 0, "",
     "regénérer la paire de clefs WireGuard (confirmation demandée sauf avec --yes)"},
    {Command::device, "device", 0, "", "Device ID et clé publique (jamais la clé privée)"},
    {Command::store, "store", 0, "[file|keychain]",
     "où sont gardés la session et les clefs\u00a0: le trousseau (Secret Service) par défaut\u202f; "
     "«\u00a0store file\u00a0» choisit, pour une machine sans bureau, un fichier lisible par vous "
     "seul mais NON chiffré, utilisé seulement quand aucun trousseau ne répond\u202f; «\u00a0store "
     "keychain\u00a0» revient au trousseau\u202f; sans argument, affiche le choix"},
    {Command::autostart, "autostart", 1, "on|off",
     "lancer l'application, fenêtre masquée dans la zone de notification, à l'ouverture de votre "
     "session (désactivé par défaut)"},
    {Command::settings, "settings", 2, "[local-network|always-require|connect-at-startup on|off]",
     "réglages du VPN communs à tous les utilisateurs de la machine, gardés par l'assistant "
     "tunnel\u00a0: local-network laisse joindre le réseau local pendant que le VPN est connecté "
     "(le DNS passe toujours par le VPN)\u202f; always-require bloque tout le trafic quand le VPN "
     "n'est pas connecté, même au démarrage, sauf la connexion au compte\u202f; "
     "connect-at-startup connecte le VPN à l'ouverture de la session et le rétablit au "
     "démarrage\u202f; sans argument, affiche les réglages (tous désactivés par défaut)"},
};

// A row without a command list needs a help text, because it gets its own line in the help; a row
// with one is shown only as "[--name]" beside its commands, so its help would not be seen.
struct OptionInfo {
    const char *name;
    bool takesValue;
    // Only keeps the option out of the help. What makes a release build refuse it is the #ifndef
    // in the table, which leaves the row out so that the name is unknown.
    bool developmentOnly;
    // Commands the option belongs to; empty means every command.
    QList<Command> commands;
    // Shown in the help only; whether the parser expects a value depends on takesValue.
    const char *valueName = "";
    // For an option of every command: its line in the help ("%1" is the build's helper socket).
    // An option of some commands shows in their synopsis instead.
    const char *help = "";
};

// Built on the first call, since the rows hold QLists, and then constant until exit. The pointers
// that findOption gives out point into this list and rely on it never changing.
const QList<OptionInfo> &optionTable()
{
    static const QList<OptionInfo> table{
        {"tunnel-socket", true, false, {}, "PATH",
         "socket de l'assistant tunnel merlon-tunneld (par défaut\u00a0: %1)"},
        {"verbose", false, false, {}, "",
         "journal détaillé sur la sortie d'erreur (versions de développement)"},
        {"accept", false, false, {Command::consent}},
        {"yes", false, false, {Command::regenerateKeys}},
        {"json", false, false, {Command::status, Command::device, Command::settings}},
        {"watch", false, false, {Command::status}},
#ifndef MERLON_RELEASE_BUILD
        {"backend-url", true, true, {}},
        {"api-url", true, true, {}},
        {"anon-key", true, true, {}},
#endif
    };
    return table;
}

// Exact, case-sensitive match on the name without its dashes; nullptr when this build has no such
// option.
const OptionInfo *findOption(const QString &name)
{
    for (const OptionInfo &option : optionTable())
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

std::optional<QUrl> parseServiceUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return std::nullopt;
    return url;
}

// Leaves `options` unset, so whatever the parser had filled in before the error is dropped and a
// caller cannot run a half-checked command.
ParseResult usageError(QString message)
{
    ParseResult result;
    result.error = std::move(message);
    return result;
}

} // namespace

QString commandName(Command command)
{
    for (const CommandInfo &info : commands)
        if (info.command == command)
            return QString::fromLatin1(info.name);
    return {};
}

// The first problem met from left to right decides the result. Exactly one outcome is set: help,
// version, an error text, or the options, and the options only after every check has passed.
ParseResult parseArguments(const QStringList &arguments)
{
    QStringList operands;
    QHash<QString, QString> values; // option name -> value ("" for switches)
    bool endOfOptions = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // A lone "-" counts as an operand, and after "--" so does everything else, even text that
        // starts with a dash.
        if (endOfOptions || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            operands << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            endOfOptions = true;
            continue;
        }
        // Answered on the spot, before the command is looked at, so "--help" works without a
        // command and even beside a wrong one. An error further left still wins: "--nope --help"
        // reports the unknown option, "--help --nope" shows the help.
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            ParseResult result;
            result.help = true;
            return result;
        }
        if (argument == QLatin1String("--version")) {
            ParseResult result;
            result.version = true;
            return result;
        }
        // Apart from -h there are no short options, so "-v" or a bundle such as "-jy" ends here.
        if (!argument.startsWith(QLatin1String("--")))
            return usageError(QStringLiteral("Option inconnue\u00a0: %1").arg(argument));
        QString name = argument.mid(2);
        std::optional<QString> inlineValue;
        // Splits at the first "=" only, so a value may contain more of them:
        // "--tunnel-socket=/run/a=b.sock" gives the name "tunnel-socket" and the value
        // "/run/a=b.sock". The value must be copied before truncate cuts it off the name.
        if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq >= 0) {
            inlineValue = name.mid(eq + 1);
            name.truncate(eq);
        }
        // Tested before the table lookup so that the user learns where the password goes instead
        // of reading "unknown option". The message leaves out whatever value was given.
        if (name == QLatin1String("password"))
            return usageError(QStringLiteral(
                "Le mot de passe ne se donne jamais en argument\u00a0: login le demande sur le terminal "
                "ou le lit sur l'entrée standard."));
        const OptionInfo *option = findOption(name);
        if (!option)
            return usageError(QStringLiteral("Option inconnue\u00a0: --%1").arg(name));
        // Repeats are refused rather than letting the last one win, for switches as well as for
        // options with a value.
        if (values.contains(name))
            return usageError(QStringLiteral("Option répétée\u00a0: --%1").arg(name));
        if (option->takesValue) {
            if (!inlineValue) {
                if (i + 1 >= arguments.size())
                    return usageError(QStringLiteral("L'option --%1 attend une valeur.").arg(name));
                // Takes the next argument as it stands, even one that starts with dashes, and
                // moves the index past it so that the loop does not read it again.
                // "--tunnel-socket --json" therefore makes "--json" the path.
                inlineValue = arguments.at(++i);
            }
            // Catches both "--tunnel-socket=" and an empty following argument, so an option that
            // takes a value is never stored with an empty one.
            if (inlineValue->isEmpty())
                return usageError(QStringLiteral("L'option --%1 attend une valeur.").arg(name));
            values.insert(name, *inlineValue);
        } else {
            // Tests for presence, not content: "--json=" is refused too, although the text after
            // the sign is empty.
            if (inlineValue)
                return usageError(QStringLiteral("L'option --%1 ne prend pas de valeur.").arg(name));
            values.insert(name, QString());
        }
    }

    if (operands.isEmpty())
        return usageError(QStringLiteral("Commande manquante."));
    // The command is the first operand, wherever the options stand: in "--json status" it is
    // "status". What remains in `operands` belongs to the command.
    const QString name = operands.takeFirst();
    const CommandInfo *info = nullptr;
    for (const CommandInfo &candidate : commands)
        if (name == QLatin1String(candidate.name))
            info = &candidate;
    if (!info)
        return usageError(QStringLiteral("Commande inconnue\u00a0: %1").arg(name));

    CliOptions options;
    options.command = info->command;
    if (info->command == Command::login) {
        if (operands.isEmpty())
            return usageError(QStringLiteral("login attend l'adresse e-mail du compte."));
        // A second operand is probably a password typed out of habit, so it has a message of its
        // own that does not repeat the operand, unlike the general "Argument en trop" one.
        if (operands.size() > 1)
            return usageError(QStringLiteral(
                "login attend seulement l'adresse e-mail\u00a0: le mot de passe ne se donne jamais en "
                "argument, il est demandé sur le terminal ou lu sur l'entrée standard."));
        options.email = operands.first().trimmed();
        // Checked again after trimming, because an operand made only of spaces passes the count
        // test above.
        if (options.email.isEmpty())
            return usageError(QStringLiteral("login attend l'adresse e-mail du compte."));
    } else if (info->command == Command::store) {
        if (operands.size() > 1)
            return usageError(QStringLiteral("Argument en trop pour store\u00a0: %1").arg(operands.at(1)));
        // Without an operand storeChoice stays empty, which stands for showing the current choice.
        if (!operands.isEmpty()) {
            options.storeChoice = operands.first();
            if (options.storeChoice != QLatin1String("file") && options.storeChoice != QLatin1String("keychain"))
                return usageError(QStringLiteral("store attend «\u00a0file\u00a0» ou «\u00a0keychain\u00a0»\u00a0: %1").arg(options.storeChoice));
        }
    } else if (info->command == Command::autostart) {
        // The count is tested first, so first() is not reached on an empty list.
        if (operands.size() != 1
            || (operands.first() != QLatin1String("on") && operands.first() != QLatin1String("off")))
            return usageError(QStringLiteral("autostart attend «\u00a0on\u00a0» ou «\u00a0off\u00a0»."));
        options.autostartOn = operands.first() == QLatin1String("on");
    } else if (info->command == Command::settings) {
        static const QStringList names{QStringLiteral("local-network"), QStringLiteral("always-require"),
                                       QStringLiteral("connect-at-startup")};
        // Either no operand at all or exactly a known name followed by on or off; "settings
        // local-network" alone is an error, not a query. The size test comes first and guards the
        // at(1) behind it. A new setting has to be added to `names`, to this message and to the
        // command table.
        if (!operands.isEmpty()
            && (operands.size() != 2 || !names.contains(operands.first())
                || (operands.at(1) != QLatin1String("on") && operands.at(1) != QLatin1String("off"))))
            return usageError(QStringLiteral(
                "settings attend un réglage (local-network, always-require ou connect-at-startup) "
                "suivi de «\u00a0on\u00a0» ou «\u00a0off\u00a0», ou rien pour les afficher."));
        if (!operands.isEmpty()) {
            options.settingName = operands.first();
            options.settingOn = operands.at(1) == QLatin1String("on");
        }
    } else if (!operands.isEmpty()) {
        return usageError(QStringLiteral("Argument en trop pour %1\u00a0: %2").arg(name, operands.first()));
    }

    // Waits until here because an option may come before the command it belongs to. findOption
    // cannot give nullptr, as each key was found in the table when it was stored. QHash has no
    // fixed order, so with two misplaced options either may be the one reported.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const OptionInfo *option = findOption(it.key());
        if (!option->commands.isEmpty() && !option->commands.contains(info->command))
            return usageError(QStringLiteral("L'option --%1 ne s'applique pas à %2.").arg(it.key(), name));
    }

    // A switch is stored with a null string, so being present in `values` is what turns it on.
    // Options of other commands were refused above, which is why these can be set whatever the
    // command is.
    options.accept = values.contains(QStringLiteral("accept"));
    options.yes = values.contains(QStringLiteral("yes"));
    options.json = values.contains(QStringLiteral("json"));
    options.watch = values.contains(QStringLiteral("watch"));
    options.verbose = values.contains(QStringLiteral("verbose"));
    options.tunnelSocket = values.value(QStringLiteral("tunnel-socket"),
                                       QString::fromUtf8(settings::tunneldSocket));
    // The build's own addresses come first; only a development build can replace them below.
    options.backendUrl = QUrl(QString::fromUtf8(settings::backendUrl));
    options.apiUrl = QUrl(QString::fromUtf8(settings::apiBaseUrl));
    options.anonKey = QString::fromUtf8(settings::backendAnonKey);
#ifndef MERLON_RELEASE_BUILD
    if (values.contains(QStringLiteral("backend-url"))) {
        const auto url = parseServiceUrl(values.value(QStringLiteral("backend-url")));
        if (!url)
            return usageError(QStringLiteral("--backend-url attend une adresse http(s)://hôte[:port]."));
        options.backendUrl = *url;
    }
    if (values.contains(QStringLiteral("api-url"))) {
        const auto url = parseServiceUrl(values.value(QStringLiteral("api-url")));
        if (!url)
            return usageError(QStringLiteral("--api-url attend une adresse http(s)://hôte[:port]."));
        options.apiUrl = *url;
    }
    if (values.contains(QStringLiteral("anon-key")))
        options.anonKey = values.value(QStringLiteral("anon-key"));
#else
    // parseServiceUrl has no caller in a release build; this keeps the compiler from warning about
    // an unused function.
    Q_UNUSED(parseServiceUrl);
#endif

    ParseResult result;
    result.options = options;
    return result;
}

// Builds a new Manual on each call from the tables and the build's settings. The text is French
// throughout, like the parser's messages.
merlon::manual::Manual manual()
{
    using namespace merlon::manual;
    Manual m;
    m.name = QStringLiteral("merlon-vpn-cli");
    m.summary = QStringLiteral("client en ligne de commande de Merlon VPN");
    m.synopsis = QStringLiteral("merlon-vpn-cli [options] COMMANDE [arguments]");
    m.language = Language::French;
    m.description = {QStringLiteral("Client en ligne de commande de Merlon VPN. Il partage avec l'application "
                                    "la session, le consentement, l'identité de l'appareil et l'assistant tunnel.")};

    Table commandTable{QStringLiteral("Commandes")};
    for (const CommandInfo &info : commands) {
        QString term = QString::fromLatin1(info.name);
        if (*info.operandSynopsis)
            term += QLatin1Char(' ') + QString::fromLatin1(info.operandSynopsis);
        // Picks up only options tied to this command, since the list of a general option is empty
        // and contains nothing. The status row becomes "status [--json] [--watch]", in the option
        // table's order.
        for (const OptionInfo &option : optionTable())
            if (option.commands.contains(info.command))
                term += QStringLiteral(" [--") + QString::fromLatin1(option.name) + QLatin1Char(']');
        commandTable.entries << Entry{term, QString::fromUtf8(info.help)};
    }
    m.tables << commandTable;

    Table optionsTable{QStringLiteral("Options")};
    for (const OptionInfo &option : optionTable()) {
        // Both tests are needed: the development options have an empty command list too, so the
        // second alone would let them into the help.
        if (option.developmentOnly || !option.commands.isEmpty())
            continue;
        QString term = QStringLiteral("--") + QString::fromLatin1(option.name);
        if (option.takesValue)
            term += QLatin1Char(' ') + QString::fromLatin1(option.valueName);
        QString help = QString::fromUtf8(option.help);
        // Only the socket's text has the placeholder; QString::arg prints a warning when there is
        // none to replace.
        if (help.contains(QStringLiteral("%1")))
            help = help.arg(QString::fromUtf8(settings::tunneldSocket));
        optionsTable.entries << Entry{term, help};
    }
    optionsTable.entries << Entry{QStringLiteral("-h, --help"), QStringLiteral("cette aide")}
                         << Entry{QStringLiteral("--version"),
                                  QStringLiteral("version, et s'il s'agit d'une version de production ou de "
                                                 "démonstration locale")};
    m.tables << optionsTable;

    // The numbers are typed here as text, so a change in exit_codes.h does not reach this table by
    // itself.
    m.tables << Table{QStringLiteral("Codes de sortie"),
                      {},
                      {
                          {QStringLiteral("0"), QStringLiteral("succès")},
                          {QStringLiteral("1"), QStringLiteral("annulé (réponse non à une confirmation)")},
                          {QStringLiteral("2"), QStringLiteral("utilisation incorrecte (commande, option, entrée illisible)")},
                          {QStringLiteral("3"), QStringLiteral("non connecté\u00a0: lancez d'abord «\u00a0merlon-vpn-cli login EMAIL\u00a0»")},
                          {QStringLiteral("4"), QStringLiteral("consentement absent\u00a0: lancez d'abord «\u00a0merlon-vpn-cli consent\u00a0»")},
                          {QStringLiteral("5"), QStringLiteral("erreur de service (authentification, API de provisioning, trousseau)")},
                          {QStringLiteral("6"), QStringLiteral("erreur du tunnel (activation de l'extension, assistant tunnel)")},
                      },
                      3};
    m.seeAlso = {QStringLiteral("merlon_vpn(1)"), QStringLiteral("merlon-tunneld(8)")};
    return m;
}

QString usageText()
{
    return merlon::manual::helpText(manual());
}

} // namespace merlon::cli
