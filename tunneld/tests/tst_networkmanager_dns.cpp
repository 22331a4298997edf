// The tunnel's DNS as NetworkManager's global DNS configuration, against a fake NetworkManager
// on a private system bus: what is put back after a stop or a crash, and the faults (a refusal,
// NetworkManager gone or hung mid-tunnel). The real NetworkManager is tried in the booted root.
#include "dns/networkmanager_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tunneld;

namespace {

const QString kBusName = QStringLiteral("fake-nm-system");

class FakeNetworkManager {
public:
    bool start(const QJsonObject &initial)
    {
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments(
            {QStringLiteral(FAKE_NETWORKMANAGER), m_dir.path(),
             QString::fromUtf8(QJsonDocument(initial).toJson(QJsonDocument::Compact))});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        const QByteArray first = readLine();
        if (!first.startsWith("address ") || readLine() != "ready")
            return false;
        m_bus.emplace(QDBusConnection::connectToBus(QString::fromUtf8(first.mid(8)), kBusName));
        return m_bus->isConnected();
    }
    ~FakeNetworkManager()
    {
        m_bus.reset();
        QDBusConnection::disconnectFromBus(kBusName);
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    QDBusConnection bus() const { return *m_bus; }
    QByteArray command(const QByteArray &line)
    {
        m_process.write(line + '\n');
        return readLine();
    }
    QJsonObject globalDns()
    {
        const QByteArray answer = command("show");
        return answer.startsWith("global ") ? QJsonDocument::fromJson(answer.mid(7)).object()
                                            : QJsonObject{{QStringLiteral("no answer"), true}};
    }

private:
    QByteArray readLine()
    {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(30000))
                return {};
        return m_process.readLine().trimmed();
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    std::optional<QDBusConnection> m_bus;
};

// What a DnsDone reported: nothing yet, or the error text (empty: success).
struct Outcome {
    std::optional<QString> error;
    DnsDone done()
    {
        return [this](const QString &e) { error = e; };
    }
};

const DnsSettings kTunnel{QStringLiteral("mwg0"),
                          {QStringLiteral("10.64.0.1"), QStringLiteral("fd00:64::1")},
                          {QStringLiteral("vpn.example")}};

QJsonObject ours()
{
    return QJsonDocument::fromJson(R"({"domains": {"*": {"servers": ["10.64.0.1", "fd00:64::1"]}},
                                       "searches": ["vpn.example"]})")
        .object();
}

QJsonObject someonesOwn()
{
    return QJsonDocument::fromJson(R"({"domains": {"*": {"servers": ["192.0.2.53"]},
                                                   "corp.example": {"servers": ["192.0.2.54"]}},
                                       "options": ["timeout:2"], "searches": ["corp.example"]})")
        .object();
}

} // namespace

