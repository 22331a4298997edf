// How the app behaves in a desktop session: one instance per user (a second launch shows the
// first one's window and ends), and closing the window on a desktop without a tray quits
// (explained once) instead of leaving a hidden window nobody can bring back.
#include "main_window.h"
#include "single_instance.h"
#include "window_close_behaviour.h"

#include <QApplication>
#include <QLocalServer>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace merlon;

namespace {

// A socket file nobody listens on, as a killed instance leaves it.
bool makeStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class TestDesktopSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Closing the window: hidden where a tray can bring it back; otherwise the app quits, the
    // first time after saying why.
    void closeWithAndWithoutTray_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("explainedBefore");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("explains");
        QTest::addColumn<bool>("quitsAtOnce");
        QTest::newRow("tray") << true << false << true << false << false;
        QTest::newRow("no tray, first time") << false << false << false << true << false;
        QTest::newRow("no tray, explained before") << false << true << false << false << true;
    }

    void closeWithAndWithoutTray()
    {
        QFETCH(bool, tray);
        QFETCH(bool, explainedBefore);
        QFETCH(bool, hidden);
        QFETCH(bool, explains);
        QFETCH(bool, quitsAtOnce);
        QTemporaryDir dir;
        const QString settingsFile = dir.filePath(QStringLiteral("settings.ini"));
        if (explainedBefore) {
            // A close without a tray, with an earlier run's explanation, leaves the flag.
            int quits = 0;
            MainWindow earlier;
            WindowCloseBehaviour first(&earlier, {[] { return false; }, [&quits] { ++quits; }, settingsFile});
            first.closeRequested();
            QVERIFY(first.explanation());
            first.explanation()->done(QMessageBox::Ok);
            QCOMPARE(quits, 1);
        }

        MainWindow window;
        window.show();
        int quits = 0;
        WindowCloseBehaviour behaviour(&window, {[tray] { return tray; }, [&quits] { ++quits; }, settingsFile});
        window.setCloseHandler([&behaviour] { behaviour.closeRequested(); });
        QCOMPARE(behaviour.mayStartHidden(), tray);
        window.close();

        QCOMPARE(!window.isVisible(), hidden);
        QCOMPARE(quits, quitsAtOnce ? 1 : 0);
        QCOMPARE(behaviour.explanation() != nullptr, explains);
        if (explains) {
            QCOMPARE(behaviour.explanation()->text(), WindowCloseBehaviour::explanationText);
            window.close(); // while it is shown, another close adds nothing
            QCOMPARE(quits, 0);
            behaviour.explanation()->done(QMessageBox::Ok);
            QCOMPARE(quits, 1);
        }
    }

    // Two launches in one session: the second hands over to the first, which is asked to show
    // its window. The second runs on its own thread, as in its own process, while the first
    // answers on the event loop.
    void secondLaunchHandsOver()
    {
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QSignalSpy shown(&first, &SingleInstance::showRequested);
        QCOMPARE(first.claim(), SingleInstance::Claim::first);

        std::atomic<int> second{-1};
        std::thread launch([&] { second = int(SingleInstance(dir.path()).claim()); });
        QTRY_VERIFY(second != -1);
        launch.join();
        QCOMPARE(SingleInstance::Claim(int(second)), SingleInstance::Claim::handedOver);
        QTRY_COMPARE(shown.size(), 1);
    }

    // A socket left by a killed instance does not stop the next one; nor does a missing folder
    // stop the app (it runs without the guard).
    void staleSocketAndMissingFolder()
    {
        QTemporaryDir dir;
        {
            SingleInstance probe(dir.path());
            QVERIFY(makeStaleSocket(probe.socketPath()));
        }
        SingleInstance next(dir.path());
        QCOMPARE(next.claim(), SingleInstance::Claim::first);

        SingleInstance nowhere(dir.filePath(QStringLiteral("missing")));
        QCOMPARE(nowhere.claim(), SingleInstance::Claim::unavailable);
    }

    // The real program, twice in one session: the second launch ends at once with success and
    // the first is asked for its window.
    void secondLaunchOfTheProgram()
    {
        QTemporaryDir session;
        QVERIFY(QFile::setPermissions(session.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), session.path());
        env.insert(QStringLiteral("HOME"), session.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), session.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        const QString program = QStringLiteral(MERLON_BINARY_DIR "/bin/merlon_vpn");
        const QStringList arguments{QStringLiteral("--hidden"), QStringLiteral("--tunnel-socket"),
                                    QStringLiteral("/nonexistent/tunneld.sock")};

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(program, arguments);
        QVERIFY(first.waitForStarted());
        const QString socket = SingleInstance(session.path()).socketPath();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 30000);

        QProcess second;
        second.setProcessEnvironment(env);
        second.start(program, arguments);
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);

        QByteArray firstLog;
        QTRY_VERIFY_WITH_TIMEOUT((firstLog += first.readAllStandardError()).contains("another launch asked for the window"),
                                 30000);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        if (!first.waitForFinished(10000)) {
            first.kill();
            first.waitForFinished();
        }
    }
};

QTEST_MAIN(TestDesktopSession)
#include "tst_desktop_session.moc"
