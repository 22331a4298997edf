// Connection time through the app's own code against wg-quick, in the namespace test bed of
// tests/tunnel_e2e/run.sh (run it through bench/connect_bench.sh).
//
// For a split and a full tunnel, each over several rounds, the three interleaved in every round
// (connect and disconnect, chain, wg-quick) so that load from others falls on all alike:
//   - connect: WireGuardService::connect (activation through the host's channel, initialise,
//     start request, first handshake) until it completes with connected;
//   - chain: a new installation's whole way: device identity, registration with the dev
//     backend (which adds the peer to the server), configuration text, connect;
//   - disconnect: WireGuardService::disconnect until the stage event disconnected;
//   - wg-quick: `wg-quick up` of the same configuration (DNS line left out: it would need
//     resolvconf) until the command returns and until the first handshake, then `wg-quick down`.
// The identity and sessions live in the real keychain of the session bus (run it under
// tests/support/with_keychain.sh, as connect_bench.sh does); a new installation is a keychain
// service name of its own. Prints "BENCH tunnel=<name> key=ms" lines per round, then medians
// side by side with the ratios.
#include "auth_client.h"
#include "device_identity_service.h"
#include "device_name.h"
#include "keychain_store.h"
#include "merlon_api.h"
#include "method_channel.h"
#include "system_extension_channel.h"
#include "tunnel_client.h"
#include "tunnel_testbed.h"
#include "wait.h"
#include "wireguard_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace merlon;
using merlon::test::DevBackend;
using merlon::test::TunnelTestbed;

namespace {

// Fractional milliseconds from the nanosecond counter: 1,500,000 ns gives 1.5, where elapsed()
// would give a whole 1.
double ms(const QElapsedTimer &clock) { return double(clock.nsecsElapsed()) / 1e6; }

// Sorts its own copy, so the caller's samples keep the order of the rounds. An odd count gives the
// middle value, an even count the mean of the two middle ones: {4, 1, 3} gives 3 and {4, 1, 3, 2}
// gives 2.5. No samples give nullopt, which the table prints as n/a.
std::optional<double> median(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Ends the process from any depth, so callers need no error path of their own. std::exit does not
// unwind the stack: destructors of the callers' locals do not run.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "bench: %s\n", qPrintable(message));
    std::exit(1);
}

// Waits until `stream` reports `wanted`, at most 30 s.
bool waitForStage(TunnelStageSubscription *stream, TunnelStage wanted, bool alreadySeen = false)
{
    // A stage that arrived before this call will not be sent again for this wait; without the
    // shortcut the loop would run into the timeout.
    if (alreadySeen)
        return true;
    QEventLoop loop;
    bool seen = false;
    // With the loop as context the connection ends with this function, so the lambda cannot touch
    // `seen` or `loop` once they are gone.
    QObject::connect(stream, &TunnelStageSubscription::stage, &loop, [&](TunnelStage stage) {
        if (stage == wanted) {
            seen = true;
            loop.quit();
        }
    });
    // The timer and the stage both quit the loop; only `seen` tells them apart, so a timeout
    // returns false.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return seen;
}

// True once wireguard-go behind `ifname` reports a completed handshake (UAPI get=1).
bool handshakeDone(const QString &ifname)
{
    QLocalSocket socket;
    socket.connectToServer(QStringLiteral("/var/run/wireguard/%1.sock").arg(ifname));
    if (!socket.waitForConnected(1000))
        return false;
    // A request ends with an empty line, and so does the reply.
    socket.write("get=1\n\n");
    QByteArray reply;
    // The reply may come in several pieces. Reading stops at the empty line or after one second
    // without new data; a cut reply is still searched below.
    while (!reply.contains("\n\n") && socket.waitForReadyRead(1000))
        reply += socket.readAll();
    // The value 0 stands for a peer without a handshake, so only another value counts. One such
    // peer is enough.
    for (const QByteArray &line : reply.split('\n'))
        if (line.startsWith("last_handshake_time_sec=") && line != "last_handshake_time_sec=0")
            return true;
    return false;
}

// A running dev backend with the token of the demo user signed in to it; startBackend fills both
// and provision needs both.
struct Backend {
    std::unique_ptr<DevBackend> server;
    QString accessToken;
};

} // namespace

