// merlon-vpn-cli as a process, against the real dev backend, in the private keychain that the
// test runs in (with_keychain.sh). The tunnel helper is either absent (a socket path where
// nothing listens) or, for its fault cases, a fake helper at the socket boundary; the real
// tunnel is cli_tunnel_e2e.sh's business.
#include "cli_process.h"
#include "tunnel_helper_messages.h"
#include "../tunnel/fake_helper.h"
#include "devbackend_fixture.h"
#include "wait.h"

#include "auth_client.h"
#include "device_identity_service.h"
#include "exit_codes.h"
#include "keychain_store.h"
#include "vpn_consent_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace merlon;
using namespace merlon::cli;
using merlon::test::CliRun;
using merlon::test::runCli;
using merlon::test::DevBackend;

namespace {

// A 127.0.0.1 port where nothing listens.
int deadPort()
{
    // Port 0 lets the system pick a free port. The number is read while the server still listens;
    // the server is then destroyed on return, which closes the port, so a connection to it is
    // refused. The port is not reserved, so use it right away.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void helpListsExitCodes();
    void usageErrorsExitTwo();
    void notSignedInRefusals_data();
    void notSignedInRefusals();
    void statusSignedOut();
    void loginFailures_data();
    void loginFailures();
    void loginNeedsAPassword();
    void loginKeepsTheSession();
    void guiSeesTheCliSession();
    void cliSeesTheGuiSession();
    void appKeepsTheSessionTheCliRefreshed();
    void revokedKeptSessionSignsOutCleanly();
    void consentDeclinedThenAccepted();
    void connectWithoutConsent();
    void connectServiceErrors_data();
    void connectServiceErrors();
    void connectTunnelErrors_data();
    void connectTunnelErrors();
    void connectOutsideTheGroup_data();
    void connectOutsideTheGroup();
    void statusSignedIn();
    void statusShowsTheHelpersStage_data();
    void statusShowsTheHelpersStage();
    void statusSaysTrafficIsHeldWhenNoTunnelRuns();
    void statusWithoutTheHelper_data();
    void statusWithoutTheHelper();
    void watchFollowsStagesUntilInterrupted();
    void watchEndsWhenTheHelperDies();
    void disconnectWithoutHelper();
    void deviceShowsNoPrivateKey();
    void regenerateKeysAsksFirst();
    void logoutStopsTheTunnelFirst();
    void logoutIgnoresAFailedStop();

private:
    // Runs the CLI with the backend options and `socket` as the helper's socket; `input` is
    // its standard input (closed afterwards). The event loop runs meanwhile (fake helper).
    CliRun run(QStringList arguments, const QByteArray &input = {}, const QString &socket = {},
               const DevBackend *backend = nullptr);
    QStringList backendArguments(const QString &socket, const DevBackend *backend = nullptr) const;
    void signIn(const QString &email = DevBackend::demoEmail(),
                const QString &password = DevBackend::demoPassword());
    void signOutQuietly();
    void acceptConsentFor(const QString &email);
    void ageKeptSession(std::optional<QString> kept = std::nullopt);
    // Gives the id of the kept session's user, or an empty string when no session is kept or it
    // belongs to another account. Tests also use the empty answer as proof that nobody is signed
    // in.
    QString userIdOf(const QString &email);
    QJsonObject statusJson(const QString &socket = {});

    std::unique_ptr<DevBackend> m_backend;
    QTemporaryDir m_dir;
    // A path in the test's own folder where no socket is created: commands run without a socket
    // argument find no helper there.
    QString m_missingSocket;
    // The same keychain that the CLI processes use, so a test can read, prepare or damage what a
    // command kept, and an AuthClient built on it stands for the desktop app.
    KeychainStore m_store;
};

void TestCli::initTestCase()
{
    // A failure here stops the whole run, since Qt Test calls no test function after a failed
    // initTestCase(). The tests can thus use m_backend without checking it.
    m_backend = std::make_unique<DevBackend>();
    QVERIFY2(m_backend->start(), qPrintable(m_backend->error()));
    m_missingSocket = m_dir.filePath(QStringLiteral("no-helper.sock"));
}

void TestCli::cleanupTestCase() { m_backend.reset(); }

void TestCli::init()
{
    // Runs before each test function and each data row. A fault armed with a count stays armed if
    // its request was never sent, so it is cleared here and cannot hit the next test.
    m_backend->admin(QStringLiteral("/_dev/fault"), R"({"mode":"none"})");
}

QStringList TestCli::backendArguments(const QString &socket, const DevBackend *backend) const
{
    // A null backend means the shared one. A test that starts its own backend must pass it to each
    // run(), or the command would take a session of one service to the other.
    if (!backend)
        backend = m_backend.get();
    // The order of this list matters to two tests. loginFailures() drops the first two entries to
    // put in its own backend URL, and connectServiceErrors() replaces entry 3, the value of
    // --api-url. A new option belongs at the end.
    return {QStringLiteral("--backend-url"), backend->baseUrl().toString(),
            QStringLiteral("--api-url"), backend->baseUrl().toString(),
            QStringLiteral("--anon-key"), backend->anonKey(),
            QStringLiteral("--tunnel-socket"), socket.isEmpty() ? m_missingSocket : socket};
}

CliRun TestCli::run(QStringList arguments, const QByteArray &input, const QString &socket,
                    const DevBackend *backend)
{
    QStringList all = arguments;
    // Development options after the command, where a user would not look for them.
    if (!arguments.contains(QStringLiteral("--help")))
        all += backendArguments(socket, backend);
    return runCli(QStringLiteral(MERLON_CLI), all, input);
}

void TestCli::signIn(const QString &email, const QString &password)
{
    // The password goes through standard input, ended by a newline as if typed. A failed check
    // below leaves this helper only: the test is marked as failed, but its body goes on after
    // signIn().
    const CliRun r = run({QStringLiteral("login"), email}, password.toUtf8() + '\n');
    QVERIFY2(r.exitCode == exitSuccess, qPrintable(r.err));
}

void TestCli::signOutQuietly()
{
    // The result is dropped on purpose: with nobody signed in, logout exits with exitNotSignedIn,
    // and that is just as good a starting point.
    run({QStringLiteral("logout")});
}

QString TestCli::userIdOf(const QString &email)
{
    // A new client restores whatever session the keychain holds, without signing in, so the answer
    // reflects what was kept and not what some earlier client has in memory.
    AuthClient client(&m_store);
    merlon::test::waitFor(client.initialize(m_backend->baseUrl(), m_backend->anonKey()));
    const auto session = client.currentSession();
    if (!session || session->user.email != email)
        return {};
    return session->user.id;
}

// Rewrites the kept session as if it had been kept a lifetime ago: its token now expires by
// this machine's clock, so the next command refreshes it first.
void TestCli::ageKeptSession(std::optional<QString> kept)
{
    // Without an argument the present entry is aged in place. With one, that older copy is aged
    // and written over the present entry, which brings back a session whose refresh token has
    // since been rotated.
    if (!kept)
        kept = merlon::test::waitFor(m_store.read(AuthClient::sessionStorageKey()));
    QVERIFY(kept);
    QJsonObject json = QJsonDocument::fromJson(kept->toUtf8()).object();
    // The current second is enough, as the CLI reads the entry later than this. The other fields,
    // both tokens included, stay as they were, so the service still judges the refresh by the
    // original refresh token.
    json.insert(QStringLiteral("local_expires_at"), QDateTime::currentSecsSinceEpoch());
    merlon::test::waitFor(m_store.write(AuthClient::sessionStorageKey(),
                                        QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact))));
}

