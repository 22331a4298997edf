// The command line of merlon-vpn-cli: what it accepts, and the usage errors it refuses.
#include "cli_options.h"

#include "merlon_build_settings.h"

#include <QTest>

using namespace merlon::cli;

// Checks the parser in-process: each slot hands a list of arguments to parseArguments and reads
// the ParseResult, without starting the CLI. Qt Test pairs a slot with the one of the same name
// ending in _data and runs it once per row of that table, so a new accepted or refused command
// line normally needs just a row. The slots share no state and can run in any order.
class TestCliOptions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void help();
    void defaultsAreTheBuilds();
    void developmentOverrides();
};

// Each row gives the arguments without a program name, then the full expected result. What a row
// leaves blank is checked too: an empty flags column means that all six switches must be off.
void TestCliOptions::accepted_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("email"); // the operand: the e-mail of login, the choice of store
    QTest::addColumn<QString>("flags"); // accept,yes,json,watch,verbose,autostart on as letters
    QTest::addColumn<QString>("socket");

    // Taken from the build settings, so the rows that don't pass --tunnel-socket hold whatever
    // path the build was configured with.
    const QString defaultSocket = QString::fromUtf8(merlon::settings::tunneldSocket);
    QTest::newRow("login") << QStringList{"login", "a@b.test"} << "login" << "a@b.test" << "" << defaultSocket;
    QTest::newRow("login e-mail trimmed") << QStringList{"login", " a@b.test "} << "login" << "a@b.test" << "" << defaultSocket;
    // The option comes before the command here, so the parser must consume its value; otherwise
    // "/tmp/x.sock" would be taken for the command.
    QTest::newRow("logout with socket") << QStringList{"--tunnel-socket", "/tmp/x.sock", "logout"} << "logout" << "" << "" << "/tmp/x.sock";
    QTest::newRow("socket after command, inline") << QStringList{"connect", "--tunnel-socket=/s"} << "connect" << "" << "" << "/s";
    QTest::newRow("consent --accept") << QStringList{"consent", "--accept"} << "consent" << "" << "a" << defaultSocket;
    QTest::newRow("status json watch") << QStringList{"status", "--json", "--watch"} << "status" << "" << "jw" << defaultSocket;
    QTest::newRow("regenerate --yes") << QStringList{"regenerate-keys", "--yes"} << "regenerate-keys" << "" << "y" << defaultSocket;
    QTest::newRow("device --json verbose") << QStringList{"--verbose", "device", "--json"} << "device" << "" << "jv" << defaultSocket;
    QTest::newRow("disconnect") << QStringList{"disconnect"} << "disconnect" << "" << "" << defaultSocket;
    QTest::newRow("operand after --") << QStringList{"login", "--", "-odd@b.test"} << "login" << "-odd@b.test" << "" << defaultSocket;
    QTest::newRow("autostart on") << QStringList{"autostart", "on"} << "autostart" << "" << "o" << defaultSocket;
    // Expects the same empty flags as a command that has no on/off operand. The two can't be
    // confused, because autostart without an operand is refused.
    QTest::newRow("autostart off") << QStringList{"autostart", "off"} << "autostart" << "" << "" << defaultSocket;
    QTest::newRow("store shown") << QStringList{"store"} << "store" << "" << "" << defaultSocket;
    QTest::newRow("store file") << QStringList{"store", "file"} << "store" << "file" << "" << defaultSocket;
    QTest::newRow("settings shown") << QStringList{"settings"} << "settings" << "" << "" << defaultSocket;
    QTest::newRow("settings --json") << QStringList{"settings", "--json"} << "settings" << "" << "j" << defaultSocket;
    // The settings command takes two operands, a name and a value; the row writes them as one
    // string, which accepted() rebuilds from settingName and settingOn.
    QTest::newRow("settings local network on") << QStringList{"settings", "local-network", "on"} << "settings"
                                               << "local-network on" << "" << defaultSocket;
    QTest::newRow("settings always require off, json") << QStringList{"settings", "always-require", "off", "--json"}
                                                       << "settings" << "always-require off" << "j" << defaultSocket;
    QTest::newRow("settings connect at start-up on") << QStringList{"settings", "connect-at-startup", "on"}
                                                     << "settings" << "connect-at-startup on" << "" << defaultSocket;
    QTest::newRow("store keychain, verbose") << QStringList{"store", "keychain", "--verbose"} << "store" << "keychain" << "v" << defaultSocket;
}

