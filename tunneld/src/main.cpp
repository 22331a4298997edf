// merlon-tunneld: the privileged tunnel helper. See PROTOCOL.md for the socket
// protocol and the options.
#include "boot_marker.h"
#include "control_server.h"
#include "firewall.h"
#include "helper_settings.h"
#include "interface_names.h"
#include "kept_tunnel_guard.h"
#include "listen_socket.h"
#include "service_notify.h"
#include "state_marker.h"
#include "state_store.h"
#include "stop_reason.h"
#include "system_tools.h"
#include "tunnel_config.h"
#include "tunnel_manager.h"
#include "tunnel_resume.h"
#include "tunneld_manual.h"
#include "undo_everything.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QtDebug>

#include <csignal>
#include <malloc.h>
#include <grp.h>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tunneld;

namespace {

// Carries signals into the event loop: onSignal() writes to index 1 and a notifier in main() reads
// index 0. Both stay -1 until main() creates the socket pair, which must happen before the
// handlers are installed.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write one byte, since write() is among the few calls allowed inside a signal
// handler. The teardown itself runs later, from the event loop.
void onSignal(int)
{
    const char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}

// systemd gives a service's standard error to the journal and says so in JOURNAL_STREAM (the
// stream's device and inode). The journal then takes each line's priority from a "<N>" prefix
// and adds the program's name itself; a terminal gets the name and the severity in words.
bool stderrIsJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream.isEmpty() || ::fstat(STDERR_FILENO, &st) != 0)
        return false;
    const QList<QByteArray> parts = stream.split(':');
    return parts.size() == 2 && parts[0].toULongLong() == st.st_dev && parts[1].toULongLong() == st.st_ino;
}

// Ends the process with status 2, the one the manual gives for a bad option or a start-up failure.
// std::exit() does not unwind the stack, so the destructors of main()'s local objects do not run.
[[noreturn]] void die(const QString &message)
{
    std::fprintf(stderr, "merlon-tunneld: %s\n", qPrintable(message));
    std::exit(2);
}

// Turns the values of a repeatable option into ids, keeping their order, which matters because
// main() gives the socket to the first one. Text such as "12a" or "-1" ends the program through
// die(), and an option that was not given yields an empty list.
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

// Returns the fallback only when the option was not typed. isSet() is false for an option that
// merely has a default in the parser, so for handshake-timeout-ms it is the 30000 passed by main()
// that counts, and it has to agree with the default declared there.
int parsePositive(const QCommandLineParser &p, const QString &name, int fallback)
{
    if (!p.isSet(name))
        return fallback;
    bool ok = false;
    const int v = p.value(name).toInt(&ok);
    // Zero is refused along with negative numbers, and so is a number too large for an int, for
    // which toInt() reports failure.
    if (!ok || v <= 0)
        die(QStringLiteral("--%1 expects a positive number").arg(name));
    return v;
}