void TestCli::acceptConsentFor(const QString &email)
{
    // Consent is kept under the user's id, which is read from the kept session. Call signIn() with
    // the same account first, or the id is empty and the check below fails.
    const QString id = userIdOf(email);
    QVERIFY(!id.isEmpty());
    // The temporary service lives until the end of the full expression, so it outlasts the wait
    // for its own answer.
    merlon::test::waitFor(VpnConsentService(&m_store).accept(id));
}

QJsonObject TestCli::statusJson(const QString &socket)
{
    const CliRun r = run({QStringLiteral("status"), QStringLiteral("--json")}, {}, socket);
    // Not a failure by itself: the caller gets an object without the expected keys and its own
    // checks fail. The warning puts the CLI's error text in the log to explain them.
    if (r.exitCode != exitSuccess)
        qWarning().noquote() << r.err;
    return QJsonDocument::fromJson(r.out.toUtf8()).object();
}

void TestCli::helpListsExitCodes()
{
    // run() adds no backend options to --help, so this is the bare command as a user types it, and
    // it must work without a configured service.
    const CliRun r = run({QStringLiteral("--help")});
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(QStringLiteral("Codes de sortie")));
    QVERIFY(r.out.contains(QStringLiteral("3  non connecté")));
    QVERIFY(r.out.contains(QStringLiteral("6  erreur du tunnel")));
}

void TestCli::usageErrorsExitTwo()
{
    // A password as a second argument is refused as a usage error, because arguments can be seen
    // in the process list and the shell history. The refusal must not repeat the password either.
    const CliRun withPassword = run({QStringLiteral("login"), DevBackend::demoEmail(), DevBackend::demoPassword()});
    QCOMPARE(withPassword.exitCode, int(exitUsage));
    QVERIFY(withPassword.err.contains(QStringLiteral("jamais en argument")));
    QVERIFY(!withPassword.err.contains(DevBackend::demoPassword()));
    QCOMPARE(run({QStringLiteral("teleport")}).exitCode, int(exitUsage));
}

void TestCli::notSignedInRefusals_data()
{
    // These commands need an account and must stop before doing their work. status is tested
    // apart, since being signed out is a normal answer for it.
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("connect") << QStringList{QStringLiteral("connect")};
    QTest::newRow("logout") << QStringList{QStringLiteral("logout")};
    QTest::newRow("consent") << QStringList{QStringLiteral("consent"), QStringLiteral("--accept")};
}

void TestCli::notSignedInRefusals()
{
    QFETCH(QStringList, arguments);
    signOutQuietly();
    const CliRun r = run(arguments);
    QCOMPARE(r.exitCode, int(exitNotSignedIn));
    QVERIFY2(r.err.contains(QStringLiteral("Vous n'êtes pas connecté")), qPrintable(r.err));
    // A refusal goes to standard error alone, so a script that reads standard output gets nothing
    // to misread.
    QVERIFY(r.out.isEmpty());
}

void TestCli::statusSignedOut()
{
    signOutQuietly();
    const CliRun human = run({QStringLiteral("status")});
    QCOMPARE(human.exitCode, int(exitSuccess));
    QVERIFY(human.out.contains(QStringLiteral("Compte\u00a0: non connecté")));
    QVERIFY(human.out.contains(QStringLiteral("État\u00a0: VPN déconnecté")));
    QVERIFY(human.out.contains(QStringLiteral("Assistant tunnel\u00a0: ")));

    const QJsonObject json = statusJson();
    QCOMPARE(json.value(QStringLiteral("signed_in")), QJsonValue(false));
    QVERIFY(json.value(QStringLiteral("email")).isNull());
    QCOMPARE(json.value(QStringLiteral("stage")).toString(), QStringLiteral("disconnected"));
    QCOMPARE(json.value(QStringLiteral("stage_label")).toString(), QStringLiteral("VPN déconnecté"));
    QVERIFY(json.value(QStringLiteral("assigned_ip")).isNull());
    QVERIFY(!json.value(QStringLiteral("tunnel_error")).toString().isEmpty());
}

void TestCli::loginFailures_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("deadServer");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    // The three rows fail at different points: the service refuses, no service answers, and the
    // service breaks. The fault of the last row is limited to the token path and to one request,
    // so it hits this login and not later calls.
    QTest::newRow("wrong password") << "not-the-password" << false << "" << "Invalid login credentials";
    QTest::newRow("dead server") << DevBackend::demoPassword() << true << "" << "Connection refused";
    QTest::newRow("server error") << DevBackend::demoPassword() << false
                                  << R"({"mode":"status_500_text","paths":["/auth/v1/token"],"count":1})"
                                  << "upstream exploded";
}