// Runs the measurements over one tunnel client and one service. Each tunnel kind gets a backend of
// its own, because the allowed addresses are an option of the backend, and all rounds of that kind
// share it.
class ConnectBench {
public:
    explicit ConnectBench(TunnelTestbed bed, int rounds) : m_bed(std::move(bed)), m_rounds(rounds) {}

    void run()
    {
        // The channel has to be on the messenger before the first connect, whose activation step
        // goes through it.
        installSystemExtensionChannel(&m_messenger, HostPluginOptions{m_bed.helperSocket});
        m_tunnel = std::make_unique<TunnelClient>(m_bed.helperSocket);
        m_service = std::make_unique<WireGuardService>(m_tunnel.get(), &m_messenger);
        // wg-quick names the interface after the configuration file, and Linux allows 15
        // characters for such a name. NETNS_ID 12345 gives mwq12345, which has 8.
        m_quickName = QStringLiteral("mwq%1").arg(qEnvironmentVariable("NETNS_ID"));
        if (m_quickName.size() > 15 || !m_quickDir.isValid())
            fail(QStringLiteral("no name or folder for the wg-quick interface"));

        // One column of the final table. An empty optional prints as n/a; a quickFailure that is
        // set also stops further wg-quick rounds for this tunnel.
        struct Column {
            QString name;
            std::optional<double> connect, chain, disconnect, quickUp, quickHandshake, quickDown;
            QString quickFailure;
        };
        std::vector<Column> columns;
        for (const auto &[name, allowed] : {std::pair{QStringLiteral("split"), QStringLiteral("10.66.0.0/24,fd66::/64")},
                                            std::pair{QStringLiteral("full"), QStringLiteral("0.0.0.0/0,::/0")}}) {
            Backend backend = startBackend(allowed);
            // The process id keeps the entries of separate runs apart; this store keeps one
            // identity for all rounds of the tunnel.
            KeychainStore store(QStringLiteral("com.varnel.merlonVpn.bench.%1.%2").arg(QCoreApplication::applicationPid()).arg(name));
            const QString config = provision(backend, store);
            Column column{name};
            std::vector<double> connectTimes, chainTimes, disconnectTimes, upTimes, handshakeTimes, downTimes;
            for (int i = 0; i < m_rounds; ++i) {
                // The configuration already exists here, so this clock covers connect alone.
                QElapsedTimer clock;
                clock.start();
                test::waitFor(m_service->connect(config));
                connectTimes.push_back(ms(clock));
                disconnectTimes.push_back(disconnect());

                // The round number makes the service name new, so the store starts without an
                // identity and provision has to create one.
                KeychainStore fresh(QStringLiteral("com.varnel.merlonVpn.bench.%1.%2.%3").arg(QCoreApplication::applicationPid()).arg(name).arg(i));
                clock.restart();
                const QString newConfig = provision(backend, fresh);
                test::waitFor(m_service->connect(newConfig));
                chainTimes.push_back(ms(clock));
                // Brings the tunnel down for wg-quick and the next round. The time is dropped, so
                // each round adds one disconnect sample, as it adds one connect sample.
                disconnect();
                std::printf("BENCH tunnel=%s connect_ms=%.1f disconnect_ms=%.1f chain_ms=%.1f\n", qPrintable(name),
                            connectTimes.back(), disconnectTimes.back(), chainTimes.back());

                // After one failed `wg-quick up` the other rounds of this tunnel measure the app
                // only, and the reason is printed below the table.
                if (!column.quickFailure.isEmpty())
                    continue;
                // Uses `config`, not `newConfig`, so wg-quick connects as the same device as the
                // plain connect measurement.
                if (const auto round = wgQuickRound(config, column.quickFailure)) {
                    upTimes.push_back(round->up);
                    handshakeTimes.push_back(round->handshake);
                    downTimes.push_back(round->down);
                    std::printf("BENCH tunnel=%s wg_quick_up_ms=%.1f wg_quick_handshake_ms=%.1f wg_quick_down_ms=%.1f\n",
                                qPrintable(name), round->up, round->handshake, round->down);
                }
                std::fflush(stdout);
            }
            column.connect = median(connectTimes);
            column.chain = median(chainTimes);
            column.disconnect = median(disconnectTimes);
            column.quickUp = median(upTimes);
            column.quickHandshake = median(handshakeTimes);
            column.quickDown = median(downTimes);
            columns.push_back(column);
            // Stopped before the next tunnel kind starts its own backend, so that two do not run
            // side by side.
            backend.server->stop();
        }

        auto cell = [](std::optional<double> v) {
            return v ? QString::number(*v, 'f', 1).rightJustified(10) : QStringLiteral("n/a").rightJustified(10);
        };
        // Needs both medians and a divisor above zero. 300 ms against 200 ms gives 1.50; a value
        // above 1 means the app took longer.
        auto ratio = [](std::optional<double> a, std::optional<double> b) {
            return a && b && *b > 0 ? QString::number(*a / *b, 'f', 2).rightJustified(10)
                                    : QStringLiteral("n/a").rightJustified(10);
        };
        // Calls `value` once per column, so the heading and the figures line up at 10 characters
        // each behind a label of 52.
        auto row = [&](const char *label, auto value) {
            QString line = QString::fromLatin1(label).leftJustified(52);
            for (const Column &c : columns)
                line += value(c);
            std::printf("%s\n", qPrintable(line));
        };
        std::printf("Connection through the app against wg-quick, median of %d rounds, ms\n", m_rounds);
        row("", [](const Column &c) { return c.name.rightJustified(10); });
        row("WireGuardService::connect -> connected", [&](const Column &c) { return cell(c.connect); });
        row("whole chain: identity, registration, connect", [&](const Column &c) { return cell(c.chain); });
        row("WireGuardService::disconnect -> disconnected", [&](const Column &c) { return cell(c.disconnect); });
        row("wg-quick up (command returns)", [&](const Column &c) { return cell(c.quickUp); });
        row("wg-quick up -> first handshake", [&](const Column &c) { return cell(c.quickHandshake); });
        row("wg-quick down", [&](const Column &c) { return cell(c.quickDown); });
        row("ratio connect / wg-quick up", [&](const Column &c) { return ratio(c.connect, c.quickUp); });
        row("ratio connect / wg-quick up to handshake", [&](const Column &c) { return ratio(c.connect, c.quickHandshake); });
        row("ratio disconnect / wg-quick down", [&](const Column &c) { return ratio(c.disconnect, c.quickDown); });
        for (const Column &c : columns)
            if (!c.quickFailure.isEmpty())
                std::printf("wg-quick, %s tunnel: %s\n", qPrintable(c.name), qPrintable(c.quickFailure));
    }

private:
    // Starts a backend that gives out `allowedIps` and signs the demo user in. The session goes to
    // a service name of its own, apart from the device identities; the client ends here and only
    // the access token is passed on.
    Backend startBackend(const QString &allowedIps)
    {
        Backend backend{std::make_unique<DevBackend>(m_bed.backendOptions(allowedIps)), {}};
        if (!backend.server->start())
            fail(QStringLiteral("dev backend: ") + backend.server->error());
        m_bed.notePid(backend.server->processId());
        KeychainStore sessionStore(QStringLiteral("com.varnel.merlonVpn.bench.%1.session").arg(QCoreApplication::applicationPid()));
        AuthClient auth(&sessionStore);
        test::waitFor(auth.initialize(backend.server->baseUrl(), backend.server->anonKey()));
        backend.accessToken = test::waitFor(auth.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword())).accessToken;
        return backend;
    }

    // The store decides what is measured: one that holds an identity gives it back, an empty one
    // makes getOrCreate create it. Registration is requested in both cases.
    QString provision(const Backend &backend, SecureStore &store)
    {
        const DeviceIdentity identity = test::waitFor(DeviceIdentityService(&store).getOrCreate());
        MerlonApi api(backend.server->baseUrl());
        const Provisioning provisioning = test::waitFor(
            api.createDevice(backend.accessToken, identity.deviceId, buildDefaultDeviceName(), identity.publicKey));
        // The backend was sent only the public key; the private key joins the configuration text
        // here.
        return provisioning.wireGuardConfig(identity.privateKey);
    }

    // Subscribes before it asks for the disconnect, since the stage may arrive while disconnect()
    // is still being awaited. `seen` hands such an early stage to waitForStage. The clock starts
    // after the subscription, whose cost is not part of the result.
    double disconnect()
    {
        const std::unique_ptr<TunnelStageSubscription> stream = m_service->stageStream();
        QElapsedTimer clock;
        clock.start();
        bool seen = false;
        QObject::connect(stream.get(), &TunnelStageSubscription::stage, stream.get(),
                         [&seen](TunnelStage stage) { seen = seen || stage == TunnelStage::disconnected; });
        test::waitFor(m_service->disconnect());
        if (!waitForStage(stream.get(), TunnelStage::disconnected, seen))
            fail(QStringLiteral("no disconnected stage"));
        return ms(clock);
    }

    // `up` and `handshake` both count from the start of `wg-quick up`, so handshake includes up;
    // `down` has its own start.
    struct QuickRound {
        double up, handshake, down;
    };

    // Returns nullopt with `failure` set when `wg-quick up` fails, for example because the tool
    // cannot run here. Other failures end the benchmark through fail().
    std::optional<QuickRound> wgQuickRound(const QString &config, QString &failure)
    {
        QStringList lines = config.split(QLatin1Char('\n'));
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const QString &l) { return l.trimmed().toLower().startsWith(QLatin1String("dns")); }),
                    lines.end());
        const QString path = m_quickDir.filePath(m_quickName + QStringLiteral(".conf"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("cannot write the wg-quick configuration"));
        // The text holds the private key, so access is narrowed to the owner before anything is
        // written.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        file.write(lines.join(QLatin1Char('\n')).toUtf8());
        // Closing flushes the text to disk; wg-quick reads the file next.
        file.close();

        QuickRound round{};
        QElapsedTimer clock;
        clock.start();
        const TunnelTestbed::Result up = m_bed.inClient({QStringLiteral("wg-quick"), QStringLiteral("up"), path});
        round.up = ms(clock);
        if (up.exitCode != 0) {
            // The last line that is not one of wg-quick's own "[#] command" echoes says why.
            const QStringList out = up.output.trimmed().split(QLatin1Char('\n'));
            // Searches from the end. With an error line followed by "[#] ip link delete dev mwq1",
            // the error line is chosen; if every line is an echo, the last one is used.
            const auto reason = std::find_if(out.rbegin(), out.rend(),
                                             [](const QString &l) { return !l.startsWith(QLatin1String("[#]")); });
            failure = QStringLiteral("`wg-quick up` failed: ") + (reason != out.rend() ? *reason : out.last());
            (void)m_bed.inClient({QStringLiteral("wg-quick"), QStringLiteral("down"), path});
            return std::nullopt;
        }
        // Polls, so the measured time can be late by the 2 ms pause and the length of one query.
        // handshakeDone uses blocking waits and needs no event loop.
        while (!handshakeDone(m_quickName)) {
            if (clock.elapsed() > 30000)
                fail(QStringLiteral("wg-quick: no handshake in 30 s"));
            QThread::msleep(2);
        }
        round.handshake = ms(clock);
        clock.restart();
        const TunnelTestbed::Result down = m_bed.inClient({QStringLiteral("wg-quick"), QStringLiteral("down"), path});
        round.down = ms(clock);
        // An interface left behind would disturb the rounds after it, so this ends the run instead
        // of setting `failure`.
        if (down.exitCode != 0)
            fail(QStringLiteral("`wg-quick down` failed: ") + down.output.trimmed());
        return round;
    }

    TunnelTestbed m_bed;
    int m_rounds;
    // The service holds plain pointers to the messenger and the tunnel client. Both are declared
    // before it, so they are destroyed after it.
    engine::BinaryMessenger m_messenger;
    std::unique_ptr<TunnelClient> m_tunnel;
    std::unique_ptr<WireGuardService> m_service;
    // Holds the configuration with the private key; the folder is removed with this object.
    QTemporaryDir m_quickDir;
    QString m_quickName;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // toInt gives 0 for text that is not a number, so "abc" ends in the usage message like 0 or
    // -1.
    const int rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 7;
    if (rounds < 1)
        fail(QStringLiteral("usage: bench_tunnel_connect [ROUNDS]"));
    const std::optional<TunnelTestbed> bed = TunnelTestbed::fromEnvironment();
    if (!bed) {
        std::fprintf(stderr, "bench: run through bench/connect_bench.sh (the namespace test bed is missing)\n");
        // A status of its own, so a caller can tell a missing test bed from a failed run, which
        // gives 1.
        return 77;
    }
    // The exception destroys the bench object before the handler runs, so its members are cleaned
    // up before the process exits.
    try {
        ConnectBench(*bed, rounds).run();
    } catch (const std::exception &e) {
        fail(QString::fromUtf8(e.what()));
    }
    return 0;
}