// Takes a number as the id itself, without asking whether such a group exists, so a group whose
// name is all digits cannot be reached by name. Other text is looked up by name, and an unknown
// name gives nullopt, which main() turns into a start-up failure.
std::optional<gid_t> groupId(const QString &value)
{
    bool isNumber = false;
    const uint id = value.toUInt(&isNumber);
    if (isNumber)
        return static_cast<gid_t>(id);
    if (const group *found = ::getgrnam(QFile::encodeName(value).constData()))
        return found->gr_gid;
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv)
{
    // One malloc arena for the whole process. The helper does its work on the loop's thread;
    // the few others (libnftables' calls, the bus connection) would each get an arena of
    // their own, whose pages stay resident for good after a burst of work: about a MiB of a
    // process that runs all day with the tunnel up, for no contention worth the name.
    ::mallopt(M_ARENA_MAX, 1);
    qSetMessagePattern(stderrIsJournal()
                           ? QStringLiteral("%{if-debug}<7>%{endif}%{if-info}<6>%{endif}%{if-warning}<4>%{endif}"
                                            "%{if-critical}<3>%{endif}%{if-fatal}<2>%{endif}%{message}")
                           : QStringLiteral("merlon-tunneld: %{if-warning}warning: %{endif}%{if-critical}error: "
                                            "%{endif}%{message}"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("merlon-tunneld"));

    // One table gives the parser its options and --help its text (tunneld_manual.h).
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Merlon VPN tunnel helper (runs as root)."));
    for (const OptionGroup &group : optionGroups())
        for (const merlon::manual::Option &option : group.options)
            parser.addOption(option.commandLineOption());
    if (!parser.parse(QCoreApplication::arguments()))
        die(parser.errorText() + QStringLiteral(" (see --help)"));
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(merlon::manual::helpText(manual()).toUtf8().constData(), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("merlon-tunneld %s\n", MERLON_TUNNELD_VERSION);
        return 0;
    }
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
    options.nftables = parser.value(QStringLiteral("nftables-library"));
    if (parser.isSet(QStringLiteral("nft")))
        qInfo("--nft is no longer used: the leak protection goes through libnftables in the helper itself");
    options.dns.resolvectl = parser.value(QStringLiteral("resolvectl"));
    options.dns.resolvconf = parser.value(QStringLiteral("resolvconf"));
    options.kernelLinkKind = parser.value(QStringLiteral("kernel-link-kind"));
    static const QRegularExpression linkKind(QStringLiteral("^[a-z0-9_]{1,15}$"));
    if (!linkKind.match(options.kernelLinkKind).hasMatch())
        die(QStringLiteral("--kernel-link-kind: “%1” is not a link kind").arg(options.kernelLinkKind));
    // Shorter than the defaults only in tests; the defaults follow WireGuard's own timers.
    options.health.interval = std::chrono::milliseconds(parsePositive(
        parser, QStringLiteral("health-interval-ms"), int(options.health.interval.count())));
    options.health.silenceAfterSend = std::chrono::milliseconds(parsePositive(
        parser, QStringLiteral("health-silence-ms"), int(options.health.silenceAfterSend.count())));
    // The kernel's WireGuard is tried first when `wg` is there to configure it.
    for (const char *candidate : {"/usr/bin/wg", "/usr/sbin/wg", "/bin/wg"})
        if (options.wgTool.isEmpty() && QFileInfo(QString::fromLatin1(candidate)).isExecutable())
            options.wgTool = QString::fromLatin1(candidate);
    const bool undoAll = parser.isSet(QStringLiteral("undo-all"));
    if (!undoAll && !QFileInfo(options.wireguardGo).isExecutable())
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
    if (undoAll)
        return undoEverything(
            store, manager,
            {options.nftables,
             QFileInfo(QFileInfo(parser.value(QStringLiteral("socket"))).absoluteFilePath()).path()
                 + QStringLiteral("/state.json")});
    QStringList unrecovered;
    try {
        store.open();
    } catch (const SystemError &e) {
        die(e.message()); // a folder that cannot be trusted or is in use: nothing is touched
    }
    if (!store.setAside().isEmpty()) {
        qWarning().noquote() << store.setAside();
        unrecovered << store.setAside();
    }
    // Whatever recovery cannot undo, the helper goes on to listen: only a
    // client's stop can lift a leak protection left in force.
    for (const QString &what : manager.recover(&unrecovered))
        qInfo().noquote() << "after an unclean exit:" << what;
    // The owner's choices hold before anyone connects: with "always require the
    // VPN" traffic is blocked from here until a tunnel is up.
    SettingsStore settingsStore(store.directory());
    QString settingsProblem;
    const HelperSettings settings = settingsStore.load(&settingsProblem);
    if (!settingsProblem.isEmpty()) {
        qWarning().noquote() << settingsProblem;
        unrecovered << settingsProblem;
    }
    manager.setTrafficPolicy(trafficPolicyOf(settings));
    const bool atBoot = firstStartOfBoot(store.directory(), parser.value(QStringLiteral("boot-id-file")));
    ControlServer server(&manager, policy,
                         parsePositive(parser, QStringLiteral("max-clients"), ControlServer::kDefaultMaxClients));
    server.setUnrecovered(unrecovered);
    server.setIdleTimeout(
        parsePositive(parser, QStringLiteral("idle-timeout-ms"), ControlServer::kDefaultIdleTimeoutMs));
    TunnelResume resume(store.directory());
    server.setResume(&resume);
    server.setSettings(&settingsStore, settings);

    const QString socketPath = QFileInfo(parser.value(QStringLiteral("socket"))).absoluteFilePath();
    // Owner and group let the allowed user or group reach the socket at all; the
    // credentials check on every connection is what decides.
    SocketOwnership ownership;
    bool modeOk = false;
    ownership.mode = static_cast<mode_t>(parser.value(QStringLiteral("socket-mode")).toUInt(&modeOk, 8));
    if (!modeOk || ownership.mode > 0777)
        die(QStringLiteral("--socket-mode expects an octal mode such as 0660"));
    if (!policy.uids.isEmpty())
        ownership.owner = policy.uids.constFirst();
    if (parser.isSet(QStringLiteral("socket-group"))) {
        const auto gid = groupId(parser.value(QStringLiteral("socket-group")));
        if (!gid)
            die(QStringLiteral("--socket-group: there is no group “%1”").arg(parser.value(QStringLiteral("socket-group"))));
        ownership.group = *gid;
    } else if (!policy.gids.isEmpty()) {
        ownership.group = policy.gids.constFirst();
    }
    try {
        server.listen(createListeningSocket(socketPath, ownership));
    } catch (const SystemError &e) {
        die(e.message());
    }
    QObject::connect(&server, &ControlServer::listeningFailed, &app, [&](const QString &why) {
        qCritical().noquote() << "the control socket stopped accepting connections:" << why << "- exiting";
        manager.shutdown();
        QCoreApplication::exit(1);
    });
    qInfo().noquote() << "listening on" << socketPath;
    // A tunnel to bring back has its protection in force before the service counts as started:
    // at boot that is before any interface is configured (see the unit's ordering).
    std::optional<TunnelResume::Saved> kept;
    QString keptError;
    try {
        kept = resume.load();
        // At boot, bringing the last tunnel back is the owner's choice ("connect at start-up",
        // or "always require the VPN"); without it the kept tunnel is forgotten, so a later
        // restart in this boot does not bring it back either.
        if (kept && atBoot && !settings.connectAtStartup && !settings.alwaysRequire) {
            qInfo("the tunnel of the last session is not brought back at boot: "
                  "\"connect at start-up\" is off");
            kept.reset();
            resume.forget();
        }
    } catch (const SystemError &e) {
        keptError = e.message();
    }
    if (!kept && settings.alwaysRequire) {
        // Blocked before the service counts as started, as a kept tunnel's protection is.
        try {
            Firewall(options.nftables).applyNow(blockingPlan(settings.allowLan, trafficPolicyOf(settings).pinnedHosts));
        } catch (const SystemError &e) {
            qWarning().noquote() << "\"always require the VPN\" cannot block traffic:" << e.message();
        }
    }
    if (kept) {
        try {
            const QString ifname =
                manager.interfaceNames().owns(kept->interface) ? kept->interface : manager.interfaceName();
            const QString error = guardKeptTunnel(options.nftables, parseTunnelConfig(kept->config), ifname,
                                                  TunnelManager::kFwmark);
            if (!error.isEmpty())
                qWarning().noquote() << "the kept tunnel's leak protection could not be put in place early:"
                                     << error;
        } catch (const TunnelConfigError &) {
            // Reported by the resume below, which keeps whatever protection there is.
        }
    }
    if (!notifyServiceReady())
        qWarning().noquote() << "could not tell the service manager that the helper is ready:"
                             << qt_error_string(errno);

    // A restart that was not a user's stop (an upgrade, `systemctl restart`, a
    // crash) brings back the tunnel the user last started; the leak protection
    // an earlier run left holds traffic until it is up.
    // A kept configuration that cannot be used was moved aside by the load above; what holds
    // traffic now is what the kernel has, with the early tables of this start counted.
    manager.refreshTableInForce();
    if (!keptError.isEmpty()) {
        qWarning().noquote() << keptError;
        server.setCause(QString::fromLatin1(state_reason::keptTunnelFailed), keptError);
    } else if (kept) {
        server.resumeTunnel(kept->config, kept->interface, kept->owner);
    } else if (!settings.alwaysRequire && manager.tableInForce()) {
        server.setCause(QString::fromLatin1(state_reason::keptTunnelFailed),
                        QStringLiteral("left in force by an earlier run of the helper"));
    }
    // Clients read the state here when the helper does not answer: from now on it is this
    // helper's, and says it runs.
    StateMarker marker(QFileInfo(socketPath).absolutePath() + QStringLiteral("/state.json"));
    server.setMarker(&marker);

    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        (void)!::read(g_signalPipe[0], &c, 1);
        signalNotifier.setEnabled(false);
        const StopReason why = askWhyStopping(QDBusConnection::systemBus(), 2000);
        const bool keep = keepProtectionAtExit(why, manager.alwaysRequireVpn());
        qInfo().noquote() << QStringLiteral("signal received (%1); tearing down,").arg(QLatin1String(toString(why)))
                          << (keep ? "keeping the leak protection" : "lifting the leak protection");
        if (why == StopReason::Deliberate && keep)
            qWarning("the VPN is always required: traffic stays blocked until the service starts again");
        manager.shutdown(keep ? TunnelManager::ExitProtection::Keep : TunnelManager::ExitProtection::Lift);
        QCoreApplication::quit();
    });

    const int rc = QCoreApplication::exec();
    QFile::remove(socketPath);
    // What stays after this process, for clients to read while no helper answers.
    marker.write(server.state(), false);
    return rc;
}
