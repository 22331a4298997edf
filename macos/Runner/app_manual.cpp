/*
 * Holds one option table and wraps it in a French manual page. At start-up main() scans for the
 * help flags first and prints the text made from appManual(), which pulls the table in through
 * appOptions(). Otherwise it feeds the same table to its QCommandLineParser and looks values up by
 * long name, so renaming an option here means changing the matching lookup in main().
 */
#include "app_manual.h"

#include "merlon_build_settings.h"

namespace merlon {

const QList<manual::Option> &appOptions()
{
    // Built on the first call and kept until exit, so the returned reference stays valid for
    // callers that iterate over it.
    static const QList<manual::Option> options{
        {{QStringLiteral("tunnel-socket")},
         QStringLiteral("PATH"),
         QStringLiteral("socket de l'assistant tunnel merlon-tunneld"),
         QString::fromUtf8(settings::tunneldSocket)},
        {{QStringLiteral("hidden")},
         {},
         QStringLiteral(
             "démarrer la fenêtre masquée, là où l'icône de la zone de notification peut la "
             "rappeler (c'est ainsi que le lance l'ouverture de session)")},
        // The start-up benchmarks' clock: print the time and memory once that item is drawn.
        {{QStringLiteral("bench-drawn")},
         QStringLiteral("NAME"),
         QStringLiteral(
             "print the clock and memory once the item with this object name is drawn, then exit"),
         {},
         {},
         true},
        {{QStringLiteral("h"), QStringLiteral("help")}, {}, QStringLiteral("cette aide")},
        {{QStringLiteral("version")},
         {},
         QStringLiteral(
             "version, et s'il s'agit d'une version de production ou de démonstration locale")},
    };
    return options;
}

// Runs before any QGuiApplication exists when help is requested, so nothing here may depend on the
// application object or on a display.
manual::Manual appManual()
{
    using namespace manual;
    Manual m;
    m.name = QStringLiteral("merlon_vpn");
    m.summary = QStringLiteral("application de bureau de Merlon VPN");
    m.synopsis = QStringLiteral("merlon_vpn [options]");
    m.language = Language::French;
    m.description = {
        QStringLiteral(
            "Merlon VPN vous connecte à votre compte Merlon VPN, enregistre cet ordinateur et fait "
            "passer votre trafic par un tunnel WireGuard vers le service. Activez-le et coupez-le "
            "depuis la fenêtre principale ou depuis le menu de l’icône de la zone de "
            "notification."),
        QStringLiteral(
            "Un second lancement montre la fenêtre du premier. Le tunnel est tenu par l'assistant "
            "merlon-tunneld\u202f; les utilisateurs qui le commandent font partie du groupe "
            "merlon-vpn "
            "(«\u00a0sudo adduser UTILISATEUR merlon-vpn\u00a0»)."),
    };
    // Taking the rows from appOptions() means an option added there needs no second entry here.
    m.tables << Table{QStringLiteral("Options"), {}, entries(appOptions())};
    m.seeAlso = {QStringLiteral("merlon-vpn-cli(1)"), QStringLiteral("merlon-tunneld(8)")};
    return m;
}

} // namespace merlon
