// merlon-tunneld: the privileged tunnel helper. See PROTOCOL.md for the socket
// protocol and the options.
#include "control_server.h"
#include "interface_names.h"
#include "state_store.h"
#include "system_tools.h"
#include "tunnel_config.h"
#include "tunnel_manager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QtDebug>

#include <csignal>
#include <grp.h>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tunneld;

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}

[[noreturn]] void die(const QString &message)
{
    std::fprintf(stderr, "merlon-tunneld: %s\n", qPrintable(message));
    std::exit(2);
}

template <typename T>
QList<T> parseIds(const QStringList &values, const char *what)
{
    QList<T> out;
    for (const QString &v : values) {
        bool ok = false;
        const uint id = v.toUInt(&ok);
        if (!ok)
            die(QStringLiteral("%1 expects a number, got “%2”").arg(QLatin1String(what), v));
        out << static_cast<T>(id);
    }
    return out;
}

int parsePositive(const QCommandLineParser &p, const QString &name, int fallback)
{
    if (!p.isSet(name))
        return fallback;
    bool ok = false;
    const int v = p.value(name).toInt(&ok);
    if (!ok || v <= 0)
        die(QStringLiteral("--%1 expects a positive number").arg(name));
    return v;
}

// Makes sure nothing but a dead socket of ours is in the way at path.
void clearSocketPath(const QString &path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    if (!S_ISSOCK(st.st_mode))
        die(QStringLiteral("%1 exists and is not a socket; refusing to replace it").arg(path));
    if (unixSocketAlive(path))
        die(QStringLiteral("another process already listens on %1").arg(path));
    if (!QFile::remove(path))
        die(QStringLiteral("cannot remove the stale socket %1").arg(path));
}

} // namespace

