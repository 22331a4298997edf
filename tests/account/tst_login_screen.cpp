// The login screen's rules through its state object: field checks, the notice, one sign-in at
// a time, messages, and what is sent.
#include "account_support.h"
#include "fake_secure_store.h"
#include "login_screen.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace merlon;
using namespace merlon::test;

// Fills in a LoginScreen as a user would, starts a sign-in and compares the errors, message and
// busy state it leaves behind. Tests of real outcomes use the shared DevBackend through m_client,
// which is rebuilt before each test function and data row. Tests that depend on timing use a
// CapturingServer instead, which keeps each request open until the test answers it by index.
// signInAsync is awaited to its end, whereas signIn returns at once and leaves the test to poll.
class TestLoginScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;
    // Outlives the clients built by init, so a session left here would be restored by the next
    // one. A test that signs in has to sign out again.
    FakeSecureStore m_store;
    std::unique_ptr<AuthClient> m_client;

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
    }

    void init()
    {
        m_client = std::make_unique<AuthClient>(&m_store);
        merlon::test::waitFor(m_client->initialize(m_backend->baseUrl(), m_backend->anonKey()));
    }

    void checks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("passwordError");
        QTest::addColumn<QString>("message");
        const QString email = DevBackend::demoEmail();
        QTest::newRow("both empty") << "" << "" << true << "Email requis" << "Mot de passe requis" << QString();
        // The email is trimmed before the check, so three blanks count as empty.
        QTest::newRow("blank email") << "   " << "x" << true << "Email requis" << QString() << QString();
        QTest::newRow("empty password") << email << "" << true << QString() << "Mot de passe requis" << QString();
        // The password is not trimmed: three blanks pass as a password, which leaves the
        // unconfirmed notice as the only complaint. That one goes to the message, not to a field
        // error.
        QTest::newRow("not confirmed") << email << "   " << false << QString() << QString()
                                       << LoginScreen::confirmNotice;
    }

    void checks()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, confirmed);
        QFETCH(QString, emailError);
        QFETCH(QString, passwordError);
        QFETCH(QString, message);
        LoginScreen screen(m_client.get());
        screen.setEmail(email);
        screen.setPassword(password);
        screen.setNoticeConfirmed(confirmed);
        // Only the notice decides this while idle: the rows with empty fields can still submit,
        // and it is the attempt that reports what is missing.
        QCOMPARE(screen.canSubmit(), confirmed);
        // Watches from before the call, so that even a brief switch to busy and back would be
        // counted.
        QSignalSpy busy(&screen, &LoginScreen::busyChanged);
        merlon::test::waitFor(screen.signInAsync());
        QCOMPARE(screen.emailError(), emailError);
        QCOMPARE(screen.passwordError(), passwordError);
        QCOMPARE(screen.message(), message);
        QCOMPARE(screen.hasMessage(), !message.isEmpty());
        QCOMPARE(busy.size(), 0);
        QVERIFY(!m_client->currentSession()); // nothing was sent
        // A refused attempt leaves the fields exactly as typed, blanks included.
        QCOMPARE(screen.email(), email);
        QCOMPARE(screen.password(), password);
    }

    void wrongPasswordShowsTheServiceMessage()
    {
        LoginScreen screen(m_client.get());
        screen.setEmail(DevBackend::demoEmail());
        screen.setPassword(QStringLiteral("nope"));
        screen.setNoticeConfirmed(true);
        merlon::test::waitFor(screen.signInAsync());
        // The service's own text is shown as it came, not translated or replaced.
        QCOMPARE(screen.message(), QStringLiteral("Invalid login credentials"));
        QVERIFY(!screen.busy());
        // Password and ticked notice survive the failure, so the user can correct one field and
        // try again.
        QCOMPARE(screen.password(), QStringLiteral("nope"));
        QVERIFY(screen.noticeConfirmed());
        QVERIFY(!m_client->currentSession());
    }

    void goodSignInSignsIn()
    {
        LoginScreen screen(m_client.get());
        // The blanks around the address must be cut before sending for the backend to recognise
        // the account.
        screen.setEmail(QStringLiteral("  ") + DevBackend::demoEmail() + QStringLiteral(" "));
        screen.setPassword(DevBackend::demoPassword());
        screen.setNoticeConfirmed(true);
        merlon::test::waitFor(screen.signInAsync());
        QVERIFY(!screen.hasMessage());
        QVERIFY(!screen.busy());
        QCOMPARE(m_client->currentSession()->user.email, DevBackend::demoEmail());
        // Empties the shared store again; otherwise the next test's client would start signed in
        // and its checks for no session would fail.
        merlon::test::waitFor(m_client->signOut());
    }

    void otherFailureShowsTheGenericMessage()
    {
        // A missing client stands for a failure that does not come from the service: it has to end
        // in the generic message with the screen idle again. The cast gives the null pointer its
        // type for the constructor.
        LoginScreen screen(static_cast<AuthClient *>(nullptr));
        screen.setEmail(DevBackend::demoEmail());
        screen.setPassword(DevBackend::demoPassword());
        screen.setNoticeConfirmed(true);
        merlon::test::waitFor(screen.signInAsync());
        QCOMPARE(screen.message(), QStringLiteral("Connexion impossible pour le moment."));
        QVERIFY(!screen.busy());
    }

    // What is sent, one sign-in at a time, and the busy state, against a server that answers
    // only when told.
    void oneSignInAtATime()
    {
        CapturingServer server;
        QVERIFY(server.listen());
        FakeSecureStore store;
        AuthClient client(&store);
        merlon::test::waitFor(client.initialize(server.url(), QStringLiteral("anon")));
        LoginScreen screen(&client);
        // Blanks in front and a tab behind, to show in the captured body that the email is trimmed
        // while the password below keeps its blanks.
        screen.setEmail(QStringLiteral("  someone@merlon.test\t"));
        screen.setPassword(QStringLiteral(" pass word "));
        screen.setNoticeConfirmed(true);

        // A failed check keeps the previous message; a started attempt clears it.
        screen.setNoticeConfirmed(false);
        // No waiting needed: a failed check is reported before signIn returns.
        screen.signIn();
        QCOMPARE(screen.message(), LoginScreen::confirmNotice);
        screen.setNoticeConfirmed(true);
        const QString password = screen.password();
        screen.setPassword(QString());
        screen.signIn();
        // The message is still the one from the attempt before, while the password error is new:
        // field errors are refreshed by each check, the message only by an attempt that starts.
        QCOMPARE(screen.message(), LoginScreen::confirmNotice);
        QCOMPARE(screen.passwordError(), LoginScreen::passwordRequired);
        screen.setPassword(password);

        // All checks pass now, so the busy state and the cleared errors are visible at once,
        // before the server has seen anything.
        screen.signIn();
        QVERIFY(screen.busy());
        QVERIFY(!screen.hasMessage());
        QVERIFY(!screen.canSubmit());
        QCOMPARE(screen.passwordError(), QString());
        // While busy: the box cannot change, a second sign-in starts nothing, fields stay editable.
        screen.setNoticeConfirmed(false);
        QVERIFY(screen.noticeConfirmed());
        screen.signIn();
        // Edited after the start: the body compared below must still hold the first address, since
        // a sign-in sends the values it started with.
        screen.setEmail(QStringLiteral("edited@merlon.test"));
        QTRY_COMPARE(server.requests.size(), 1);

        const auto &request = server.requests.first();
        // The blank after the grant type ends the request target, so a further parameter would
        // make this fail.
        QVERIFY(request.head.startsWith("POST /auth/v1/token?grant_type=password "));
        QVERIFY(request.head.contains("apikey: anon"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.value(QStringLiteral("email")).toString(), QStringLiteral("someone@merlon.test"));
        QCOMPARE(body.value(QStringLiteral("password")).toString(), QStringLiteral(" pass word "));

        // Until this call the server keeps the request open, which is what held the screen busy
        // through the checks above.
        server.answer(0, 400, R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})");
        QTRY_VERIFY(!screen.busy());
        QCOMPARE(screen.message(), QStringLiteral("Invalid login credentials"));
        QVERIFY(screen.canSubmit());
        // The second sign-in, had it started, sent its request before the first one's answer
        // came back: still one.
        QCOMPARE(server.requests.size(), 1);
    }

    void aScreenGoneDuringTheWaitIsLeftAlone()
    {
        CapturingServer server;
        QVERIFY(server.listen());
        FakeSecureStore store;
        AuthClient client(&store);
        merlon::test::waitFor(client.initialize(server.url(), QStringLiteral("anon")));
        // On the heap so that it can be deleted while its sign-in is still under way.
        auto *screen = new LoginScreen(&client);
        screen->setEmail(QStringLiteral("someone@merlon.test"));
        screen->setPassword(QStringLiteral("pw"));
        screen->setNoticeConfirmed(true);
        screen->signIn();
        // The request has to reach the server before the screen goes, or there would be no late
        // answer to test.
        QTRY_COMPARE(server.requests.size(), 1);
        delete screen;
        server.answer(0, 400, R"({"msg":"Invalid login credentials"})");
        // The late answer must not touch the deleted screen. A second screen's sign-in on the
        // same client goes out after that answer was written and is answered after it: once
        // the second screen shows its outcome, the first answer has been handled too.
        LoginScreen second(&client);
        second.setEmail(QStringLiteral("someone@merlon.test"));
        second.setPassword(QStringLiteral("pw"));
        second.setNoticeConfirmed(true);
        second.signIn();
        // The server counts requests across both screens, so the second sign-in is number 2 and is
        // answered at index 1.
        QTRY_COMPARE(server.requests.size(), 2);
        server.answer(1, 400, R"({"msg":"Invalid login credentials"})");
        QTRY_VERIFY(!second.busy());
        QCOMPARE(second.message(), QStringLiteral("Invalid login credentials"));
    }
};

QTEST_MAIN(TestLoginScreen)
#include "tst_login_screen.moc"