void TestCli::loginFailures()
{
    QFETCH(QString, password);
    QFETCH(bool, deadServer);
    QFETCH(QString, fault);
    QFETCH(QString, message);
    signOutQuietly();
    if (!fault.isEmpty())
        m_backend->admin(QStringLiteral("/_dev/fault"), fault.toUtf8());
    QStringList arguments{QStringLiteral("login"), DevBackend::demoEmail()};
    if (deadServer)
        arguments += {QStringLiteral("--backend-url"), QStringLiteral("http://127.0.0.1:%1").arg(deadPort())};
    // The later --backend-url of backendArguments() would clash: run without it.
    QProcess process;
    QStringList all = arguments;
    QStringList defaults = backendArguments({});
    // Removes the pair --backend-url and its value from the defaults, leaving the dead port given
    // above as the single backend URL.
    if (deadServer)
        defaults.remove(0, 2);
    all += defaults;
    process.start(QStringLiteral(MERLON_CLI), all);
    QVERIFY(process.waitForStarted());
    process.write(password.toUtf8() + '\n');
    process.closeWriteChannel();
    // Waiting without an event loop is fine here, as no fake helper in this process has to answer
    // the CLI.
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), int(exitServiceError));
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY(!err.contains(password));
    // A failed login must leave nothing behind: a new client over the same keychain finds no
    // session for this account.
    QVERIFY(userIdOf(DevBackend::demoEmail()).isEmpty());
}

void TestCli::loginNeedsAPassword()
{
    // Standard input ends before a line is read. That is wrong use of the command and not a
    // refused login, hence exitUsage and not exitServiceError.
    const CliRun r = run({QStringLiteral("login"), DevBackend::demoEmail()}, QByteArray());
    QCOMPARE(r.exitCode, int(exitUsage));
    QVERIFY(r.err.contains(QStringLiteral("Aucun mot de passe lu")));
}

void TestCli::loginKeepsTheSession()
{
    signOutQuietly();
    // A password with blanks around it is taken as typed: only the line ending goes.
    const CliRun wrong = run({QStringLiteral("login"), DevBackend::demoEmail()},
                             " " + DevBackend::demoPassword().toUtf8() + "\r\n");
    QCOMPARE(wrong.exitCode, int(exitServiceError));
    const CliRun r = run({QStringLiteral("login"), DevBackend::demoEmail()},
                         DevBackend::demoPassword().toUtf8() + "\r\n");
    QCOMPARE(r.exitCode, int(exitSuccess));
    QCOMPARE(r.out.trimmed(), QStringLiteral("Connecté\u00a0: demo@merlon.test"));
    QVERIFY(!r.out.contains(DevBackend::demoPassword()) && !r.err.contains(DevBackend::demoPassword()));
    const QJsonObject json = statusJson();
    QCOMPARE(json.value(QStringLiteral("signed_in")), QJsonValue(true));
    QCOMPARE(json.value(QStringLiteral("email")).toString(), DevBackend::demoEmail());
}

void TestCli::guiSeesTheCliSession()
{
    signOutQuietly();
    signIn(DevBackend::otherEmail(), DevBackend::otherPassword());
    // The app's own client, over the same keychain entry, restores what the CLI kept.
    AuthClient client(&m_store);
    // initialize() alone has to bring the session back. No sign-in is made here, so the email and
    // the token checked below can come only from what the CLI kept.
    merlon::test::waitFor(client.initialize(m_backend->baseUrl(), m_backend->anonKey()));
    const auto session = client.currentSession();
    QVERIFY(session.has_value());
    QCOMPARE(session->user.email, std::optional<QString>(DevBackend::otherEmail()));
    QVERIFY(!session->accessToken.isEmpty());
}