int main(int argc, char **argv)
{
    qSetMessagePattern(QStringLiteral("merlon-tunneld: %{if-warning}warning: %{endif}%{if-critical}error: %{endif}%{message}"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("merlon-tunneld"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Merlon VPN tunnel helper (runs as root)."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("socket"), QStringLiteral("Unix socket path to listen on."), QStringLiteral("path"),
         QStringLiteral("/run/merlon-vpn/tunneld.sock")},
        {QStringLiteral("allow-uid"), QStringLiteral("User allowed to connect (repeatable)."), QStringLiteral("uid")},
        {QStringLiteral("allow-gid"), QStringLiteral("Group allowed to connect (repeatable)."), QStringLiteral("gid")},
        {QStringLiteral("allow-group"),
         QStringLiteral("Group allowed to connect, by name (repeatable); the first allowed group owns the socket."),
         QStringLiteral("name")},
        {QStringLiteral("deny-root"), QStringLiteral("Refuse root clients too (for tests).")},
        {QStringLiteral("ifname"), QStringLiteral("The helper's own interface name."), QStringLiteral("name"),
         QString::fromLatin1(InterfaceNames::kDefaultName)},
        {QStringLiteral("ifname-prefix"), QStringLiteral("Let clients choose interface names under this prefix."),
         QStringLiteral("prefix")},
        {QStringLiteral("state-dir"), QStringLiteral("Root-only folder recording what the helper changed."),
         QStringLiteral("dir"), QStringLiteral("/var/lib/merlon-tunneld")},
        {QStringLiteral("wireguard-go"), QStringLiteral("Path of wireguard-go."), QStringLiteral("path"),
         QStringLiteral("/usr/bin/wireguard-go")},
        {QStringLiteral("handshake-timeout-ms"), QStringLiteral("How long to watch for the first handshake."),
         QStringLiteral("ms"), QStringLiteral("30000")},
        {QStringLiteral("resolv-dir"), QStringLiteral("Folder for the tunnel's resolv.conf."), QStringLiteral("dir")},
        {QStringLiteral("nft"), QStringLiteral("Path of nft (nftables), for the leak protection."), QStringLiteral("path"),
         QStringLiteral("/usr/sbin/nft")},
        {QStringLiteral("health-interval-ms"), QStringLiteral("How often a connected tunnel's counters are read."),
         QStringLiteral("ms")},
        {QStringLiteral("health-silence-ms"),
         QStringLiteral("How long sent traffic may go unanswered before the server counts as quiet."),
         QStringLiteral("ms")},
    });
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        die(QStringLiteral("unexpected argument “%1”").arg(parser.positionalArguments().constFirst()));

    AccessPolicy policy;
    policy.uids = parseIds<uid_t>(parser.values(QStringLiteral("allow-uid")), "--allow-uid");
    policy.gids = parseIds<gid_t>(parser.values(QStringLiteral("allow-gid")), "--allow-gid");
    // A package's group has no fixed number: the unit names it and it is looked up once here.
    for (const QString &name : parser.values(QStringLiteral("allow-group"))) {
        const group *found = ::getgrnam(QFile::encodeName(name).constData());
        if (!found)
            die(QStringLiteral("--allow-group: there is no group “%1”").arg(name));
        policy.gids << found->gr_gid;
    }
    policy.denyRoot = parser.isSet(QStringLiteral("deny-root"));

    const QString fixedIfname = parser.value(QStringLiteral("ifname"));
    if (!isValidInterfaceName(fixedIfname))
        die(QStringLiteral("--ifname: “%1” is not a valid interface name").arg(fixedIfname));
    const QString ifnamePrefix = parser.value(QStringLiteral("ifname-prefix"));
    if (parser.isSet(QStringLiteral("ifname-prefix")) && (!isValidInterfaceName(ifnamePrefix) || ifnamePrefix.size() >= 15))
        die(QStringLiteral("--ifname-prefix: “%1” is not a valid interface name prefix (at most 14 characters)").arg(ifnamePrefix));

    TunnelOptions options;
    options.wireguardGo = parser.value(QStringLiteral("wireguard-go"));
    options.handshakeTimeoutMs = parsePositive(parser, QStringLiteral("handshake-timeout-ms"), 30000);
    options.resolvDir = parser.value(QStringLiteral("resolv-dir"));
    options.nft = parser.value(QStringLiteral("nft"));
    // Shorter than the defaults only in tests; the defaults follow WireGuard's own timers.
    options.health.interval = std::chrono::milliseconds(parsePositive(
        parser, QStringLiteral("health-interval-ms"), int(options.health.interval.count())));
    options.health.silenceAfterSend = std::chrono::milliseconds(parsePositive(
        parser, QStringLiteral("health-silence-ms"), int(options.health.silenceAfterSend.count())));
    options.ipTool = findIpTool();
    if (options.ipTool.isEmpty())
        die(QStringLiteral("the ip tool (iproute2) is not installed"));
    if (!QFileInfo(options.wireguardGo).isExecutable())
        die(QStringLiteral("%1 is not an executable").arg(options.wireguardGo));
    if (::geteuid() != 0)
        qWarning("not running as root: setting up a tunnel will fail");

    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        die(QStringLiteral("socketpair failed"));
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    StateStore store(QFileInfo(parser.value(QStringLiteral("state-dir"))).absoluteFilePath());
    TunnelManager manager(options, InterfaceNames(fixedIfname, ifnamePrefix), &store);
    try {
        store.open();
        for (const QString &what : manager.recover())
            qInfo().noquote() << "after an unclean exit:" << what;
    } catch (const SystemError &e) {
        die(e.message());
    }
    ControlServer server(&manager, policy);

    const QString socketPath = QFileInfo(parser.value(QStringLiteral("socket"))).absoluteFilePath();
    const QString socketDir = QFileInfo(socketPath).path();
    if (!QFileInfo::exists(socketDir)) {
        if (!QDir().mkpath(socketDir))
            die(QStringLiteral("cannot create %1").arg(socketDir));
        ::chmod(QFile::encodeName(socketDir).constData(), 0755);
    }
    clearSocketPath(socketPath);
    if (const QString err = server.listen(socketPath); !err.isEmpty())
        die(QStringLiteral("cannot listen on %1: %2").arg(socketPath, err));
    // Owner and group let the allowed user or group reach the socket at all; the
    // credentials check on every connection is what decides.
    const QByteArray encoded = QFile::encodeName(socketPath);
    if (::chown(encoded.constData(), policy.uids.isEmpty() ? uid_t(-1) : policy.uids.constFirst(),
                policy.gids.isEmpty() ? gid_t(-1) : policy.gids.constFirst()) != 0
        || ::chmod(encoded.constData(), 0660) != 0)
        die(QStringLiteral("cannot set the permissions of %1").arg(socketPath));
    qInfo().noquote() << "listening on" << socketPath;

    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        (void)!::read(g_signalPipe[0], &c, 1);
        qInfo("signal received; tearing down");
        signalNotifier.setEnabled(false);
        manager.shutdown();
        QCoreApplication::quit();
    });

    const int rc = QCoreApplication::exec();
    QFile::remove(socketPath);
    return rc;
}
