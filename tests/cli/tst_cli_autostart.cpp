// merlon-vpn-cli autostart on|off and --version, run as processes: the autostart entry appears
// in the user's XDG autostart folder (a private one here), valid and starting the app hidden,
// and goes away again; --version says which kind of build this is.
#include "autostart_entry.h"
#include "merlon_build_settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Runs the built CLI as child processes, and calls AutostartEntry directly where a test must
// choose the program path itself. Both routes are pointed at one temporary configuration folder
// through XDG_CONFIG_HOME, so what one test leaves there is seen by the next. onAndOff is declared
// first because its first step expects no entry; later tests remove a leftover entry or end with
// `off`. Tests with a _data twin run once per row of its table.
class TestCliAutostart : public QObject {
    Q_OBJECT

    struct Run {
        // Stays -1 when the CLI did not finish, so the tests' comparison with 0 fails instead of
        // passing on an empty result.
        int exitCode = -1;
        QString out;
        QString err;
    };

    Run run(const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without this the CLI would act on the real autostart folder of whoever runs the tests.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        // The tests expect accented French messages even under LANG=C, and the output is decoded
        // as UTF-8 below.
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(MERLON_CLI), arguments);
        // False after 30 seconds, and also when the program could not be started; both give the
        // default Run.
        if (!process.waitForFinished(30000))
            return {};
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    QString entryPath() const { return m_config.filePath(QStringLiteral("autostart/com.varnel.merlonVpn.desktop")); }

    // Deleted with its contents when the test object goes, entries included.
    QTemporaryDir m_config;

private slots:
    // Each step runs in the same private configuration folder, in this order.
    void onAndOff()
    {
        // A folder that could not be created has an empty path, and an empty XDG_CONFIG_HOME
        // counts as unset in the XDG rules.
        QVERIFY(m_config.isValid());
        struct Step {
            const char *command;
            bool entryAfter;
            const char *says;
        };
        // The messages tell a real removal from one with nothing to do: the fourth step removes
        // the entry, the first and fifth find none, yet all exit with 0.
        const Step steps[] = {
            {"off", false, "déjà désactivé"},
            {"on", true, "Démarrage automatique activé"},
            {"on", true, "Démarrage automatique activé"}, // again: rewritten, still one entry
            {"off", false, "Démarrage automatique désactivé."},
            {"off", false, "déjà désactivé"},
        };
        for (const Step &step : steps) {
            const Run r = run({QStringLiteral("autostart"), QString::fromLatin1(step.command)});
            QCOMPARE(r.exitCode, 0);
            QVERIFY2(r.out.contains(QString::fromUtf8(step.says)), qPrintable(r.out + r.err));
            QCOMPARE(QFile::exists(entryPath()), step.entryAfter);
            // Counting the files shows that the second `on` left no other file beside the entry.
            if (step.entryAfter)
                QCOMPARE(QDir(m_config.filePath(QStringLiteral("autostart"))).entryList(QDir::Files).size(), 1);
        }
    }

    // The entry starts the app built beside the CLI, hidden, and is a valid desktop entry.
    void entryStartsTheAppHidden()
    {
        QCOMPARE(run({QStringLiteral("autostart"), QStringLiteral("on")}).exitCode, 0);
        QFile entry(entryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        // The app is expected under this name in the CLI's own folder, as an absolute path.
        const QString app = QFileInfo(QStringLiteral(MERLON_CLI)).absoluteDir().filePath(QStringLiteral("merlon_vpn"));
        // The newlines on both sides make this a match of the whole line. The path is expected
        // unquoted, so the build folder must need no quoting.
        QVERIFY2(text.contains(QStringLiteral("\nExec=%1 --hidden\n").arg(app)), qPrintable(text));
        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        // The validator is optional: where it is not installed, the test rests on the Exec line
        // alone.
        if (!validator.isEmpty()) {
            QProcess check;
            check.start(validator, {entryPath()});
            QVERIFY(check.waitForFinished(30000));
            QVERIFY2(check.exitCode() == 0, check.readAllStandardOutput().constData());
        }
        QCOMPARE(run({QStringLiteral("autostart"), QStringLiteral("off")}).exitCode, 0);
    }

    // Paths that need quoting in an Exec line keep working.
    void execQuoting_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/merlon_vpn" << "Exec=/usr/bin/merlon_vpn --hidden";
        QTest::newRow("space") << "/opt/Merlon VPN/merlon_vpn" << "Exec=\"/opt/Merlon VPN/merlon_vpn\" --hidden";
        // Read without the C++ escapes, the line holds a\\"b\\$c. Quoting puts one backslash
        // before the quote and the dollar, and the string escaping of desktop files doubles it; a
        // reader undoes the two in reverse order.
        QTest::newRow("quote and dollar") << "/opt/a\"b$c/merlon_vpn"
                                          << "Exec=\"/opt/a\\\\\"b\\\\$c/merlon_vpn\" --hidden";
        // A single % starts a field code in an Exec line, so a literal one is doubled. It needs no
        // quotes around the path.
        QTest::newRow("percent") << "/opt/100%/merlon_vpn" << "Exec=/opt/100%%/merlon_vpn --hidden";
    }