void TestCli::cliSeesTheGuiSession()
{
    signOutQuietly();
    {
        // This client is destroyed before the CLI runs, so nothing but the kept entry links the
        // two.
        AuthClient client(&m_store);
        merlon::test::waitFor(client.initialize(m_backend->baseUrl(), m_backend->anonKey()));
        merlon::test::waitFor(client.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
    }
    QCOMPARE(statusJson().value(QStringLiteral("email")).toString(), DevBackend::demoEmail());
    // Signing out in the CLI ends it for the app too.
    QCOMPARE(run({QStringLiteral("logout")}).exitCode, int(exitSuccess));
    // A new client is needed to see the logout, because it reads the keychain afresh when it
    // starts.
    AuthClient client(&m_store);
    merlon::test::waitFor(client.initialize(m_backend->baseUrl(), m_backend->anonKey()));
    QVERIFY(!client.currentSession().has_value());
}

void TestCli::appKeepsTheSessionTheCliRefreshed()
{
    // The kept session has aged: the CLI refreshes it at start, and refresh tokens rotate, so
    // the app's own refresh token is the revoked one afterwards.
    DevBackend::Options options;
    options.accessTokenTtlSeconds = 30;
    DevBackend backend(options);
    QVERIFY2(backend.start(), qPrintable(backend.error()));
    signOutQuietly();
    AuthClient app(&m_store);
    app.setRefreshMargin(5);
    merlon::test::waitFor(app.initialize(backend.baseUrl(), backend.anonKey()));
    merlon::test::waitFor(app.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
    const QString appToken = app.currentSession()->refreshToken;
    ageKeptSession();
    const std::optional<QString> keptBefore = merlon::test::waitFor(m_store.read(AuthClient::sessionStorageKey()));

    const CliRun status = run({QStringLiteral("status")}, {}, {}, &backend);
    QCOMPARE(status.exitCode, int(exitSuccess));
    QVERIFY(status.out.contains(QStringLiteral("Compte\u00a0: demo@merlon.test")));
    QVERIFY(merlon::test::waitFor(m_store.read(AuthClient::sessionStorageKey())) != keptBefore);

    // The app looks at the kept copy before refreshing: it takes the session the CLI kept
    // instead of sending its revoked token.
    QList<AuthStreamItem> items;
    QObject context;
    app.listen(&context, [&items](const AuthStreamItem &item) { items << item; });
    items.clear();
    merlon::test::waitFor(app.refreshSession());
    QVERIFY(app.currentSession().has_value());
    QVERIFY(app.currentSession()->refreshToken != appToken);
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first().event, std::optional<AuthChangeEvent>(AuthChangeEvent::TokenRefreshed));
    // ...and that session works for both.
    merlon::test::waitFor(app.refreshSession());
    QVERIFY(app.currentSession().has_value());
    const CliRun after = run({QStringLiteral("status"), QStringLiteral("--json")}, {}, {}, &backend);
    QCOMPARE(QJsonDocument::fromJson(after.out.toUtf8()).object().value(QStringLiteral("signed_in")), QJsonValue(true));

    // A session ended for real still signs out.
    QCOMPARE(run({QStringLiteral("logout")}, {}, {}, &backend).exitCode, int(exitSuccess));
    merlon::test::waitFor(app.refreshSession());
    QVERIFY(!app.currentSession().has_value());
}

void TestCli::revokedKeptSessionSignsOutCleanly()
{
    // Short tokens, so the command refreshes the kept session first, and no reuse interval.
    DevBackend::Options options;
    options.accessTokenTtlSeconds = 30;
    // With no reuse interval, an old refresh token is refused at once, and the test does not have
    // to wait for a grace period to pass.
    options.extraArgs = {QStringLiteral("--refresh-token-reuse-interval"), QStringLiteral("0")};
    DevBackend backend(options);
    QVERIFY2(backend.start(), qPrintable(backend.error()));
    signOutQuietly();
    AuthClient app(&m_store);
    merlon::test::waitFor(app.initialize(backend.baseUrl(), backend.anonKey()));
    merlon::test::waitFor(app.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
    const std::optional<QString> stale = merlon::test::waitFor(m_store.read(AuthClient::sessionStorageKey()));
    // The session moves on twice; then the kept copy is an old one (a keychain write lost).
    merlon::test::waitFor(app.refreshSession());
    // Two rotations are needed. Call the tokens A, B and C: after one, A would be the parent of
    // the active token B, and the service lets a parent through; after two, A is older than the
    // parent B of C and is refused.
    merlon::test::waitFor(app.refreshSession());
    // Puts token A back in the keychain and makes its access token look expired, so the command
    // has to refresh with A before it can connect.
    ageKeptSession(stale);

    // The service refuses the old token and revokes the session: the command signs out, says
    // so plainly and leaves no kept session behind.
    const CliRun r = run({QStringLiteral("connect")}, {}, {}, &backend);
    // The same code and text as for someone who never signed in: a script has one case to handle,
    // and the user is told what to do next.
    QCOMPARE(r.exitCode, int(exitNotSignedIn));
    QVERIFY2(r.err.contains(QStringLiteral("Vous n'êtes pas connecté")), qPrintable(r.err));
    QVERIFY(!merlon::test::waitFor(m_store.read(AuthClient::sessionStorageKey())).has_value());
    // The whole session was revoked: the app's own newer token is refused too, and it signs out.
    merlon::test::waitFor(app.refreshSession());
    QVERIFY(!app.currentSession().has_value());
}

void TestCli::consentDeclinedThenAccepted()
{
    signOutQuietly();
    signIn(DevBackend::otherEmail(), DevBackend::otherPassword());
    const QString id = userIdOf(DevBackend::otherEmail());
    // A fresh account: reset its flag to something that is not the accepted text.
    merlon::test::waitFor(m_store.write(VpnConsentService::storageKey(id), QStringLiteral("Accepted")));

    // The user says no: the full text has been shown, the exit code is exitNoConsent and the flag
    // is still not accepted. The check on hasConsented() also shows that "Accepted" with a capital
    // does not count.
    const CliRun declined = run({QStringLiteral("consent")}, "n\n");
    QCOMPARE(declined.exitCode, int(exitNoConsent));
    QVERIFY(declined.out.contains(QStringLiteral("Données collectées\n- Identifiant ou email du compte authentifié")));
    QVERIFY(declined.out.contains(QStringLiteral("Données non collectées")));
    QVERIFY(declined.out.contains(QStringLiteral("Utilisation et stockage")));
    QVERIFY(declined.out.contains(QStringLiteral("- Stocker les données opérationnelles nécessaires sur les serveurs sécurisés de Merlon situés en Suisse")));
    QVERIFY(!merlon::test::waitFor(VpnConsentService(&m_store).hasConsented(id)));

    // No answer at all counts as a refusal, so a command run without input cannot consent by
    // accident.
    const CliRun noAnswer = run({QStringLiteral("consent")}, QByteArray());
    QCOMPARE(noAnswer.exitCode, int(exitNoConsent));

    const CliRun yes = run({QStringLiteral("consent")}, "oui\n");
    QCOMPARE(yes.exitCode, int(exitSuccess));
    QVERIFY(yes.out.contains(QStringLiteral("Consentement enregistré.")));
    QVERIFY(merlon::test::waitFor(VpnConsentService(&m_store).hasConsented(id)));

    // Consenting twice is not an error: the command says that it was done already and succeeds, so
    // a script may repeat it.
    const CliRun again = run({QStringLiteral("consent"), QStringLiteral("--accept")});
    QCOMPARE(again.exitCode, int(exitSuccess));
    QVERIFY(again.out.contains(QStringLiteral("déjà accepté")));

    // Takes the consent away again, so the next command has something to record. That command gets
    // no input, which shows that --accept asks no question.
    merlon::test::waitFor(m_store.write(VpnConsentService::storageKey(id), QString()));
    const CliRun scripted = run({QStringLiteral("consent"), QStringLiteral("--accept")});
    QCOMPARE(scripted.exitCode, int(exitSuccess));
    QVERIFY(merlon::test::waitFor(VpnConsentService(&m_store).hasConsented(id)));
}

void TestCli::connectWithoutConsent()
{
    signOutQuietly();
    signIn(DevBackend::otherEmail(), DevBackend::otherPassword());
    const QString id = userIdOf(DevBackend::otherEmail());
    // The trailing blank makes this a different value from the accepted text. Consent is compared
    // exactly, without trimming, so connect must refuse.
    merlon::test::waitFor(m_store.write(VpnConsentService::storageKey(id), QStringLiteral("accepted ")));
    const CliRun r = run({QStringLiteral("connect")});
    QCOMPARE(r.exitCode, int(exitNoConsent));
    QVERIFY(r.err.contains(QStringLiteral("merlon-vpn-cli consent")));
    const QJsonObject json = statusJson();
    QCOMPARE(json.value(QStringLiteral("consent")), QJsonValue(false));
    // No address has been assigned: the refusal came before the device was given one.
    QVERIFY(json.value(QStringLiteral("assigned_ip")).isNull());
}

void TestCli::connectServiceErrors_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("deadApi");
    QTest::addColumn<QString>("message");
    QTest::newRow("api refuses") << R"({"mode":"status_500_text","paths":["/devices"],"count":1})" << false
                                 << "Request failed with status code 500";
    // A success status with an empty body is still a failure, because connect needs what the
    // answer should contain. The 201 checks that the CLI does not go by the status alone.
    QTest::newRow("api empty") << R"({"mode":"empty","status":201,"paths":["/devices"],"count":1})" << false
                               << "Reponse API vide.";
    QTest::newRow("dead api") << "" << true << "Connection refused";
}

void TestCli::connectServiceErrors()
{
    QFETCH(QString, fault);
    QFETCH(bool, deadApi);
    QFETCH(QString, message);
    signOutQuietly();
    signIn();
    acceptConsentFor(DevBackend::demoEmail());
    if (!fault.isEmpty())
        m_backend->admin(QStringLiteral("/_dev/fault"), fault.toUtf8());
    QProcess process;
    QStringList all{QStringLiteral("connect")};
    QStringList defaults = backendArguments({});
    // Entry 3 is the value of --api-url. The list starts with --backend-url, its URL, then
    // --api-url and its URL, so the account service stays reachable and the API alone is dead.
    if (deadApi)
        defaults.replace(3, QStringLiteral("http://127.0.0.1:%1").arg(deadPort()));
    all += defaults;
    process.start(QStringLiteral(MERLON_CLI), all);
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), int(exitServiceError));
    QVERIFY2(err.contains(message), qPrintable(err));
    // A failed registration must not leave an assigned address behind for status to show.
    QVERIFY(statusJson().value(QStringLiteral("assigned_ip")).isNull());
}