// Parses one row and compares every column. A failed QVERIFY2 or QCOMPARE returns from the slot,
// so the check that options has a value must stay ahead of the lines that dereference it.
void TestCliOptions::accepted()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, command);
    QFETCH(QString, email);
    QFETCH(QString, flags);
    QFETCH(QString, socket);
    const ParseResult result = parseArguments(arguments);
    QVERIFY2(result.options.has_value(), qPrintable(result.error));
    QCOMPARE(commandName(result.options->command), command);
    // Rebuilds the operand text of settings: the name "always-require" with settingOn false gives
    // "always-require off". A bare "settings" has no name and gives an empty string, whatever
    // settingOn holds.
    const QString setting = result.options->settingName.isEmpty()
                                ? QString()
                                : result.options->settingName
                                      + (result.options->settingOn ? QStringLiteral(" on") : QStringLiteral(" off"));
    // The email column is compared with a different field for each command: storeChoice for store,
    // the rebuilt text for settings, and the e-mail for the others. For a command without an
    // operand, such as logout, this also checks that the e-mail stays empty.
    QCOMPARE(command == QLatin1String("store")      ? result.options->storeChoice
             : command == QLatin1String("settings") ? setting
                                                    : result.options->email,
             email);
    // Each switch is compared in both directions. With "jw", json and watch must be on while
    // accept, yes, verbose and autostartOn must be off, so a switch that leaks into another one
    // fails the row.
    QCOMPARE(result.options->accept, flags.contains('a'));
    QCOMPARE(result.options->yes, flags.contains('y'));
    QCOMPARE(result.options->json, flags.contains('j'));
    QCOMPARE(result.options->watch, flags.contains('w'));
    QCOMPARE(result.options->verbose, flags.contains('v'));
    QCOMPARE(result.options->autostartOn, flags.contains('o'));
    QCOMPARE(result.options->tunnelSocket, socket);
}

void TestCliOptions::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("errorPart");

    QTest::newRow("nothing") << QStringList{} << "Commande manquante";
    QTest::newRow("unknown command") << QStringList{"fly"} << "Commande inconnue\u00a0: fly";
    QTest::newRow("login without e-mail") << QStringList{"login"} << "adresse e-mail";
    // An e-mail made of spaces gets the same error as a missing one, in line with the trimming
    // checked in accepted_data().
    QTest::newRow("login blank e-mail") << QStringList{"login", "  "} << "adresse e-mail";
    // Arguments can show up in process listings and shell history. This row and the next two
    // require the specific message for a password given as an operand, as a separate option value
    // or inline, instead of the general one for an extra argument or an unknown option.
    QTest::newRow("password as operand") << QStringList{"login", "a@b.test", "secret"} << "jamais en argument";
    QTest::newRow("password option") << QStringList{"login", "a@b.test", "--password", "secret"} << "jamais en argument";
    QTest::newRow("password option inline") << QStringList{"login", "a@b.test", "--password=secret"} << "jamais en argument";
    QTest::newRow("operand to status") << QStringList{"status", "now"} << "Argument en trop";
    QTest::newRow("store somewhere else") << QStringList{"store", "cloud"} << "«\u00a0file\u00a0» ou «\u00a0keychain\u00a0»";
    QTest::newRow("store two choices") << QStringList{"store", "file", "keychain"} << "Argument en trop pour store";
    QTest::newRow("--json on store") << QStringList{"store", "--json"} << "ne s'applique pas à store";
    QTest::newRow("unknown option") << QStringList{"status", "--fast"} << "Option inconnue\u00a0: --fast";
    QTest::newRow("short option") << QStringList{"status", "-j"} << "Option inconnue\u00a0: -j";
    QTest::newRow("--accept on connect") << QStringList{"connect", "--accept"} << "ne s'applique pas à connect";
    QTest::newRow("--yes on consent") << QStringList{"consent", "--yes"} << "ne s'applique pas à consent";
    QTest::newRow("--watch on device") << QStringList{"device", "--watch"} << "ne s'applique pas à device";
    QTest::newRow("socket without value") << QStringList{"status", "--tunnel-socket"} << "attend une valeur";
    // An inline option with nothing after the "=" counts as having no value; it does not set an
    // empty socket path.
    QTest::newRow("socket empty") << QStringList{"status", "--tunnel-socket="} << "attend une valeur";
    QTest::newRow("value to a switch") << QStringList{"status", "--json=yes"} << "ne prend pas de valeur";
    QTest::newRow("repeated option") << QStringList{"status", "--json", "--json"} << "Option répétée";
    QTest::newRow("autostart alone") << QStringList{"autostart"} << "«\u00a0on\u00a0» ou «\u00a0off\u00a0»";
    QTest::newRow("autostart yes") << QStringList{"autostart", "yes"} << "«\u00a0on\u00a0» ou «\u00a0off\u00a0»";
    // A second operand gets the on/off usage message here, whereas store answers the same mistake
    // with "Argument en trop".
    QTest::newRow("autostart on off") << QStringList{"autostart", "on", "off"} << "«\u00a0on\u00a0» ou «\u00a0off\u00a0»";
    // One fragment for four mistakes: an unknown name, a missing value, a value other than on or
    // off, and a third operand. A bare "settings" is not among them, since it is accepted and
    // shows the settings.
    const char *settingsUsage = "suivi de «\u00a0on\u00a0» ou «\u00a0off\u00a0»";
    QTest::newRow("settings unknown name") << QStringList{"settings", "kill-switch", "on"} << settingsUsage;
    QTest::newRow("settings without value") << QStringList{"settings", "always-require"} << settingsUsage;
    QTest::newRow("settings yes") << QStringList{"settings", "local-network", "yes"} << settingsUsage;
    QTest::newRow("settings too many") << QStringList{"settings", "local-network", "on", "off"} << settingsUsage;
    QTest::newRow("--watch on settings") << QStringList{"settings", "--watch"} << "ne s'applique pas à settings";
    QTest::newRow("--json on autostart") << QStringList{"autostart", "on", "--json"} << "ne s'applique pas à autostart";
