// merlon-vpn-cli on a machine without a session bus, against the real dev backend: every
// command that keeps something refuses, with what to do, until the file store is chosen; then
// every command works on the file store, whose modes are checked. The switch between the file
// store and the keychain (the private one of with_keychain.sh) keeps the session when a keychain
// appears, and asks for a new sign-in when it goes.
//
// The CLI runs with DBUS_SESSION_BUS_ADDRESS, DISPLAY and WAYLAND_DISPLAY removed and
// XDG_RUNTIME_DIR pointing at an empty folder; initTestCase checks that no session bus answers
// there. HOME and XDG_DATA_HOME are the test's own, so the file store lives in its folder.
#include "cli_process.h"
#include "../tunnel/fake_helper.h"
#include "devbackend_fixture.h"
#include "wait.h"

#include "auth_client.h"
#include "exit_codes.h"
#include "keychain_store.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

using namespace merlon;
using namespace merlon::cli;
using merlon::test::CliRun;
using merlon::test::runCli;
using merlon::test::DevBackend;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

const QString whatToDo = QStringLiteral("Ouvrez une session de bureau ou démarrez un trousseau");
const QString chooseFile = QStringLiteral("merlon-vpn-cli store file");
const QString unencrypted = QStringLiteral("NON chiffrées");

} // namespace

class TestCliFileStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void withoutAChoiceEveryCommandSaysWhatToDo_data();
    void withoutAChoiceEveryCommandSaysWhatToDo();
    void everyCommandOnTheFileStore();
    void aKeychainThatAppearsTakesTheEntries();
    void goingBackToTheKeychainMovesTheEntriesOrRefuses();

private:
    enum class Bus { none, keychain };
    CliRun run(QStringList arguments, Bus bus = Bus::none, const QByteArray &input = {},
               const QString &socket = {});
    QJsonObject status(Bus bus = Bus::none);
    void signIn(Bus bus = Bus::none);
    QString folder() const { return m_data->filePath(QStringLiteral("merlon-vpn")); }
    QString secretsPath() const { return QDir(folder()).filePath(QStringLiteral("secrets.json")); }

    std::unique_ptr<DevBackend> m_backend;
    QTemporaryDir m_runtime;
    std::unique_ptr<QTemporaryDir> m_data;
    QString m_missingSocket;
};

void TestCliFileStore::initTestCase()
{
    m_backend = std::make_unique<DevBackend>();
    QVERIFY2(m_backend->start(), qPrintable(m_backend->error()));
    QVERIFY(m_runtime.isValid());
    m_missingSocket = m_runtime.filePath(QStringLiteral("absent/no-helper.sock"));

    // The environment the CLI gets really has no session bus: the bus's own client fails.
    QProcess probe;
    m_data = std::make_unique<QTemporaryDir>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                              QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                                              QStringLiteral("org.freedesktop.DBus.ListNames")});
    if (!probe.waitForStarted())
        QSKIP("dbus-send is missing (package dbus-bin)");
    QVERIFY(probe.waitForFinished(60000));
    QVERIFY2(probe.exitCode() != 0, "a session bus answers where the CLI runs");
}

void TestCliFileStore::cleanupTestCase() { m_backend.reset(); }

void TestCliFileStore::init()
{
    // Every test starts on a machine where nothing was chosen or kept.
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
}

CliRun TestCliFileStore::run(QStringList arguments, Bus bus, const QByteArray &input, const QString &socket)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_data->path());
    env.insert(QStringLiteral("HOME"), m_data->path());
    if (bus == Bus::none) {
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    }
    arguments += {QStringLiteral("--backend-url"), m_backend->baseUrl().toString(),
                  QStringLiteral("--api-url"), m_backend->baseUrl().toString(),
                  QStringLiteral("--anon-key"), m_backend->anonKey(),
                  QStringLiteral("--tunnel-socket"), socket.isEmpty() ? m_missingSocket : socket};
    // The event loop runs meanwhile, for the fake helper.
    return runCli(QStringLiteral(MERLON_CLI), arguments, input, env);
}

QJsonObject TestCliFileStore::status(Bus bus)
{
    const CliRun r = run({QStringLiteral("status"), QStringLiteral("--json")}, bus);
    if (r.exitCode != exitSuccess)
        qWarning().noquote() << r.err;
    return QJsonDocument::fromJson(r.out.toUtf8()).object();
}

void TestCliFileStore::signIn(Bus bus)
{
    const CliRun r = run({QStringLiteral("login"), DevBackend::demoEmail()}, bus, DevBackend::demoPassword().toUtf8() + '\n');
    QVERIFY2(r.exitCode == exitSuccess, qPrintable(r.err));
}