void TestCli::connectTunnelErrors_data()
{
    QTest::addColumn<bool>("fake");
    QTest::addColumn<QString>("message");
    // The host's activation: nothing listens on the helper's socket; the user is told to start
    // the service, in French whatever the locale.
    QTest::newRow("no helper") << false << merlon::tunnelHelperProblemText(merlon::TunnelHelperProblem::notRunning);
    // The helper refuses the configuration.
    QTest::newRow("start refused") << true << "Invalid configuration: line 3";
}

void TestCli::connectTunnelErrors()
{
    QFETCH(bool, fake);
    QFETCH(QString, message);
    signOutQuietly();
    signIn();
    acceptConsentFor(DevBackend::demoEmail());
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    // Makes the fake helper refuse the start operation with this text. The data row expects its
    // beginning, which must reach the user through the CLI's own error output.
    helper.errors.insert(QStringLiteral("start"), QStringLiteral("Invalid configuration: line 3: bad"));
    // The fake helper listens in both rows, but the row without a helper passes an empty path,
    // which backendArguments() turns into the missing socket.
    const CliRun r = run({QStringLiteral("connect")}, {}, fake ? helper.path() : QString());
    QCOMPARE(r.exitCode, int(exitTunnelError));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    if (fake) {
        // Shows that connect got as far as handing over the configuration, and did not fail
        // earlier with the same exit code.
        QVERIFY(helper.ops().contains(QStringLiteral("start")));
        // The configuration carries the private key: it goes to the helper and nowhere else.
        const QString privateKey = *merlon::test::waitFor(m_store.read(DeviceIdentityService::privateKeyKey));
        QVERIFY(!r.err.contains(privateKey) && !r.out.contains(privateKey));
    }
}

// A user whom the file system keeps away from the helper's socket (not in its group) is told to
// join the group before anything else: no keyring answering, or not being signed in, changes
// nothing about that. Run as "nobody" against a socket in a folder only root may enter.
void TestCli::connectOutsideTheGroup_data()
{
    QTest::addColumn<bool>("fileStore");
    QTest::newRow("no keyring answers") << false;
    QTest::newRow("signed out, secrets in a file") << true;
}

void TestCli::connectOutsideTheGroup()
{
    QFETCH(bool, fileStore);
    if (::geteuid() != 0)
        QSKIP("needs root, to run the client as another user");
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        QSKIP("no user nobody here");
    QTemporaryDir closed;
    QVERIFY(closed.isValid());
    QVERIFY(::chmod(QFile::encodeName(closed.path()).constData(), 0700) == 0);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(::chown(QFile::encodeName(home.path()).constData(), nobody->pw_uid, nobody->pw_gid) == 0);

    // No session bus: no keyring can answer.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    auto runAsNobody = [&](const QStringList &command) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                                  QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                                  QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral(MERLON_CLI)}
                          + command + backendArguments(closed.filePath(QStringLiteral("tunneld.sock"))));
        process.waitForFinished(60000);
        return CliRun{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                      QString::fromUtf8(process.readAllStandardError())};
    };
    if (fileStore) {
        const CliRun chosen = runAsNobody({QStringLiteral("store"), QStringLiteral("file")});
        QVERIFY2(chosen.exitCode == exitSuccess, qPrintable(chosen.err));
    }
    const CliRun r = runAsNobody({QStringLiteral("connect")});
    QCOMPARE(r.exitCode, int(exitTunnelError));
    QVERIFY2(r.err.contains(QStringLiteral("Ajoutez-le au groupe merlon-vpn avec «\u00a0sudo adduser nobody merlon-vpn\u00a0»")),
             qPrintable(r.err));
    QVERIFY2(!r.err.contains(QStringLiteral("Trousseau")) && !r.err.contains(QStringLiteral("pas connecté")),
             qPrintable(r.err));
}