#ifndef MERLON_RELEASE_BUILD
    QTest::newRow("backend url not http") << QStringList{"status", "--backend-url", "ftp://x"} << "--backend-url";
    QTest::newRow("api url without host") << QStringList{"status", "--api-url", "http://"} << "--api-url";
#endif
}

// A refusal leaves options empty and sets error. It must not set help either, or a mistyped
// command could be mistaken for a request for the help text.
void TestCliOptions::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, errorPart);
    const ParseResult result = parseArguments(arguments);
    QVERIFY(!result.options.has_value());
    QVERIFY(!result.help);
    QVERIFY2(result.error.contains(errorPart), qPrintable(result.error));
}

void TestCliOptions::help()
{
    // Both spellings must work after a valid command. "-h" is accepted although other short
    // options, such as "-j", are refused.
    for (const QString &flag : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        const ParseResult result = parseArguments({QStringLiteral("status"), flag});
        QVERIFY(result.help);
    }
    const ParseResult version = parseArguments({QStringLiteral("--version")});
    // A version request is an outcome of its own: it needs no command and yields neither help nor
    // options.
    QVERIFY(version.version && !version.help && !version.options);
    const QString text = usageText();
    // The exit code entries include the two spaces after the digit, so a change to the column
    // layout of the help text fails here. The fragment is also the failure message, which names
    // the missing part.
    for (const char *part : {"login EMAIL", "logout", "consent", "connect", "disconnect", "status",
                             "regenerate-keys", "device", "autostart on|off", "--version",
                             "--tunnel-socket", "0  succès",
                             "2  utilisation incorrecte", "3  non connecté", "4  consentement absent",
                             "5  erreur de service", "6  erreur du tunnel"})
        QVERIFY2(text.contains(QString::fromUtf8(part)), part);
    // The development-only options stay out of the help text.
    QVERIFY(!text.contains(QStringLiteral("--backend-url")));
    QVERIFY(!text.contains(QStringLiteral("--anon-key")));
}

// Compares with the build's constants instead of literal addresses, so the test holds for any
// build configuration.
void TestCliOptions::defaultsAreTheBuilds()
{
    const ParseResult result = parseArguments({QStringLiteral("status")});
    QVERIFY(result.options);
    QCOMPARE(result.options->backendUrl, QUrl(QString::fromUtf8(merlon::settings::backendUrl)));
    QCOMPARE(result.options->apiUrl, QUrl(QString::fromUtf8(merlon::settings::apiBaseUrl)));
    QCOMPARE(result.options->anonKey, QString::fromUtf8(merlon::settings::backendAnonKey));
}

// Covers both ways of giving a value, as the next argument and inline after "=". The expected
// outcome depends on the build type.
void TestCliOptions::developmentOverrides()
{
    const ParseResult result = parseArguments({QStringLiteral("status"), QStringLiteral("--backend-url"),
                                               QStringLiteral("http://127.0.0.1:1234"), QStringLiteral("--api-url=http://127.0.0.1:99/api"),
                                               QStringLiteral("--anon-key"), QStringLiteral("k")});
#ifdef MERLON_RELEASE_BUILD
    // In a release build these options are refused as unknown, so the backend addresses and the
    // key can't be changed from the command line.
    QVERIFY(!result.options);
    QVERIFY(result.error.contains(QStringLiteral("Option inconnue")));
#else
    QVERIFY2(result.options, qPrintable(result.error));
    QCOMPARE(result.options->backendUrl, QUrl(QStringLiteral("http://127.0.0.1:1234")));
    QCOMPARE(result.options->apiUrl, QUrl(QStringLiteral("http://127.0.0.1:99/api")));
    QCOMPARE(result.options->anonKey, QStringLiteral("k"));
#endif
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include that follows
// is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCliOptions)
#include "tst_cli_options.moc"