void TestCliFileStore::withoutAChoiceEveryCommandSaysWhatToDo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("login") << QStringList{QStringLiteral("login"), DevBackend::demoEmail()}
                           << DevBackend::demoPassword().toUtf8() + '\n';
    QTest::newRow("status") << QStringList{QStringLiteral("status")} << QByteArray();
    QTest::newRow("consent") << QStringList{QStringLiteral("consent"), QStringLiteral("--accept")} << QByteArray();
    QTest::newRow("connect") << QStringList{QStringLiteral("connect")} << QByteArray();
    QTest::newRow("logout") << QStringList{QStringLiteral("logout")} << QByteArray();
    QTest::newRow("device") << QStringList{QStringLiteral("device")} << QByteArray();
    QTest::newRow("regenerate-keys") << QStringList{QStringLiteral("regenerate-keys"), QStringLiteral("--yes")}
                                     << QByteArray();
    QTest::newRow("store") << QStringList{QStringLiteral("store")} << QByteArray();
}

void TestCliFileStore::withoutAChoiceEveryCommandSaysWhatToDo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    const CliRun r = run(arguments, Bus::none, input);
    QCOMPARE(r.exitCode, int(exitServiceError));
    QVERIFY2(r.err.contains(whatToDo) && r.err.contains(chooseFile), qPrintable(r.err));
    // Nothing was written anywhere on the way.
    QVERIFY(!QFile::exists(folder()));
}

void TestCliFileStore::everyCommandOnTheFileStore()
{
    CliRun r = run({QStringLiteral("store"), QStringLiteral("file")});
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(QStringLiteral("En service\u00a0: fichier ") + secretsPath()));
    QVERIFY2(r.err.contains(unencrypted), qPrintable(r.err));
    QCOMPARE(modeOf(folder()), mode_t(0700));

    QCOMPARE(status().value(QStringLiteral("signed_in")), QJsonValue(false));

    r = run({QStringLiteral("login"), DevBackend::demoEmail()}, Bus::none, DevBackend::demoPassword().toUtf8() + '\n');
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(QStringLiteral("Connecté\u00a0: demo@merlon.test")));
    QVERIFY2(r.err.contains(unencrypted), qPrintable(r.err));
    QCOMPARE(modeOf(secretsPath()), mode_t(0600));
    for (const QFileInfo &entry : QDir(folder()).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        QVERIFY2((modeOf(entry.filePath()) & 077) == 0, qPrintable(entry.fileName()));

    r = run({QStringLiteral("consent"), QStringLiteral("--accept")});
    QCOMPARE(r.exitCode, int(exitSuccess));

    r = run({QStringLiteral("device"), QStringLiteral("--json")});
    QCOMPARE(r.exitCode, int(exitSuccess));
    const QJsonObject device = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QVERIFY(!device.value(QStringLiteral("device_id")).toString().isEmpty());

    r = run({QStringLiteral("regenerate-keys"), QStringLiteral("--yes")});
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(device.value(QStringLiteral("device_id")).toString()));
    QVERIFY(!r.out.contains(device.value(QStringLiteral("public_key")).toString()));

    // The tunnel: a helper at the socket boundary that reports the stages.
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    helper.eventsBefore.insert(QStringLiteral("start"), {QStringLiteral("prepare"), QStringLiteral("connecting"),
                                                         QStringLiteral("connected")});
    r = run({QStringLiteral("connect")}, Bus::none, {}, helper.path());
    QVERIFY2(r.exitCode == exitSuccess, qPrintable(r.err));
    QVERIFY(r.out.contains(QStringLiteral("VPN connecté")));

    helper.stage = QStringLiteral("connected");
    r = run({QStringLiteral("status"), QStringLiteral("--json")}, Bus::none, {}, helper.path());
    QCOMPARE(r.exitCode, int(exitSuccess));
    const QJsonObject up = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QCOMPARE(up.value(QStringLiteral("signed_in")), QJsonValue(true));
    QCOMPARE(up.value(QStringLiteral("consent")), QJsonValue(true));
    QCOMPARE(up.value(QStringLiteral("connected")), QJsonValue(true));
    QCOMPARE(up.value(QStringLiteral("device_id")), device.value(QStringLiteral("device_id")));

    r = run({QStringLiteral("disconnect")}, Bus::none, {}, helper.path());
    QCOMPARE(r.exitCode, int(exitSuccess));
    r = run({QStringLiteral("logout")}, Bus::none, {}, helper.path());
    QCOMPARE(r.exitCode, int(exitSuccess));
    QCOMPARE(helper.ops().count(QStringLiteral("start")), 1);
    QCOMPARE(helper.ops().count(QStringLiteral("stop")), 2);
    QCOMPARE(status().value(QStringLiteral("signed_in")), QJsonValue(false));
    // The sign-out deleted the session's entry; the identity and the consent flag stay.
    QFile secrets(secretsPath());
    QVERIFY(secrets.open(QIODevice::ReadOnly));
    const QJsonObject kept = QJsonDocument::fromJson(secrets.readAll()).object();
    QVERIFY(!kept.contains(AuthClient::sessionStorageKey()));
    QVERIFY(kept.contains(QStringLiteral("merlon_device_id")));

    r = run({QStringLiteral("store")});
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(QStringLiteral("En service\u00a0: fichier ")));

    // Nothing secret on the terminal, and the store file is still the owner's alone.
    QVERIFY(!r.out.contains(DevBackend::demoPassword()));
    QCOMPARE(modeOf(secretsPath()), mode_t(0600));
}