void TestCli::statusSignedIn()
{
    signOutQuietly();
    signIn();
    acceptConsentFor(DevBackend::demoEmail());
    QCOMPARE(run({QStringLiteral("device")}).exitCode, int(exitSuccess));
    const QString deviceId = *merlon::test::waitFor(m_store.read(DeviceIdentityService::deviceIdKey));
    const CliRun r = run({QStringLiteral("status")});
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(QStringLiteral("Compte\u00a0: demo@merlon.test")));
    QVERIFY(r.out.contains(QStringLiteral("Consentement\u00a0: accepté")));
    QVERIFY(r.out.contains(QStringLiteral("Device ID: ") + deviceId));
    const QJsonObject json = statusJson();
    QCOMPARE(json.value(QStringLiteral("device_id")).toString(), deviceId);
    QCOMPARE(json.value(QStringLiteral("consent")), QJsonValue(true));
    QCOMPARE(json.value(QStringLiteral("user_id")).toString(), userIdOf(DevBackend::demoEmail()));
}

void TestCli::statusShowsTheHelpersStage_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("label");
    // Each row pairs a stage code sent by the helper with the French label shown. The last row
    // uses a code that the CLI does not know, which must read as disconnected and not fail.
    QTest::newRow("connected") << "connected" << "VPN connecté";
    QTest::newRow("prepare") << "prepare" << "Connexion en cours";
    QTest::newRow("disconnecting") << "disconnecting" << "Deconnexion en cours";
    QTest::newRow("denied") << "denied" << "Permission refusée";
    QTest::newRow("reconnect") << "reconnect" << "Reconnexion en cours";
    QTest::newRow("no_connection") << "no_connection" << "VPN déconnecté";
    QTest::newRow("unknown") << "warp" << "VPN déconnecté";
}

void TestCli::statusShowsTheHelpersStage()
{
    QFETCH(QString, code);
    QFETCH(QString, label);
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    helper.stage = code;
    const QJsonObject json = statusJson(helper.path());
    QCOMPARE(json.value(QStringLiteral("stage_label")).toString(), label);
    QCOMPARE(json.value(QStringLiteral("connected")).toBool(), code == QLatin1String("connected"));
    QCOMPARE(json.value(QStringLiteral("traffic_blocked")).toBool(), code == QLatin1String("reconnect"));
    QVERIFY(json.value(QStringLiteral("tunnel_error")).isNull());
    // The human form says what blocks the traffic and how to lift the block.
    const CliRun human = run({QStringLiteral("status")}, {}, helper.path());
    QVERIFY2(human.out.contains(QStringLiteral("État\u00a0: ") + label), qPrintable(human.out));
    QCOMPARE(human.out.contains(QStringLiteral("Le trafic est bloqué jusqu’à la reconnexion. "
                                               "Déconnectez le VPN pour le débloquer.")),
             code == QLatin1String("reconnect"));
}

// A helper restarted under a tunnel it could not bring back reports no tunnel, yet its leak
// protection holds every packet: the status must not read as a plain disconnection.
void TestCli::statusSaysTrafficIsHeldWhenNoTunnelRuns()
{
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    helper.stage = QStringLiteral("disconnected");
    const QString reason = QStringLiteral("Traffic is blocked by the leak protection (the kept tunnel could not "
                                          "be started). Connect again, or disconnect to lift it.");
    helper.blocked = reason;
    const QJsonObject json = statusJson(helper.path());
    QCOMPARE(json.value(QStringLiteral("stage_label")).toString(), QStringLiteral("VPN déconnecté"));
    QCOMPARE(json.value(QStringLiteral("traffic_blocked")).toBool(), true);
    QCOMPARE(json.value(QStringLiteral("blocked_reason")).toString(), reason);
    const CliRun human = run({QStringLiteral("status")}, {}, helper.path());
    // The window's notice, word for word.
    QVERIFY2(human.out.contains(QStringLiteral("Le tunnel s’est arrêté, mais la protection contre les fuites bloque "
                                               "toujours le trafic. Reconnectez le VPN, ou débloquez le trafic.")),
             qPrintable(human.out));
    QVERIFY2(human.out.contains(reason), qPrintable(human.out));

    // Once nothing is held any more, the plain disconnected status comes back.
    helper.blocked.reset();
    const QJsonObject after = statusJson(helper.path());
    QCOMPARE(after.value(QStringLiteral("traffic_blocked")).toBool(), false);
    QVERIFY(after.value(QStringLiteral("blocked_reason")).isNull());
}

// The helper does not answer: what it left beside its socket says whether its protection still
// holds every packet, and the status tells it, with what lifts it.
void TestCli::statusWithoutTheHelper_data()
{
    QTest::addColumn<QByteArray>("marker"); // empty: none
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<QString>("protection");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("notice"); // the start of the human notice; empty: none
    const QString crashed = QStringLiteral("Le service de tunnel Merlon VPN s’est arrêté brutalement");
    const QString stopped = QStringLiteral("Le service de tunnel Merlon VPN est arrêté");
    QTest::newRow("never started") << QByteArray() << false << "off" << "" << "";
    QTest::newRow("crashed under a tunnel")
        << QByteArray(R"({"helper":"running","pid":1073741823,"stage":"connected","protection":"tunnel"})") << true
        << "blocked" << "helper_exited" << crashed;
    QTest::newRow("stopped, keeping its protection")
        << QByteArray(R"({"helper":"stopped","pid":1073741823,"stage":null,"protection":"blocked","reason":"tunnel_failed"})")
        << true << "blocked" << "helper_stopped" << stopped;
    QTest::newRow("stopped, protection gone")
        << QByteArray(R"({"helper":"stopped","pid":1073741823,"stage":null,"protection":"off"})") << false << "off"
        << "" << "";
}

