// Resumes as the helper hears of them: logind's PrepareForSleep from a fake logind on a private
// system bus, and the wall clock jumping ahead of the monotonic one where no logind speaks.
#include "sleep_watcher.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tunneld;

namespace {

// Clocks that move only when the test says so.
struct FakeClocks {
    qint64 monotonicMs = 1'000'000;
    qint64 wallMs = 1'800'000'000'000;
    SleepWatcher::Clock clock()
    {
        return {[this] { return monotonicMs; }, [this] { return wallMs; }};
    }
    // Both clocks run together, as while the machine is awake.
    void awake(qint64 ms)
    {
        monotonicMs += ms;
        wallMs += ms;
    }
};

// The fake logind (a process of its own, with its bus) and a connection of ours to that bus.
class FakeLogind {
public:
    bool start()
    {
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments({QStringLiteral(FAKE_LOGIND), m_dir.path()});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        const QByteArray first = readLine();
        if (!first.startsWith("address ") || readLine() != "ready")
            return false;
        m_bus.emplace(QDBusConnection::connectToBus(QString::fromUtf8(first.mid(8)),
                                                    QStringLiteral("fake-system")));
        return m_bus->isConnected();
    }
    ~FakeLogind()
    {
        m_bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-system"));
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    QDBusConnection bus() const { return *m_bus; }
    // Emits PrepareForSleep and returns once it has left the fake logind.
    bool send(const QByteArray &command)
    {
        m_process.write(command + '\n');
        return readLine() == "sent " + command;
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

} // namespace

class TestSleepWatcher : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed");
    }

    // Going to sleep is no resume; waking is one, once; the clocks then say nothing more about
    // that same sleep, nor about a later clock change while logind is the one who tells.
    void logindResume()
    {
        FakeLogind logind;
        QVERIFY(logind.start());
        FakeClocks clocks;
        SleepWatcher watcher(logind.bus(), clocks.clock());
        QVERIFY(watcher.listensToLogind());
        watcher.setClockWatch(true);
        QSignalSpy resumed(&watcher, &SleepWatcher::resumed);

        QVERIFY(logind.send("sleep"));
        clocks.wallMs += 8 * 3600 * 1000; // the night: only the wall clock moves
        QVERIFY(logind.send("resume"));
        QTRY_COMPARE(resumed.size(), 1);
        clocks.awake(SleepWatcher::kClockCheckMs);
        watcher.checkClock();
        clocks.wallMs += 600 * 1000;
        watcher.checkClock();
        QCOMPARE(resumed.size(), 1);
    }

    // Without logind: the wall clock leaving the monotonic one behind by more than a moment.
    void clockJumps_data()
    {
        QTest::addColumn<qint64>("wallJumpMs");
        QTest::addColumn<bool>("watching");
        QTest::addColumn<int>("resumes");
        QTest::newRow("a night asleep") << qint64(8 * 3600 * 1000) << true << 1;
        QTest::newRow("a short sleep") << SleepWatcher::kJumpMs << true << 1;
        QTest::newRow("a slewing clock") << qint64(800) << true << 0;
        QTest::newRow("a clock set back") << qint64(-3600 * 1000) << true << 0;
        QTest::newRow("no tunnel to wake") << qint64(8 * 3600 * 1000) << false << 0;
    }

    void clockJumps()
    {
        QFETCH(qint64, wallJumpMs);
        QFETCH(bool, watching);
        QFETCH(int, resumes);
        FakeClocks clocks;
        // A bus without logind: the clocks are the only source.
        SleepWatcher watcher(QDBusConnection(QStringLiteral("no-bus")), clocks.clock());
        QVERIFY(!watcher.listensToLogind());
        QSignalSpy resumed(&watcher, &SleepWatcher::resumed);
        watcher.setClockWatch(true);
        clocks.awake(SleepWatcher::kClockCheckMs);
        watcher.checkClock();
        QCOMPARE(resumed.size(), 0);

        watcher.setClockWatch(watching);
        clocks.wallMs += wallJumpMs;
        clocks.awake(SleepWatcher::kClockCheckMs);
        watcher.setClockWatch(true); // a watch started now takes the clocks as they are
        watcher.checkClock();
        QCOMPARE(resumed.size(), resumes);
        // The same jump is told once.
        clocks.awake(SleepWatcher::kClockCheckMs);
        watcher.checkClock();
        QCOMPARE(resumed.size(), resumes);
    }
};

QTEST_GUILESS_MAIN(TestSleepWatcher)
#include "tst_sleep_watcher.moc"