void TestCliFileStore::aKeychainThatAppearsTakesTheEntries()
{
    QCOMPARE(run({QStringLiteral("store"), QStringLiteral("file")}).exitCode, int(exitSuccess));
    signIn();
    QCOMPARE(status().value(QStringLiteral("signed_in")), QJsonValue(true));
    const QString deviceId = status().value(QStringLiteral("device_id")).toString();

    // A keyring answers now: the session and the rest move into it, the file goes.
    const CliRun moved = run({QStringLiteral("status"), QStringLiteral("--json")}, Bus::keychain);
    QCOMPARE(moved.exitCode, int(exitSuccess));
    QVERIFY2(moved.err.contains(QStringLiteral("y ont été déplacés")), qPrintable(moved.err));
    const QJsonObject inKeychain = QJsonDocument::fromJson(moved.out.toUtf8()).object();
    QCOMPARE(inKeychain.value(QStringLiteral("signed_in")), QJsonValue(true));
    QCOMPARE(inKeychain.value(QStringLiteral("device_id")).toString(), deviceId);
    QVERIFY(!QFile::exists(secretsPath()));
    KeychainStore keychain;
    QVERIFY(!merlon::test::waitFor(keychain.read(AuthClient::sessionStorageKey())).value_or(QString()).isEmpty());

    // The keyring gone again: its entries are out of reach, the user signs in again.
    const CliRun without = run({QStringLiteral("status")});
    QCOMPARE(without.exitCode, int(exitSuccess));
    QCOMPARE(status().value(QStringLiteral("signed_in")), QJsonValue(false));
    signIn();
    QCOMPARE(status().value(QStringLiteral("signed_in")), QJsonValue(true));

    // Leave the shared keychain signed out for the next test.
    QCOMPARE(run({QStringLiteral("logout")}, Bus::keychain).exitCode, int(exitSuccess));
}

void TestCliFileStore::goingBackToTheKeychainMovesTheEntriesOrRefuses()
{
    QCOMPARE(run({QStringLiteral("store"), QStringLiteral("file")}).exitCode, int(exitSuccess));
    signIn();

    // No keyring to take the entries: the file stays chosen and whole.
    const QByteArray before = [this] {
        QFile f(secretsPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    CliRun r = run({QStringLiteral("store"), QStringLiteral("keychain")});
    QCOMPARE(r.exitCode, int(exitServiceError));
    QVERIFY2(r.err.contains(QStringLiteral("reste choisi")), qPrintable(r.err));
    QFile kept(secretsPath());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), before);
    QCOMPARE(status().value(QStringLiteral("signed_in")), QJsonValue(true));

    // With a keyring the entries move and the choice is taken back.
    r = run({QStringLiteral("store"), QStringLiteral("keychain")}, Bus::keychain);
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(QStringLiteral("En service\u00a0: trousseau")));
    QVERIFY(!QFile::exists(secretsPath()));
    QVERIFY(!QFile::exists(QDir(folder()).filePath(QStringLiteral("store"))));
    QCOMPARE(status(Bus::keychain).value(QStringLiteral("signed_in")), QJsonValue(true));

    // Without a keyring now, nothing silently starts an empty file store: the CLI says what to do.
    r = run({QStringLiteral("status")});
    QCOMPARE(r.exitCode, int(exitServiceError));
    QVERIFY(r.err.contains(chooseFile));

    QCOMPARE(run({QStringLiteral("logout")}, Bus::keychain).exitCode, int(exitSuccess));
}

QTEST_GUILESS_MAIN(TestCliFileStore)
#include "tst_cli_file_store.moc"
