#include "tunnel_helper_messages.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace merlon {

namespace {

// The account to put in the group: the one running us, as the user would type it.
QString accountName()
{
    if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("$USER");
}

QString restartAdvice()
{
    return QStringLiteral("Redémarrez-le avec «\u00a0sudo systemctl restart %1\u00a0», puis réessayez.")
        .arg(QLatin1String(tunnelHelperService));
}

} // namespace

QString tunnelHelperProblemText(TunnelHelperProblem problem)
{
    const QLatin1String service(tunnelHelperService);
    switch (problem) {
    case TunnelHelperProblem::notRunning:
        return QStringLiteral("Le service de tunnel Merlon VPN n'est pas démarré. Démarrez-le avec "
                              "«\u00a0sudo systemctl start %1\u00a0», puis réessayez.")
            .arg(service);
    case TunnelHelperProblem::notAllowed:
        return QStringLiteral("Votre compte n'a pas le droit de piloter le tunnel Merlon VPN. Ajoutez-le "
                              "au groupe %1 avec «\u00a0sudo adduser %2 %1\u00a0», puis fermez votre session et "
                              "rouvrez-la.")
            .arg(QLatin1String(tunnelHelperGroup), accountName());
    case TunnelHelperProblem::silent:
        return QStringLiteral("Le service de tunnel Merlon VPN ne répond pas. ") + restartAdvice();
    case TunnelHelperProblem::closed:
        return QStringLiteral("Le service de tunnel Merlon VPN a coupé la connexion sans répondre. ")
            + restartAdvice();
    case TunnelHelperProblem::unreadable:
        return QStringLiteral("Le service de tunnel Merlon VPN a envoyé une réponse illisible. Réinstallez "
                              "le paquet merlon-vpn pour que l'application et le service soient de la "
                              "même version, puis réessayez.");
    case TunnelHelperProblem::incompatible:
        return QStringLiteral("Le service de tunnel Merlon VPN n'accepte pas cette version de "
                              "l'application. Réinstallez le paquet merlon-vpn pour que l'application "
                              "et le service soient de la même version, puis réessayez.");
    case TunnelHelperProblem::unreachable:
        break;
    }
    return QStringLiteral("Le service de tunnel Merlon VPN est injoignable. Vérifiez qu'il fonctionne avec "
                          "«\u00a0systemctl status %1\u00a0», puis réessayez.")
        .arg(service);
}

TunnelHelperProblem tunnelHelperConnectProblem(int error)
{
    switch (error) {
    case ENOENT:       // no socket: the service is not running (or not installed)
    case ECONNREFUSED: // a socket left behind, nobody listening
        return TunnelHelperProblem::notRunning;
    case EACCES: // the socket or its folder is closed to users outside the group
    case EPERM:
        return TunnelHelperProblem::notAllowed;
    default:
        return TunnelHelperProblem::unreachable;
    }
}

bool tunnelHelperSocketClosedToUs(const QString &socketPath)
{
    // connect() on a Unix socket needs write permission on it and search permission on every
    // folder above it: the same question, asked with the effective ids as connect() would.
    const QByteArray path = QFile::encodeName(socketPath);
    if (path.isEmpty() || ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0)
        return false;
    return errno == EACCES || errno == EPERM;
}

} // namespace merlon