void TestCli::statusWithoutTheHelper()
{
    QFETCH(QByteArray, marker);
    QFETCH(bool, blocked);
    QFETCH(QString, protection);
    QFETCH(QString, reason);
    QFETCH(QString, notice);
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("tunneld.sock"));
    if (!marker.isEmpty()) {
        QFile file(dir.filePath(QStringLiteral("state.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(marker);
    }
    const QJsonObject json = statusJson(socket);
    QCOMPARE(json.value(QStringLiteral("stage_label")).toString(), QStringLiteral("VPN déconnecté"));
    QCOMPARE(json.value(QStringLiteral("traffic_blocked")).toBool(), blocked);
    QCOMPARE(json.value(QStringLiteral("protection")).toString(), protection);
    QCOMPARE(json.value(QStringLiteral("reason")).toString(), reason);
    QCOMPARE(json.value(QStringLiteral("helper_running")).toBool(), false);
    QCOMPARE(json.value(QStringLiteral("lift")).toArray(),
             blocked ? QJsonArray{QStringLiteral("start_service")} : QJsonArray{});
    QVERIFY(!json.value(QStringLiteral("tunnel_error")).toString().isEmpty());

    const CliRun human = run({QStringLiteral("status")}, {}, socket);
    QCOMPARE(human.exitCode, int(exitSuccess));
    if (notice.isEmpty()) {
        QVERIFY2(!human.out.contains(QStringLiteral("bloque")), qPrintable(human.out));
        QVERIFY2(human.out.contains(QStringLiteral("n'est pas démarré")), qPrintable(human.out));
    } else {
        QVERIFY2(human.out.contains(notice), qPrintable(human.out));
        QVERIFY2(human.out.contains(QStringLiteral("sudo systemctl start merlon-tunneld")), qPrintable(human.out));
    }

    // A stop cannot reach the helper either: it fails, and says what holds traffic.
    const CliRun stop = run({QStringLiteral("disconnect")}, {}, socket);
    QCOMPARE(stop.exitCode, int(exitTunnelError));
    if (notice.isEmpty())
        QVERIFY2(!stop.err.contains(QStringLiteral("bloque")), qPrintable(stop.err));
    else
        QVERIFY2(stop.err.contains(notice), qPrintable(stop.err));
}

void TestCli::watchFollowsStagesUntilInterrupted()
{
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    helper.stage = QStringLiteral("disconnected");
    // run() waits for the process to end, which a watch does not do by itself, so the process is
    // handled here.
    QProcess process;
    process.start(QStringLiteral(MERLON_CLI), QStringList{QStringLiteral("status"), QStringLiteral("--watch"),
                                                          QStringLiteral("--json")} + backendArguments(helper.path()));
    QVERIFY(process.waitForStarted());
    QByteArray out;
    // Waits until the output holds `count` lines in total since the start, not `count` new ones.
    // Processing events here lets the fake helper answer and the output arrive; after 30 s it
    // gives up and returns false.
    auto readLines = [&](int count) {
        QElapsedTimer clock;
        clock.start();
        while (out.count('\n') < count && clock.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            out += process.readAllStandardOutput();
        }
        return out.count('\n') >= count;
    };
    QVERIFY(readLines(1));
    // The subscription is in place once the status line is out.
    helper.sendStage(QStringLiteral("prepare"));
    helper.sendStage(QStringLiteral("connected"));
    helper.sendStage(QStringLiteral("denied"));
    // Four lines are the first status line plus one for each of the three stages sent, so the
    // events are at positions 1 to 3 of the split output.
    QVERIFY(readLines(4));
    const QList<QByteArray> lines = out.split('\n');
    QCOMPARE(QJsonDocument::fromJson(lines.at(1)).object().value(QStringLiteral("stage_label")).toString(),
             QStringLiteral("Connexion en cours"));
    QCOMPARE(QJsonDocument::fromJson(lines.at(2)).object().value(QStringLiteral("connected")).toBool(), true);
    // A "denied" event reads as disconnected.
    QCOMPARE(QJsonDocument::fromJson(lines.at(3)).object().value(QStringLiteral("stage")).toString(),
             QStringLiteral("disconnected"));
    ::kill(pid_t(process.processId()), SIGINT);
    // The spy may be set up after the signal is sent, because finished is emitted when this
    // process handles events, and that starts in wait(). The state check covers a process already
    // seen to have ended.
    QSignalSpy finished(&process, &QProcess::finished);
    QVERIFY(finished.wait(30000) || process.state() == QProcess::NotRunning);
    // An interrupt is the usual way to leave a watch. The CLI must catch it and exit by itself;
    // ended by the signal, it would be reported as a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), int(exitSuccess));
}

void TestCli::watchEndsWhenTheHelperDies()
{
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    QProcess process;
    process.start(QStringLiteral(MERLON_CLI), QStringList{QStringLiteral("status"), QStringLiteral("--watch")}
                                                  + backendArguments(helper.path()));
    QVERIFY(process.waitForStarted());
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains("État\u00a0: ") && clock.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        out += process.readAllStandardOutput();
    }
    QVERIFY(out.contains("État\u00a0: VPN déconnecté"));
    helper.die();
    QSignalSpy finished(&process, &QProcess::finished);
    QVERIFY(finished.wait(30000) || process.state() == QProcess::NotRunning);
    QCOMPARE(process.exitCode(), int(exitTunnelError));
    QVERIFY(QString::fromUtf8(process.readAllStandardError()).contains(QStringLiteral("Assistant tunnel\u00a0: ")));

    // Without a helper there is nothing to follow.
    QCOMPARE(run({QStringLiteral("status"), QStringLiteral("--watch")}).exitCode, int(exitTunnelError));
}

void TestCli::disconnectWithoutHelper()
{
    // With no helper the CLI cannot know that the tunnel is down, so disconnect reports an error
    // instead of claiming success.
    const CliRun r = run({QStringLiteral("disconnect")});
    QCOMPARE(r.exitCode, int(exitTunnelError));
    QVERIFY(!r.err.trimmed().isEmpty());

    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    const CliRun ok = run({QStringLiteral("disconnect")}, {}, helper.path());
    QCOMPARE(ok.exitCode, int(exitSuccess));
    QCOMPARE(ok.out, QStringLiteral("VPN déconnecté\nVotre connection n'est pas sécurisée\n"));
    // The output alone could be printed without doing anything; the recorded operation proves that
    // the helper was asked to stop.
    QVERIFY(helper.ops().contains(QStringLiteral("stop")));
}

void TestCli::deviceShowsNoPrivateKey()
{
    const CliRun r = run({QStringLiteral("device")});
    QCOMPARE(r.exitCode, int(exitSuccess));
    const QString deviceId = *merlon::test::waitFor(m_store.read(DeviceIdentityService::deviceIdKey));
    const QString publicKey = *merlon::test::waitFor(m_store.read(DeviceIdentityService::publicKeyKey));
    const QString privateKey = *merlon::test::waitFor(m_store.read(DeviceIdentityService::privateKeyKey));
    QCOMPARE(r.out, QStringLiteral("Device ID: %1\nClé publique\u00a0: %2\n").arg(deviceId, publicKey));
    QVERIFY(!r.out.contains(privateKey) && !r.err.contains(privateKey));
    const CliRun json = run({QStringLiteral("device"), QStringLiteral("--json")});
    const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(object.keys(), (QStringList{QStringLiteral("device_id"), QStringLiteral("public_key")}));
    QCOMPARE(object.value(QStringLiteral("public_key")).toString(), publicKey);
}

void TestCli::regenerateKeysAsksFirst()
{
    QCOMPARE(run({QStringLiteral("device")}).exitCode, int(exitSuccess));
    const QString deviceId = *merlon::test::waitFor(m_store.read(DeviceIdentityService::deviceIdKey));
    const QString publicKey = *merlon::test::waitFor(m_store.read(DeviceIdentityService::publicKeyKey));

    // Three ways of not saying yes: a plain no, no input, and the word for the action itself.
    // Anything but a clear yes must leave the keys as they are, since new keys replace the old
    // ones for good.
    for (const QByteArray &answer : {QByteArray("n\n"), QByteArray(""), QByteArray("Regénerer\n")}) {
        const CliRun no = run({QStringLiteral("regenerate-keys")}, answer);
        QCOMPARE(no.exitCode, int(exitCancelled));
        QVERIFY(no.err.contains(QStringLiteral("Vos clefs de sécurité vont être regénérées.")));
        QCOMPARE(*merlon::test::waitFor(m_store.read(DeviceIdentityService::publicKeyKey)), publicKey);
    }

    const CliRun yes = run({QStringLiteral("regenerate-keys")}, "o\n");
    QCOMPARE(yes.exitCode, int(exitSuccess));
    const QString newKey = *merlon::test::waitFor(m_store.read(DeviceIdentityService::publicKeyKey));
    QVERIFY(newKey != publicKey);
    // New keys do not make a new device: the id must survive, so the device keeps its identity for
    // the service.
    QCOMPARE(*merlon::test::waitFor(m_store.read(DeviceIdentityService::deviceIdKey)), deviceId);
    QVERIFY(yes.out.startsWith(QStringLiteral("Clefs WireGuard regenerees\n")));
    QVERIFY(yes.out.contains(newKey));

    const CliRun scripted = run({QStringLiteral("regenerate-keys"), QStringLiteral("--yes")});
    QCOMPARE(scripted.exitCode, int(exitSuccess));
    // With --yes the warning is left out along with the question, and no input is needed.
    QVERIFY(!scripted.err.contains(QStringLiteral("Vos clefs")));
    const QString privateKey = *merlon::test::waitFor(m_store.read(DeviceIdentityService::privateKeyKey));
    // The two halves are stored as separate entries. This checks that both were replaced together,
    // since a new public key beside an old private key would not form a pair.
    QVERIFY(DeviceIdentityService::isKeyPair(privateKey,
                                             *merlon::test::waitFor(m_store.read(DeviceIdentityService::publicKeyKey))));
    QVERIFY(!scripted.out.contains(privateKey));
}

void TestCli::logoutStopsTheTunnelFirst()
{
    signOutQuietly();
    signIn();
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    const CliRun r = run({QStringLiteral("logout")}, {}, helper.path());
    QCOMPARE(r.exitCode, int(exitSuccess));
    QVERIFY(r.out.contains(QStringLiteral("Déconnecté\u00a0: demo@merlon.test")));
    QVERIFY(helper.ops().contains(QStringLiteral("stop")));
    QVERIFY(userIdOf(DevBackend::demoEmail()).isEmpty());
    // The consent flag and the device identity stay.
    QVERIFY(merlon::test::waitFor(m_store.read(DeviceIdentityService::deviceIdKey)).has_value());
}

void TestCli::logoutIgnoresAFailedStop()
{
    signOutQuietly();
    signIn();
    merlon::test::FakeHelper helper;
    QVERIFY(helper.listen());
    helper.errors.insert(QStringLiteral("stop"), QStringLiteral("cannot stop"));
    // The user asked to sign out, so a tunnel that cannot be stopped is reported on standard error
    // but does not keep the session alive or change the exit code.
    const CliRun refused = run({QStringLiteral("logout")}, {}, helper.path());
    QCOMPARE(refused.exitCode, int(exitSuccess));
    QVERIFY(refused.err.contains(QStringLiteral("cannot stop")));
    QCOMPARE(statusJson().value(QStringLiteral("signed_in")), QJsonValue(false));

    // The first logout ended the session, so the second case needs a new one. It then runs without
    // a helper at all, which must not hold up the logout either.
    signIn();
    const CliRun noHelper = run({QStringLiteral("logout")});
    QCOMPARE(noHelper.exitCode, int(exitSuccess));
    QCOMPARE(statusJson().value(QStringLiteral("signed_in")), QJsonValue(false));
}

// The guiless main gives the test a core application without a display. Its event handling is
// still needed by QProcess, the local event loop in run() and the fake helper.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
