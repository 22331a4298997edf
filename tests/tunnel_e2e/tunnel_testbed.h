// The namespace test bed made by tests/tunnel_e2e/run.sh, as seen by the programs it runs
// (the end-to-end test and the connection benchmark): where the helper listens, the WireGuard
// server the dev backend registers devices with, the addresses reachable only through the
// tunnel, and small tools to look inside the client namespace.
//
// Everything comes from environment variables that testbed/netns_lib.sh exports; a missing
// one means the program was not started by run.sh.
#pragma once

#include "devbackend_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace merlon::test {

struct TunnelTestbed {
    QString clientNamespace;  // NETNS_CLIENT: where the helper and its tunnel live
    QString serverNamespace;  // NETNS_SERVER
    QString helperSocket;     // TUNNELD_SOCKET
    QString interfaceName;    // TUNNELD_IFNAME: the helper's interface (forced with --ifname)
    QString resolvDir;        // MERLON_E2E_RESOLV_DIR: the helper's --resolv-dir
    QString pidFile;          // MERLON_E2E_PID_FILE: PIDs run.sh ends if this program dies
    QString serverInterface;  // WG_SERVER_IF
    QString serverPublicKey;  // WG_SERVER_PUBLIC_KEY
    QString serverEndpointHost; // host of WG_SERVER_ENDPOINT
    QString serverPort;         // port of WG_SERVER_ENDPOINT
    QString serverUapiSocket; // WG_SERVER_UAPI_SOCKET: the dev backend adds peers through it
    QString serverTunnelAddress; // WG_SERVER_TUNNEL_ADDR
    QString behindAddress;    // BEHIND_HOST_ADDR: a host behind the server
    QString gatewayNamespace; // NETNS_GATEWAY: between the client and the server
    QString helperProgram;    // MERLON_E2E_TUNNELD: the helper run.sh started
    QStringList helperOptions; // MERLON_E2E_TUNNELD_OPTIONS: its options besides socket and name
    QString helperStateDir;   // TUNNELD_STATE_DIR: its --state-dir
    qint64 helperPid = 0;     // TUNNELD_PID

    // The test bed from the environment; no value when a variable is missing.
    static std::optional<TunnelTestbed> fromEnvironment()
    {
        auto env = [](const char *name) { return qEnvironmentVariable(name); };
        TunnelTestbed bed{env("NETNS_CLIENT"), env("NETNS_SERVER"), env("TUNNELD_SOCKET"),
                          env("TUNNELD_IFNAME"), env("MERLON_E2E_RESOLV_DIR"), env("MERLON_E2E_PID_FILE"),
                          env("WG_SERVER_IF"), env("WG_SERVER_PUBLIC_KEY"), {}, {},
                          env("WG_SERVER_UAPI_SOCKET"), env("WG_SERVER_TUNNEL_ADDR"),
                          env("BEHIND_HOST_ADDR")};
        bed.gatewayNamespace = env("NETNS_GATEWAY");
        bed.helperProgram = env("MERLON_E2E_TUNNELD");
        bed.helperOptions = env("MERLON_E2E_TUNNELD_OPTIONS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bed.helperStateDir = env("TUNNELD_STATE_DIR");
        bed.helperPid = env("TUNNELD_PID").toLongLong();
        const QString endpoint = env("WG_SERVER_ENDPOINT");
        const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
        if (colon > 0) {
            bed.serverEndpointHost = endpoint.left(colon);
            bed.serverPort = endpoint.mid(colon + 1);
        }
        for (const QString *value : {&bed.clientNamespace, &bed.serverNamespace, &bed.helperSocket,
                                     &bed.interfaceName, &bed.resolvDir, &bed.serverInterface,
                                     &bed.serverPublicKey, &bed.serverEndpointHost, &bed.serverUapiSocket,
                                     &bed.serverTunnelAddress, &bed.behindAddress, &bed.gatewayNamespace,
                                     &bed.helperProgram, &bed.helperStateDir})
            if (value->isEmpty())
                return std::nullopt;
        return bed;
    }

    // Dev backend options that make it hand out this server and add each registered device as
    // a peer; `allowedIps` is what devices route through the tunnel.
    [[nodiscard]] DevBackend::Options backendOptions(const QString &allowedIps) const
    {
        DevBackend::Options options;
        options.extraArgs = {QStringLiteral("--wg-server-public-key"), serverPublicKey,
                             QStringLiteral("--wg-endpoint-host"), serverEndpointHost,
                             QStringLiteral("--wg-port"), serverPort,
                             QStringLiteral("--wg-uapi-socket"), serverUapiSocket,
                             QStringLiteral("--wg-allowed-ips"), allowedIps};
        return options;
    }

    // Notes a PID for run.sh to end should this program die before ending it itself.
    void notePid(qint64 pid) const
    {
        if (pidFile.isEmpty() || pid <= 0)
            return;
        QFile file(pidFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(QByteArray::number(pid) + '\n') < 0)
            qWarning("cannot note PID %lld in %s", pid, qPrintable(pidFile));
    }

    struct Result {
        int exitCode = -1; // -1: did not start, crashed or timed out
        QString output;    // standard output and error
    };

    // Runs a program (argument list, no shell) and waits at most `timeoutMs`.
    static Result run(const QString &program, const QStringList &args, int timeoutMs = 20000)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        Result result;
        if (!process.waitForStarted(timeoutMs))
            return result;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished(2000);
            return result;
        }
        result.output = QString::fromUtf8(process.readAll());
        if (process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        return result;
    }