    void execQuoting()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        const QString text = QString::fromUtf8(merlon::AutostartEntry::contents(program));
        QVERIFY2(text.contains(QLatin1Char('\n') + exec + QLatin1Char('\n')), qPrintable(text));
    }

    // A control character in the program path could end the Exec line and add keys of its own
    // (a second Exec= that the desktop would run): refused, nothing written.
    void refusesControlCharactersInThePath_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("newline") << "/opt/x\nExec=/tmp/evil/merlon_vpn";
        QTest::newRow("carriage return") << "/opt/x\rExec=/tmp/evil/merlon_vpn";
        QTest::newRow("tab") << "/opt/x\t/merlon_vpn";
        // The slash ends the hex escape, since it is no hex digit.
        QTest::newRow("escape") << "/opt/x\x1b/merlon_vpn";
        // 0x7f lies above the printable characters, so a check for codes below 0x20 alone would
        // miss this row.
        QTest::newRow("delete") << "/opt/x\x7f/merlon_vpn";
    }

    void refusesControlCharactersInThePath()
    {
        QFETCH(QString, program);
        // enable() runs in this process, so the variable that run() gives its child has to be set
        // here too.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        QFile::remove(entryPath());
        const QString error = merlon::AutostartEntry::enable(program);
        QVERIFY2(error.contains(QStringLiteral("caractère de contrôle")), qPrintable(error));
        // exists() follows links and is false for a dangling one, hence the separate isSymLink().
        QVERIFY(!QFileInfo(entryPath()).exists() && !QFileInfo(entryPath()).isSymLink());
        // Hidden files count too, so a temporary file left behind would fail the test. A folder
        // that was never created lists as empty and passes.
        QVERIFY(QDir(m_config.filePath(QStringLiteral("autostart")))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    }

    // An entry that is a symlink is replaced by `on` and removed by `off`: what it points at is
    // never created, written or removed.
    void neverWritesThroughALink_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("a link to a file of the user's") << true;
        QTest::newRow("a dangling link") << false;
    }

    void neverWritesThroughALink()
    {
        QFETCH(bool, targetExists);
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("notes.txt"));
        const QByteArray notes = "the user's own notes\n";
        if (targetExists) {
            // Local to this block, so the notes are flushed and closed before the CLI starts.
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(notes);
        }
        QVERIFY(QDir().mkpath(QFileInfo(entryPath()).path()));
        // QFile::link() fails when the name is already taken.
        QFile::remove(entryPath());
        QVERIFY(QFile::link(target, entryPath()));
        const Run on = run({QStringLiteral("autostart"), QStringLiteral("on")});
        QVERIFY2(on.exitCode == 0, qPrintable(on.err));
        const QFileInfo entry(entryPath());
        // isFile() follows links and would be true for a link to the notes; isSymLink() shows that
        // the link itself was replaced.
        QVERIFY(entry.isFile() && !entry.isSymLink());
        QFile f(target);
        if (targetExists) {
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), notes);
            f.close();
        } else {
            QVERIFY(!f.exists());
        }
        QCOMPARE(run({QStringLiteral("autostart"), QStringLiteral("off")}).exitCode, 0);
        QVERIFY(!QFileInfo(entryPath()).exists() && !QFileInfo(entryPath()).isSymLink());
        // One comparison for both rows: the existing notes are still there, the missing target is
        // still missing.
        QCOMPARE(QFile::exists(target), targetExists);
    }

    void versionSaysTheKindOfBuild()
    {
        const Run r = run({QStringLiteral("--version")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("merlon-vpn-cli ") + QString::fromUtf8(merlon::settings::versionLine));
        // Exactly one of the two phrases may appear, chosen by localDemo.
        QCOMPARE(r.out.contains(QStringLiteral("démonstration locale")), merlon::settings::localDemo);
        QCOMPARE(r.out.contains(QStringLiteral("version de production")), !merlon::settings::localDemo);
    }
};

QTEST_GUILESS_MAIN(TestCliAutostart)
#include "tst_cli_autostart.moc"
