// The real program: the host starts the engine, the engine loads the App library, start-up
// runs to the root application and the window draws the login screen (a new keyring holds no
// session).
#include <QProcess>
#include <QtTest>

class TestAppProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startsToLoginScreen()
    {
        QProcess app;
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.start(QStringLiteral("bash"),
                  {QStringLiteral(MERLON_SOURCE_DIR "/tests/support/with_keychain.sh"),
                   QStringLiteral(MERLON_BINARY_DIR "/bin/merlon_vpn"), QStringLiteral("--bench-drawn"), QStringLiteral("loginScreen"),
                   QStringLiteral("--tunnel-socket"), QStringLiteral("/nonexistent/tunneld.sock")});
        QVERIFY(app.waitForStarted());
        if (!app.waitForFinished(60000)) {
            app.kill();
            app.waitForFinished();
            QFAIL(qPrintable(QStringLiteral("no login screen drawn; stderr: ") + QString::fromUtf8(app.readAllStandardError())));
        }
        const QString out = QString::fromUtf8(app.readAllStandardOutput());
        QVERIFY2(app.exitCode() == 0, qPrintable(QString::fromUtf8(app.readAllStandardError())));
        QVERIFY2(out.contains(QStringLiteral("drawn name=loginScreen monotonic_ns=")), qPrintable(out));
    }
};

QTEST_GUILESS_MAIN(TestAppProcess)
#include "tst_app_process.moc"