    // Runs a command inside the gateway namespace.
    [[nodiscard]] Result inGateway(const QStringList &command, int timeoutMs = 20000) const
    {
        return run(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                                     gatewayNamespace} + command, timeoutMs);
    }

    // Runs a command inside the client namespace.
    [[nodiscard]] Result inClient(const QStringList &command, int timeoutMs = 20000) const
    {
        return run(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                                     clientNamespace} + command, timeoutMs);
    }

    // One ICMP echo from the client namespace; up to `tries` attempts (a lost packet on a busy
    // machine is not a broken tunnel).
    [[nodiscard]] bool pingFromClient(const QString &address, int tries = 3) const
    {
        for (int i = 0; i < tries; ++i)
            if (inClient({QStringLiteral("ping"), QStringLiteral("-n"), QStringLiteral("-c1"),
                          QStringLiteral("-W2"), address}).exitCode == 0)
                return true;
        return false;
    }

    // The PID of the wireguard-go process serving `ifname` (its command line is exactly
    // "wireguard-go IFNAME"), or 0.
    static pid_t wireguardGoPid(const QString &ifname)
    {
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool number = false;
            const int pid = entry.toInt(&number);
            if (!number)
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> args = cmdline.readAll().split('\0');
            if (args.size() >= 2 && QFileInfo(QString::fromLocal8Bit(args[0])).fileName() == QLatin1String("wireguard-go")
                && QString::fromLocal8Bit(args[1]) == ifname)
                return pid_t(pid);
        }
        return 0;
    }

    // What a tunnel of the helper left in the client namespace: its interface, policy rules or
    // routes of table 51820, its control socket, its wireguard-go process, its resolver file.
    // Empty when nothing is left.
    [[nodiscard]] QStringList leftovers() const
    {
        QStringList found;
        const Result links = inClient({QStringLiteral("ip"), QStringLiteral("-o"), QStringLiteral("link")});
        if (links.exitCode != 0)
            found << QStringLiteral("cannot list links: ") + links.output;
        const QRegularExpression ownLink(QStringLiteral("^\\d+: %1[:@]").arg(QRegularExpression::escape(interfaceName)),
                                         QRegularExpression::MultilineOption);
        if (ownLink.match(links.output).hasMatch())
            found << QStringLiteral("interface %1 is still there").arg(interfaceName);
        for (const QString &family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
            const Result rules = inClient({QStringLiteral("ip"), family, QStringLiteral("rule")});
            for (const QString &line : rules.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                if (line.contains(QLatin1String("51820")) || line.contains(QLatin1String("suppress_prefixlength")))
                    found << QStringLiteral("policy rule left: ") + line.trimmed();
            const Result routes = inClient({QStringLiteral("ip"), family, QStringLiteral("route"),
                                            QStringLiteral("show"), QStringLiteral("table"), QStringLiteral("51820")});
            if (!routes.output.trimmed().isEmpty() && routes.exitCode == 0)
                found << QStringLiteral("routes left in table 51820: ") + routes.output.trimmed();
        }
        if (QFileInfo::exists(QStringLiteral("/var/run/wireguard/%1.sock").arg(interfaceName)))
            found << QStringLiteral("control socket of %1 is still there").arg(interfaceName);
        if (const pid_t pid = wireguardGoPid(interfaceName))
            found << QStringLiteral("wireguard-go for %1 still runs (pid %2)").arg(interfaceName).arg(pid);
        if (QFileInfo::exists(QDir(resolvDir).filePath(QStringLiteral("resolv.conf"))))
            found << QStringLiteral("the tunnel's resolv.conf is still there");
        return found;
    }
};

} // namespace merlon::test