class TestNetworkManagerDns : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed");
    }

    // It is asked how it handles DNS; a bus without it says it is not there, at once.
    void probe()
    {
        FakeNetworkManager nm;
        QVERIFY(nm.start({}));
        QObject context;
        std::optional<NetworkManagerDns> seen;
        probeNetworkManager(nm.bus(), 5000, &context,
                            [&](const NetworkManagerDns &d) { seen = d; });
        QTRY_VERIFY_WITH_TIMEOUT(seen.has_value(), 10000);
        QVERIFY(seen->managesResolvConf());
        QVERIFY(seen->writesServers());
        QCOMPARE(seen->rcManager, QStringLiteral("file"));

        QCOMPARE(nm.command("vanish"), QByteArray("gone"));
        seen.reset();
        probeNetworkManager(nm.bus(), 5000, &context,
                            [&](const NetworkManagerDns &d) { seen = d; });
        QTRY_VERIFY_WITH_TIMEOUT(seen.has_value(), 10000);
        QVERIFY(!seen->running);
        QVERIFY(!seen->managesResolvConf());
    }

    // Ours goes in force over whatever was there; the stop puts exactly that back, even with
    // the backend dropped right after asking (as the tunnel's teardown does).
    void applyThenRevert_data()
    {
        QTest::addColumn<QJsonObject>("before");
        QTest::newRow("no global DNS before") << QJsonObject();
        QTest::newRow("someone's own global DNS before") << someonesOwn();
    }
    void applyThenRevert()
    {
        QFETCH(QJsonObject, before);
        FakeNetworkManager nm;
        QVERIFY(nm.start(before));
        auto backend = std::make_unique<NetworkManagerBackend>(nm.bus(), 5000);
        QJsonObject record;
        backend->setRecorder([&](const QJsonObject &r) { record = r; });
        Outcome applied;
        backend->apply(kTunnel, applied.done());
        QTRY_VERIFY_WITH_TIMEOUT(applied.error.has_value(), 10000);
        QCOMPARE(*applied.error, QString());
        QCOMPARE(nm.globalDns(), ours());
        QCOMPARE(record.value(u"previous").toObject(), before);
        QCOMPARE(record.value(u"interface").toString(), QStringLiteral("mwg0"));

        Outcome reverted;
        backend->revert(reverted.done());
        backend.reset();
        QTRY_VERIFY_WITH_TIMEOUT(reverted.error.has_value(), 10000);
        QCOMPARE(*reverted.error, QString());
        QCOMPARE(nm.globalDns(), before);
    }

    // A stop asked while the apply is still under way waits for it and undoes it.
    void revertDuringApply()
    {
        FakeNetworkManager nm;
        QVERIFY(nm.start(someonesOwn()));
        NetworkManagerBackend backend(nm.bus(), 5000);
        Outcome applied, reverted;
        backend.apply(kTunnel, applied.done());
        backend.revert(reverted.done());
        QTRY_VERIFY_WITH_TIMEOUT(reverted.error.has_value(), 10000);
        QVERIFY(applied.error.has_value());
        QCOMPARE(nm.globalDns(), someonesOwn());
    }

    // Refused (a global DNS from NetworkManager's own configuration files, polkit): a clear
    // error for the caller to fall back on, and nothing changed.
    void refusal()
    {
        FakeNetworkManager nm;
        QVERIFY(nm.start(someonesOwn()));
        QCOMPARE(nm.command("refuse"), QByteArray("refusing"));
        NetworkManagerBackend backend(nm.bus(), 5000);
        Outcome applied;
        backend.apply(kTunnel, applied.done());
        QTRY_VERIFY_WITH_TIMEOUT(applied.error.has_value(), 10000);
        QVERIFY2(applied.error->contains(u"refused") &&
                     applied.error->contains(u"configuration file"),
                 qPrintable(*applied.error));
        QCOMPARE(nm.globalDns(), someonesOwn());
        Outcome reverted;
        backend.revert(reverted.done());
        QTRY_VERIFY_WITH_TIMEOUT(reverted.error.has_value(), 10000);
        QCOMPARE(*reverted.error, QString());
        QCOMPARE(nm.globalDns(), someonesOwn());
    }

    // NetworkManager gone or hung while the tunnel is up: the stop says it could not put the
    // configuration back, within the call's bound; the record then lets a later helper do it.
    void goneOrHungAtStop_data()
    {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("gone") << QByteArray("vanish") << QByteArray("gone");
        QTest::newRow("hung") << QByteArray("freeze 4") << QByteArray("frozen");
    }
    void goneOrHungAtStop()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QByteArray, answer);
        FakeNetworkManager nm;
        QVERIFY(nm.start(someonesOwn()));
        NetworkManagerBackend backend(nm.bus(), 1000);
        QJsonObject record;
        backend.setRecorder([&](const QJsonObject &r) { record = r; });
        Outcome applied;
        backend.apply(kTunnel, applied.done());
        QTRY_VERIFY_WITH_TIMEOUT(applied.error.has_value(), 10000);
        QCOMPARE(*applied.error, QString());

        QCOMPARE(nm.command(fault), answer);
        Outcome reverted;
        backend.revert(reverted.done());
        QTRY_VERIFY_WITH_TIMEOUT(reverted.error.has_value(), 15000);
        QVERIFY2(!reverted.error->isEmpty(), "the failure is reported");

        if (fault == "vanish")
            QCOMPARE(nm.command("return"), QByteArray("back"));
        NetworkManagerBackend later(nm.bus(), 5000);
        later.setBlocking(true);
        Outcome undone;
        later.forgetRecord(record, undone.done());
        QVERIFY(undone.error.has_value()); // blocking: answered before returning
        QCOMPARE(*undone.error, QString());
        QCOMPARE(nm.globalDns(), someonesOwn());
    }

    // After a crash, a later helper puts back what was there, unless someone changed the
    // global configuration since: that is theirs then.
    void crashRecovery_data()
    {
        QTest::addColumn<bool>("changedSince");
        QTest::newRow("ours still in force") << false;
        QTest::newRow("changed by someone since") << true;
    }
    void crashRecovery()
    {
        QFETCH(bool, changedSince);
        FakeNetworkManager nm;
        QVERIFY(nm.start(someonesOwn()));
        QJsonObject record;
        {
            NetworkManagerBackend crashed(nm.bus(), 5000);
            crashed.setRecorder([&](const QJsonObject &r) { record = r; });
            Outcome applied;
            crashed.apply(kTunnel, applied.done());
            QTRY_VERIFY_WITH_TIMEOUT(applied.error.has_value(), 10000);
            QCOMPARE(*applied.error, QString());
        } // gone without a revert
        QCOMPARE(nm.globalDns(), ours());
        const QByteArray theirs = R"({"domains": {"*": {"servers": ["198.51.100.7"]}}})";
        if (changedSince)
            QCOMPARE(nm.command("set " + theirs), QByteArray("set"));

        // Through the record as the state store keeps it.
        const QJsonObject kept = QJsonDocument::fromJson(QJsonDocument(record).toJson()).object();
        NetworkManagerBackend later(nm.bus(), 5000);
        later.setBlocking(true);
        Outcome undone;
        later.forgetRecord(kept, undone.done());
        QCOMPARE(undone.error, std::optional<QString>(QString()));
        QCOMPARE(nm.globalDns(),
                 changedSince ? QJsonDocument::fromJson(theirs).object() : someonesOwn());
    }

    // NetworkManager was gone when a tunnel ended, so its configuration stayed; the next tunnel
    // of the same run records the machine's original, never the earlier tunnel's servers, and its
    // stop puts that original back. A configuration someone set meanwhile is the original then.
    void laterTunnelKeepsTheOriginal_data()
    {
        QTest::addColumn<bool>("changedSince");
        QTest::newRow("the earlier tunnel's still in force") << false;
        QTest::newRow("changed by someone since") << true;
    }
    void laterTunnelKeepsTheOriginal()
    {
        QFETCH(bool, changedSince);
        FakeNetworkManager nm;
        QVERIFY(nm.start(someonesOwn()));
        QJsonObject earlier;
        {
            NetworkManagerBackend first(nm.bus(), 1000);
            first.setRecorder([&](const QJsonObject &r) { earlier = r; });
            Outcome applied, reverted;
            first.apply(kTunnel, applied.done());
            QTRY_VERIFY_WITH_TIMEOUT(applied.error.has_value(), 10000);
            QCOMPARE(nm.command("vanish"), QByteArray("gone"));
            first.revert(reverted.done());
            QTRY_VERIFY_WITH_TIMEOUT(reverted.error.has_value(), 10000);
            QVERIFY(!reverted.error->isEmpty());
            QCOMPARE(nm.command("return"), QByteArray("back"));
        }
        const QByteArray theirs = R"({"domains": {"*": {"servers": ["198.51.100.7"]}}})";
        if (changedSince)
            QCOMPARE(nm.command("set " + theirs), QByteArray("set"));
        const QJsonObject original =
            changedSince ? QJsonDocument::fromJson(theirs).object() : someonesOwn();

        NetworkManagerBackend second(nm.bus(), 5000);
        second.setEarlierRecord(earlier);
        QJsonObject record;
        second.setRecorder([&](const QJsonObject &r) { record = r; });
        Outcome applied, reverted;
        second.apply(kTunnel, applied.done());
        QTRY_VERIFY_WITH_TIMEOUT(applied.error.has_value(), 10000);
        QCOMPARE(*applied.error, QString());
        QCOMPARE(nm.globalDns(), ours());
        QCOMPARE(record.value(u"previous").toObject(), original);
        second.revert(reverted.done());
        QTRY_VERIFY_WITH_TIMEOUT(reverted.error.has_value(), 10000);
        QCOMPARE(*reverted.error, QString());
        QCOMPARE(nm.globalDns(), original);
    }

    // NetworkManager answers the change only after the time-out, and the undo that follows
    // cannot be answered either: the apply reports the failure (the caller falls back) but keeps
    // what it may have changed, and a revert puts the original back once NetworkManager did it.
    void lateAnswerIsUndone()
    {
        FakeNetworkManager nm;
        QVERIFY(nm.start(someonesOwn()));
        QCOMPARE(nm.command("slow-set 3"), QByteArray("slow"));
        NetworkManagerBackend backend(nm.bus(), 1000);
        Outcome applied;
        backend.apply(kTunnel, applied.done());
        QTRY_VERIFY_WITH_TIMEOUT(applied.error.has_value(), 15000);
        QVERIFY(!applied.error->isEmpty());
        QVERIFY(backend.mayHaveApplied());
        QCOMPARE(backend.appliedRecord().value(u"previous").toObject(), someonesOwn());
        QCOMPARE(nm.globalDns(), ours()); // answered after the slow change: carried out late

        Outcome reverted;
        backend.revert(reverted.done());
        QTRY_VERIFY_WITH_TIMEOUT(reverted.error.has_value(), 10000);
        QCOMPARE(*reverted.error, QString());
        QCOMPARE(nm.globalDns(), someonesOwn());
        QVERIFY(!backend.mayHaveApplied());
    }

    // What the watcher counts as NetworkManager's file with our servers in it.
    void resolverFileNamesOnly_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ours");
        QTest::newRow("ours") << QByteArray("# Generated by NetworkManager\nsearch vpn.example\n"
                                            "nameserver 10.64.0.1\nnameserver fd00:64::1\n")
                              << true;
        QTest::newRow("one of ours") << QByteArray("nameserver 10.64.0.1\n") << true;
        QTest::newRow("the LAN's")
            << QByteArray("# Generated by NetworkManager\nnameserver 192.168.1.1\n") << false;
        QTest::newRow("ours and the LAN's")
            << QByteArray("nameserver 10.64.0.1\nnameserver 192.168.1.1\n") << false;
        QTest::newRow("no server") << QByteArray("# Generated by NetworkManager\n") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void resolverFileNamesOnly()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ours);
        QCOMPARE(tunneld::resolverFileNamesOnly(text, kTunnel.servers), ours);
    }
};

QTEST_GUILESS_MAIN(TestNetworkManagerDns)
#include "tst_networkmanager_dns.moc"
