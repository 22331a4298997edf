// The real program: the host starts the engine, the engine loads the App library, start-up
// runs to the root application and the window draws the login screen (a new keyring holds no
// session).
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "merlon_build_settings.h"

class TestAppProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --version says which kind of build this is, and never where its services live: their
    // addresses are the deployment's, not the user's business.
    void versionLineNamesNoAddress()
    {
        QProcess app;
        app.start(QStringLiteral(MERLON_BINARY_DIR "/bin/merlon_vpn"), {QStringLiteral("--version")});
        QVERIFY(app.waitForFinished(30000));
        QCOMPARE(app.exitCode(), 0);
        const QString out = QString::fromUtf8(app.readAllStandardOutput()).trimmed();
        QCOMPARE(out, QStringLiteral("merlon_vpn %1 (%2)")
                          .arg(QLatin1String(merlon::settings::version),
                               merlon::settings::localDemo ? QStringLiteral("version de démonstration locale")
                                                           : QStringLiteral("version de production")));
        for (const char *address : {merlon::settings::backendUrl, merlon::settings::apiBaseUrl})
            QVERIFY2(!out.contains(QLatin1String(address)), qPrintable(out));
        QVERIFY2(!out.contains(QLatin1String("://")), qPrintable(out));
    }

    void startsToLoginScreen_data()
    {
        QTest::addColumn<bool>("marks");
        QTest::newRow("start-up marks off") << false;
        QTest::newRow("start-up marks on") << true;
    }

    // The start-up marks of the benchmark ledger print nothing unless asked for; asked for,
    // every phase boundary comes once, in order, before the frame, and the memory map at that
    // frame is copied where the ledger said.
    void startsToLoginScreen()
    {
        QFETCH(bool, marks);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString smapsCopy = dir.filePath(QStringLiteral("smaps"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("MERLON_BENCH_PHASES"));
        env.remove(QStringLiteral("MERLON_BENCH_SMAPS"));
        if (marks) {
            env.insert(QStringLiteral("MERLON_BENCH_PHASES"), QStringLiteral("1"));
            env.insert(QStringLiteral("MERLON_BENCH_SMAPS"), smapsCopy);
        }
        QProcess app;
        app.setProcessEnvironment(env);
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

        QStringList phases;
        qint64 previous = 0;
        static const QRegularExpression line(QStringLiteral("^(phase|drawn) name=(\\S+) monotonic_ns=(\\d+)"),
                                             QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(out); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const qint64 ns = m.captured(3).toLongLong();
            QVERIFY2(ns >= previous, qPrintable(out));
            previous = ns;
            phases << (m.captured(1) == QLatin1String("drawn") ? QStringLiteral("drawn") : m.captured(2));
        }
        if (!marks) {
            QCOMPARE(phases, QStringList{QStringLiteral("drawn")});
            QVERIFY(!QFile::exists(smapsCopy));
            return;
        }
        const QStringList expected = QStringLiteral("main app_object options window app_library plugins qml_types "
                                                    "keychain tray components layout drawn").split(QLatin1Char(' '));
        QCOMPARE(phases, expected);
        QFile smaps(smapsCopy);
        QVERIFY(smaps.open(QIODevice::ReadOnly));
        const QByteArray map = smaps.readAll();
        QVERIFY(map.contains("Pss:"));
        QVERIFY(map.contains("libApp.so"));
    }
};

QTEST_GUILESS_MAIN(TestAppProcess)
#include "tst_app_process.moc"
