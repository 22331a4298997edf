// How the app behaves in a desktop session: one instance per user (a second launch shows the
// first one's window and ends), and closing the window on a desktop without a tray quits
// (explained once) instead of leaving a hidden window nobody can bring back.
#include "main_window.h"
#include "single_instance.h"
#include "window_close_behaviour.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstring>
#include <thread>

using namespace Qt::StringLiterals;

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

// The explanation a close behaviour shows, as the message box it is.
QMessageBox *box(const WindowCloseBehaviour &behaviour)
{
    return qobject_cast<QMessageBox *>(behaviour.explanation());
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
            QVERIFY(box(first));
            box(first)->done(QMessageBox::Ok);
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
            QCOMPARE(box(behaviour)->text(), WindowCloseBehaviour::explanationText);
            window.close(); // while it is shown, another close adds nothing
            QCOMPARE(quits, 0);
            box(behaviour)->done(QMessageBox::Ok);
            QCOMPARE(quits, 1);
        }
    }

    // Started without Widgets (its session had a StatusNotifierItem panel, gone since): the
    // first close without a tray says why in a notification and quits once it is out.
    void closeWithoutTrayOrWidgetsNotifies()
    {
        QTemporaryDir dir;
        MainWindow window;
        window.show();
        int quits = 0;
        QStringList said;
        std::function<void()> sent;
        WindowCloseBehaviour::Environment environment{[] { return false; }, [&quits] { ++quits; },
                                                      dir.filePath(QStringLiteral("settings.ini"))};
        environment.notify = [&](const QString &text, std::function<void()> done) {
            said << text;
            sent = std::move(done);
        };
        environment.widgets = [] { return nullptr; };
        WindowCloseBehaviour behaviour(&window, environment);
        window.setCloseHandler([&behaviour] { behaviour.closeRequested(); });
        window.close();
        window.close(); // while it goes out, another close adds nothing
        QCOMPARE(said, QStringList{WindowCloseBehaviour::explanationText});
        QVERIFY(!behaviour.explanation());
        QCOMPARE(quits, 0);
        sent();
        QCOMPARE(quits, 1);
    }

    // Two launches in one session: the second hands over to the first, which is asked to show
    // its window with the second's activation token (one a launcher can plausibly hand out).
    // The second runs on its own thread, as in its own process, while the first answers on the
    // event loop.
    void secondLaunchHandsOver_data()
    {
        QTest::addColumn<QString>("launchToken");
        QTest::addColumn<QString>("forwarded");
        QTest::newRow("no token") << QString() << QString();
        QTest::newRow("token") << u"sway-4f2c9e1a_5b7d/ok=="_s << u"sway-4f2c9e1a_5b7d/ok=="_s;
        QTest::newRow("token with a space") << u"a b"_s << QString();
        QTest::newRow("token with a newline") << u"a\nshow"_s << QString();
        QTest::newRow("token too long") << QString(256, u'x') << QString();
    }

    void secondLaunchHandsOver()
    {
        QFETCH(QString, launchToken);
        QFETCH(QString, forwarded);
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QSignalSpy shown(&first, &SingleInstance::showRequested);
        QCOMPARE(first.claim(), SingleInstance::Claim::first);

        std::atomic<int> second{-1};
        std::thread launch([&] { second = int(SingleInstance(dir.path()).claim(launchToken)); });
        QTRY_VERIFY(second != -1);
        launch.join();
        QCOMPARE(SingleInstance::Claim(int(second)), SingleInstance::Claim::handedOver);
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), forwarded);
    }

    // What any process of the user may write to the socket: only "show" with at most one
    // plausible token asks for the window; anything else is dropped unanswered.
    void hostileRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("shows");
        QTest::newRow("show") << QByteArray("show\n") << true;
        QTest::newRow("show with token") << QByteArray("show abc\n") << true;
        QTest::newRow("two tokens") << QByteArray("show a b\n") << false;
        QTest::newRow("control character") << QByteArray("show a\x01" "b\n") << false;
        QTest::newRow("other verb") << QByteArray("quit\n") << false;
        QTest::newRow("endless line") << QByteArray(4096, 'x') << false;
    }

    void hostileRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, shows);
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        QSignalSpy shown(&first, &SingleInstance::showRequested);
        QCOMPARE(first.claim(), SingleInstance::Claim::first);

        QLocalSocket client;
        client.connectToServer(first.socketPath());
        QVERIFY(client.waitForConnected(10000));
        client.write(request);
        // The instance either answers "ok" or closes the connection: wait for either.
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine() || client.state() == QLocalSocket::UnconnectedState, 30000);
        QCOMPARE(client.canReadLine(), shows);
        QCOMPARE(shown.size(), shows ? 1 : 0);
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

    // An instance that does not answer (stopped, swapping) still owns its socket: a second
    // launch leaves its request queued there and ends instead of taking the socket over; the
    // first shows its window once it runs again.
    void stoppedInstanceKeepsItsSocket()
    {
        QTemporaryDir session;
        QProcess first;
        QVERIFY(startProgram(first, session.path()));
        const QString socket = SingleInstance(session.path()).socketPath();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 30000);
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(socket).constData(), &before), 0);

        QCOMPARE(::kill(pid_t(first.processId()), SIGSTOP), 0);
        QProcess second;
        QVERIFY(startProgram(second, session.path()));
        const bool ended = second.waitForFinished(60000);
        struct stat after {};
        const bool socketKept = ::stat(QFile::encodeName(socket).constData(), &after) == 0 && after.st_ino == before.st_ino;
        QCOMPARE(::kill(pid_t(first.processId()), SIGCONT), 0);
        if (!ended) {
            second.kill();
            second.waitForFinished();
        }
        QVERIFY2(ended, "the second launch runs beside the stopped instance");
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(socketKept, "the live instance's socket was replaced");

        QByteArray firstLog;
        QTRY_VERIFY_WITH_TIMEOUT((firstLog += first.readAllStandardError()).contains("another launch asked for the window"),
                                 30000);
        stopProgram(first);
    }

    // The real program, twice in one session: the second launch ends at once with success and
    // the first is asked for its window.
    void secondLaunchOfTheProgram()
    {
        QTemporaryDir session;
        QProcess first;
        QVERIFY(startProgram(first, session.path()));
        const QString socket = SingleInstance(session.path()).socketPath();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 30000);

        QProcess second;
        QVERIFY(startProgram(second, session.path()));
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);

        QByteArray firstLog;
        QTRY_VERIFY_WITH_TIMEOUT((firstLog += first.readAllStandardError()).contains("another launch asked for the window"),
                                 30000);
        QCOMPARE(first.state(), QProcess::Running);
        stopProgram(first);
    }

private:
    // The app, hidden, offscreen, in a session of its own whose runtime folder is `session`.
    static bool startProgram(QProcess &process, const QString &session)
    {
        QFile::setPermissions(session, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), session);
        env.insert(QStringLiteral("HOME"), session);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), session + QStringLiteral("/config"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(MERLON_BINARY_DIR "/bin/merlon_vpn"),
                      {QStringLiteral("--hidden"), QStringLiteral("--tunnel-socket"),
                       QStringLiteral("/nonexistent/tunneld.sock")});
        return process.waitForStarted();
    }

    static void stopProgram(QProcess &process)
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }
};

QTEST_MAIN(TestDesktopSession)
#include "tst_desktop_session.moc"
