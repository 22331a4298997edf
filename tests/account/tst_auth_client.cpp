// The auth client against the real dev backend: sign-in, every error text, a kept session
// across restarts, refresh at start and by timer, refused and unreachable refreshes, sign-out.
#include "account_support.h"
#include "auth_client.h"
#include "devbackend_fixture.h"
#include "fake_secure_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace merlon;
using namespace merlon::test;

namespace {

// Collects stream items in the order they arrive. The callback holds a raw pointer to the
// recorder, so a recorder must stay alive and at the same address for as long as its client can
// still deliver items.
struct Recorder {
    QList<AuthStreamItem> items;
    void attach(AuthClient &client, QObject *context)
    {
        // listen() hands over the latest item at once, so a recorder attached after initialize or
        // sign-in already holds one item before the action under test. The tests therefore look at
        // items.last() rather than at a fixed index.
        client.listen(context, [this](const AuthStreamItem &item) { items.append(item); });
    }
    // An item that reports an error has no event, so it comes out as an empty optional instead of
    // being dropped; positions match those in items.
    QList<std::optional<AuthChangeEvent>> events() const
    {
        QList<std::optional<AuthChangeEvent>> out;
        for (const auto &i : items)
            out.append(i.event);
        return out;
    }
};

// Yields a URL where a connection is refused at once, with no time-out to wait for: port 0 makes
// the system pick a free port, and closing the server leaves nothing listening on it.
QUrl closedPortUrl()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // Has to be read while the server still listens; after close() serverPort() returns 0.
    const quint16 port = server.serverPort();
    server.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace

// One backend process serves the whole run, while each test builds its own store and clients. The
// only thing tests could pass to each other is a fault set on that backend, which cleanup()
// removes. The helpers sit above the private slots so that Qt Test does not run them as tests.
class TestAuthClient : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;

    // Returns once initialize() has finished, so a kept session is already restored. The client
    // gets a raw pointer to the store, which must be declared before it and outlive it. Giving the
    // same store to a second client is how the tests play a restart. Tests that need a fake clock
    // build the client by hand, since the clock must be set before initialize().
    std::unique_ptr<AuthClient> newClient(FakeSecureStore &store, std::optional<QUrl> url = {},
                                          std::optional<QString> key = {})
    {
        auto client = std::make_unique<AuthClient>(&store);
        merlon::test::waitFor(client->initialize(url.value_or(m_backend->baseUrl()), key.value_or(m_backend->anonKey())));
        return client;
    }

    // Blocks until the sign-in ends. A failed one surfaces here as an AuthException, which the
    // error tests catch around this call.
    AuthSession signIn(AuthClient &client, const QString &email = DevBackend::demoEmail(),
                       const QString &password = DevBackend::demoPassword())
    {
        return merlon::test::waitFor(client.signInWithPassword(email, password));
    }

private Q_SLOTS:
    // Runs once before the first test. A failure here makes Qt Test skip all the others, so none
    // of them has to check that the backend is up.
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
    }
    // Runs after each test and each data row, also when a check failed and returned early, so a
    // fault never reaches the next row.
    void cleanup() { clearFault(*m_backend); }

    void signInKeepsAndAnnouncesTheSession()
    {
        FakeSecureStore store;
        auto client = newClient(store);
        // With an empty store the client still announces InitialSession, only without a session,
        // so listeners learn that start-up is over.
        QVERIFY(!client->currentSession());
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::InitialSession);

        Recorder recorder;
        recorder.attach(*client, this);
        const AuthSession session = signIn(*client);
        // A literal id: the demo account in the backend must be created with exactly this value.
        QCOMPARE(session.user.id, QStringLiteral("3831f400-899a-4da5-8ccf-1c54d088622a"));
        QCOMPARE(session.user.email, DevBackend::demoEmail());
        QVERIFY(!session.user.createdAt.isEmpty());
        QVERIFY(session.user.lastSignInAt.has_value());
        QCOMPARE(client->currentSession(), session);
        // Asks the backend itself whether it accepts the access token, which parsing the answer
        // correctly would not prove.
        QCOMPARE(userStatus(*m_backend, session.accessToken), 200);
        // The listener got the latest item first, then the sign-in.
        QCOMPARE(recorder.events(), (QList<std::optional<AuthChangeEvent>>{AuthChangeEvent::InitialSession,
                                                                           AuthChangeEvent::SignedIn}));
        QCOMPARE(recorder.items.last().session, session);
        // Kept in the secure store, refresh token included.
        const QString kept = store.entries.value(AuthClient::sessionStorageKey());
        // Looks for the token as a substring so that the test does not fix the format of the
        // stored text.
        QVERIFY(kept.contains(session.refreshToken));
        // The next refresh is armed about a minute before expiry.
        QVERIFY(client->refreshTimerActive());
        // expiresAt is in seconds and the timer in milliseconds. A token valid for 3600 s gives
        // (3600 - 60) * 1000 = 3'540'000. The five seconds of tolerance absorb the time spent
        // between the sign-in and this line.
        const qint64 expected = (session.expiresAt - 60 - QDateTime::currentSecsSinceEpoch()) * 1000;
        QVERIFY(qAbs(client->refreshTimerInterval() - expected) <= 5000);
    }

    // An empty fault leaves the backend to answer by itself, and status and faultMessage are then
    // unused. An empty anonKey means the backend's real key. The first and last rows thus test
    // genuine refusals, the others injected answers.
    void signInErrors_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("faultMessage");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("anonKey");
        QTest::addColumn<QString>("expected");
        const QString good = DevBackend::demoPassword();
        QTest::newRow("wrong password: msg") << QString() << 0 << QString() << "wrong-password" << QString()
                                             << "Invalid login credentials";
        QTest::newRow("message shape") << "error_shape_message" << 400 << "Mot de passe refusé" << good << QString()
                                       << "Mot de passe refusé";
        QTest::newRow("oauth shape") << "error_shape_oauth" << 400 << "Grant refused" << good << QString()
                                     << "Grant refused";
        QTest::newRow("error only") << "error_shape_error_only" << 400 << "invalid_grant" << good << QString()
                                    << "invalid_grant";
        QTest::newRow("5xx text") << "status_500_text" << 503 << "upstream exploded" << good << QString()
                                  << "upstream exploded";
        // With no body to quote, the text is built from the status alone, and it reads the same
        // for a 4xx as for a 5xx.
        QTest::newRow("empty 400") << "empty" << 400 << QString() << good << QString()
                                   << "Received an empty response with status code 400";
        QTest::newRow("empty 502") << "empty" << 502 << QString() << good << QString()
                                   << "Received an empty response with status code 502";
        QTest::newRow("undecodable") << "undecodable" << 400 << QString() << good << QString()
                                     << "Failed to decode error response";
        QTest::newRow("wrong api key") << QString() << 0 << QString() << good << "not-the-key" << "Invalid API key";
    }

    void signInErrors()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QString, faultMessage);
        QFETCH(QString, password);
        QFETCH(QString, anonKey);
        QFETCH(QString, expected);
        FakeSecureStore store;
        // An empty column becomes nullopt, which newClient() replaces with the backend's own key.
        auto client = newClient(store, std::nullopt, anonKey.isEmpty() ? std::nullopt : std::optional(anonKey));
        if (!fault.isEmpty())
            setFault(*m_backend, fault, status, faultMessage);
        try {
            signIn(*client, DevBackend::demoEmail(), password);
            // Reached only if no exception was thrown; without it a sign-in that wrongly succeeds
            // would skip the message check in the handler.
            QFAIL("sign-in succeeded");
        } catch (const AuthException &e) {
            QCOMPARE(e.message(), expected);
        }
        // A failed sign-in must leave no trace, either in memory or in the store, or the next
        // start would restore a session that never existed.
        QVERIFY(!client->currentSession());
        QVERIFY(!store.entries.contains(AuthClient::sessionStorageKey()));
    }

    void signInUnreachable()
    {
        FakeSecureStore store;
        // Initializing against a dead URL succeeds, because with nothing kept there is nothing to
        // refresh. The failure shows up only at the sign-in.
        auto client = newClient(store, closedPortUrl());
        try {
            signIn(*client);
            QFAIL("sign-in succeeded");
        } catch (const AuthException &e) {
            QCOMPARE(e.message(), QStringLiteral("Connection refused"));
        }
    }

    // Calls the message function directly, without a server. The first four rows drop one key at a
    // time, which pins the order msg, message, error_description, error.
    void errorMessageRules_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("msg first") << 400 << QByteArray(R"({"msg":"a","message":"b","error_description":"c","error":"d"})") << "a";
        QTest::newRow("then message") << 400 << QByteArray(R"({"message":"b","error_description":"c","error":"d"})") << "b";
        QTest::newRow("then description") << 400 << QByteArray(R"({"error_description":"c","error":"d"})") << "c";
        QTest::newRow("then error") << 422 << QByteArray(R"({"error":"d"})") << "d";
        // A value of the wrong type is passed over, not converted: the number 42 is ignored and
        // the next key supplies "b".
        QTest::newRow("not text skipped") << 400 << QByteArray(R"({"msg":42,"message":"b"})") << "b";
        // For a 500 the body is shown as it stands, even when it is JSON with a usable msg. The
        // same body with status 400 would give "hidden".
        QTest::newRow("500 text") << 500 << QByteArray("{\"msg\":\"hidden\"}") << "{\"msg\":\"hidden\"}";
        QTest::newRow("empty 500") << 500 << QByteArray() << "Received an empty response with status code 500";
        // Valid JSON is not enough: an array has no keys to look up, so it ends in the same text
        // as the HTML page below.
        QTest::newRow("array") << 400 << QByteArray("[1]") << "Failed to decode error response";
        QTest::newRow("html") << 404 << QByteArray("<html>") << "Failed to decode error response";
    }

    void errorMessageRules()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QCOMPARE(AuthClient::errorMessage(status, body), expected);
        // Status 0 means that no HTTP answer arrived; the transport's own error text in the third
        // argument is then passed through.
        QCOMPARE(AuthClient::errorMessage(0, {}, QStringLiteral("Host not found")), QStringLiteral("Host not found"));
    }

    void sessionKeptAcrossRestart()
    {
        FakeSecureStore store;
        AuthSession session;
        {
            // The inner scope destroys the first client before the second one exists, so the store
            // is all that connects them.
            auto first = newClient(store);
            session = signIn(*first);
        }
        auto second = newClient(store);
        // Compares the whole session, so a field that takes part in the comparison but is not
        // written to the store makes this fail.
        QCOMPARE(second->currentSession(), session);
        QCOMPARE(second->latestItem()->event, AuthChangeEvent::InitialSession);
        QCOMPARE(second->latestItem()->session, session);
        QVERIFY(second->refreshTimerActive());
    }

    // Each row is a different way for the kept entry to be useless: unparsable text, valid JSON
    // without tokens, an entry with nothing in it, and a store that cannot be read.
    void unusableKeptSessionStartsSignedOut_data()
    {
        QTest::addColumn<QString>("kept");
        QTest::addColumn<bool>("readFails");
        QTest::newRow("garbage") << "not json" << false;
        QTest::newRow("no tokens") << R"({"user":{"id":"x"}})" << false;
        QTest::newRow("emptied") << "" << false;
        QTest::newRow("store fails") << "" << true;
    }

    void unusableKeptSessionStartsSignedOut()
    {
        QFETCH(QString, kept);
        QFETCH(bool, readFails);
        FakeSecureStore store;
        store.entries.insert(AuthClient::sessionStorageKey(), kept);
        // The hook returns an error text for the read. Since newClient() runs outside any try
        // block, an exception from initialize() would fail the test: a locked store must still let
        // the application start.
        if (readFails)
            store.failRead = [](const QString &) { return std::optional<QString>(QStringLiteral("locked")); };
        auto client = newClient(store);
        QVERIFY(!client->currentSession());
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::InitialSession);
        QVERIFY(!client->latestItem()->session);
        QVERIFY(!client->refreshTimerActive());
    }

    void expiredSessionRefreshedAtStart()
    {
        FakeSecureStore store;
        AuthSession old;
        {
            auto first = newClient(store);
            old = signIn(*first);
        }
        auto client = std::make_unique<AuthClient>(&store);
        // Puts the client ten seconds past expiry without waiting. It must be set before
        // initialize(), which is where the kept session is restored. The lambda refers to old,
        // which is declared before the client and so outlives it.
        client->setClock([&] { return old.expiresAt + 10; });
        merlon::test::waitFor(client->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        // Current at once, refreshed right after.
        QCOMPARE(client->currentSession(), old);
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::InitialSession);
        // This macro spins the event loop, which lets the refresh complete. The checks above it
        // run without a turn of the loop, so they see the state exactly as initialize() left it.
        QTRY_COMPARE_WITH_TIMEOUT(client->latestItem()->event, AuthChangeEvent::TokenRefreshed, 15000);
        const auto session = client->currentSession();
        QVERIFY(session);
        QCOMPARE(session->user, old.user);
        // Both tokens change on a refresh. The store must then hold the new refresh token, as
        // checked below, or the next start would present the replaced one.
        QVERIFY(session->accessToken != old.accessToken);
        QVERIFY(session->refreshToken != old.refreshToken);
        QCOMPARE(client->latestItem()->session, session);
        QVERIFY(store.entries.value(AuthClient::sessionStorageKey()).contains(session->refreshToken));
        QCOMPARE(userStatus(*m_backend, session->accessToken), 200);
    }

    void refusedRefreshAtStartSignsOut()
    {
        // The token of a session ended elsewhere is refused: keep the copy from before the
        // sign-out.
        FakeSecureStore store;
        AuthSession old;
        QString oldCopy;
        {
            auto first = newClient(store);
            old = signIn(*first);
            // Taken before signOut(), which removes the entry. Putting it back afterwards gives
            // the next client a well-formed session whose refresh token the backend has already
            // revoked, so the refusal is a real one and not an injected fault.
            oldCopy = store.entries.value(AuthClient::sessionStorageKey());
            merlon::test::waitFor(first->signOut());
        }
        store.entries.insert(AuthClient::sessionStorageKey(), oldCopy);
        auto client = std::make_unique<AuthClient>(&store);
        client->setClock([&] { return old.expiresAt + 10; });
        merlon::test::waitFor(client->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        // Nothing in the test asks for this refresh: it follows from the expired session restored
        // at start, and its refusal arrives later through the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(client->latestItem()->event, AuthChangeEvent::SignedOut, 15000);
        QVERIFY(!client->currentSession());
        QVERIFY(!store.entries.contains(AuthClient::sessionStorageKey()));
        QVERIFY(!client->refreshTimerActive());
    }

    void refusedRefreshWhileRunningSignsOut()
    {
        FakeSecureStore store;
        auto client = newClient(store);
        signIn(*client);
        Recorder recorder;
        recorder.attach(*client, this);
        // Set after the sign-in so that the fault meets the refresh request and not the sign-in
        // itself.
        setFault(*m_backend, QStringLiteral("error_shape_oauth"), 400, QStringLiteral("Invalid Refresh Token"));
        // A refused refresh does not throw; the call returns normally and the outcome is read from
        // the stream and the session. Sign-in, by contrast, reports failure by exception.
        merlon::test::waitFor(client->refreshSession());
        QVERIFY(!client->currentSession());
        QCOMPARE(recorder.items.last().event, AuthChangeEvent::SignedOut);
        QVERIFY(!recorder.items.last().session);
        QVERIFY(!store.entries.contains(AuthClient::sessionStorageKey()));
    }

    // Only the service's own refusal of the token drops the session; a time-out, a rate limit,
    // a failure on its side or a page from something in between keeps it for a later try.
    void refreshOutcomeByAnswer_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("signsOut");
        // Status and body decide together. A 400, 401 or 403 with a JSON error from the service
        // ends the session, whichever of the three error shapes it uses.
        QTest::newRow("400 invalid grant") << "error_shape_oauth" << 400 << true;
        QTest::newRow("401 service error") << "error_shape_message" << 401 << true;
        QTest::newRow("403 service error") << "error_shape_error_only" << 403 << true;
        QTest::newRow("408 time-out") << "error_shape_message" << 408 << false;
        QTest::newRow("429 rate limit") << "error_shape_message" << 429 << false;
        QTest::newRow("404 not found") << "error_shape_message" << 404 << false;
        // Same status as the first row but plain text, so it does not count as the service's
        // answer and the session stays. The 401 without a body below pairs with the second row in
        // the same way.
        QTest::newRow("400 plain text from a proxy") << "status_500_text" << 400 << false;
        QTest::newRow("401 without body") << "empty" << 401 << false;
        QTest::newRow("503 service error") << "error_shape_message" << 503 << false;
    }

    void refreshOutcomeByAnswer()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(bool, signsOut);
        FakeSecureStore store;
        auto client = newClient(store);
        const AuthSession session = signIn(*client);
        // One hour keeps the retry from firing during the test. It also differs from the roughly
        // 3'540'000 armed by the sign-in, so finding 3'600'000 later proves that the failure armed
        // the timer anew.
        client->setRetryDelay(3'600'000);
        Recorder recorder;
        recorder.attach(*client, this);
        setFault(*m_backend, fault, status, QStringLiteral("Refusé"));
        merlon::test::waitFor(client->refreshSession());
        if (signsOut) {
            // All four traces must go together: session, announcement, stored entry and timer. A
            // timer left running would refresh a session that no longer exists.
            QVERIFY(!client->currentSession());
            QCOMPARE(recorder.items.last().event, AuthChangeEvent::SignedOut);
            QVERIFY(!store.entries.contains(AuthClient::sessionStorageKey()));
            QVERIFY(!client->refreshTimerActive());
        } else {
            // The session is unchanged, yet listeners are told through an item with an error, and
            // the stored refresh token stays available for the retry.
            QCOMPARE(client->currentSession(), session);
            QVERIFY(recorder.items.last().error);
            QVERIFY(store.entries.value(AuthClient::sessionStorageKey()).contains(session.refreshToken));
            QVERIFY(client->refreshTimerActive());
            QCOMPARE(client->refreshTimerInterval(), 3'600'000);
        }
    }

    // Failures in a row wait longer each time, up to a ceiling; a good refresh starts over.
    void failedRefreshesBackOff()
    {
        FakeSecureStore store;
        auto client = newClient(store);
        signIn(*client);
        // Both values are far longer than the test lasts, so no retry fires by itself and each
        // refresh in the loop is one the test asked for.
        client->setRetryDelay(1'000'000);
        client->setMaxRetryDelay(5'000'000);
        QList<int> waits;
        setFault(*m_backend, QStringLiteral("error_shape_message"), 429);
        for (int i = 0; i < 4; ++i) {
            merlon::test::waitFor(client->refreshSession());
            waits.append(client->refreshTimerInterval());
        }
        // The wait doubles with each failure: 1'000'000, 2'000'000, 4'000'000. The fourth would be
        // 8'000'000 and is held at the ceiling of 5'000'000.
        QCOMPARE(waits, (QList<int>{1'000'000, 2'000'000, 4'000'000, 5'000'000}));
        clearFault(*m_backend);
        merlon::test::waitFor(client->refreshSession());
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::TokenRefreshed);
        // After a success the timer follows the new token's expiry again, about 3'540'000 for a
        // token of one hour, and no longer the retry delay.
        QVERIFY(client->refreshTimerInterval() > 3'000'000 && client->refreshTimerInterval() < 4'000'000);
        setFault(*m_backend, QStringLiteral("status_500_text"), 500);
        merlon::test::waitFor(client->refreshSession());
        // Back to the first step rather than the ceiling, which shows that the good refresh reset
        // the count of failures.
        QCOMPARE(client->refreshTimerInterval(), 1'000'000);
    }

    // Nothing the client sends follows a redirect: the password, the refresh token and the key
    // go only to the configured URL.
    void noRedirectIsFollowed_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sameOrigin");
        // A 307 or 308 tells an HTTP client to repeat the same method and body, so following one
        // would send the password on. The 301 and 302 rows cover redirects that clients commonly
        // turn into a GET, and the same-origin row shows that staying on the host makes no
        // exception.
        QTest::newRow("sign-in 307 to another origin") << "sign-in" << 307 << false;
        QTest::newRow("sign-in 308 to another origin") << "sign-in" << 308 << false;
        QTest::newRow("sign-in 302 to another origin") << "sign-in" << 302 << false;
        QTest::newRow("sign-in 307 on the same origin") << "sign-in" << 307 << true;
        QTest::newRow("refresh 307 to another origin") << "refresh" << 307 << false;
        QTest::newRow("refresh 301 to another origin") << "refresh" << 301 << false;
    }

    void noRedirectIsFollowed()
    {
        QFETCH(QString, request);
        QFETCH(int, status);
        QFETCH(bool, sameOrigin);
        FakeSecureStore store;
        AuthSession kept;
        {
            auto first = newClient(store);
            kept = signIn(*first);
        }
        // The stored session doubles as a valid token answer. If a redirect were followed, the
        // request would succeed and the checks below would notice, instead of failing for some
        // unrelated reason.
        const QByteArray goodAnswer = store.entries.value(AuthClient::sessionStorageKey()).toUtf8();
        CapturingServer configured;
        CapturingServer elsewhere;
        QVERIFY(configured.listen());
        QVERIFY(elsewhere.listen());
        const QUrl target = (sameOrigin ? configured.url() : elsewhere.url())
                                .resolved(QUrl(QStringLiteral("/auth/v1/token?grant_type=password")));
        // The first request is redirected; anything that follows it would be answered well.
        connect(&configured, &CapturingServer::received, this, [&] {
            // The signal comes after the request has been added to the list, so the newest one is
            // at size - 1.
            const int last = int(configured.requests.size()) - 1;
            // Only the first request gets the redirect. Its declared length of zero is what makes
            // the sign-in end with the "empty response" text checked below.
            if (last == 0)
                configured.answerRaw(0, "HTTP/1.1 " + QByteArray::number(status) + " Moved\r\nLocation: "
                                            + target.toEncoded() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            else
                configured.answer(last, 200, goodAnswer);
        });
        connect(&elsewhere, &CapturingServer::received, this,
                [&] { elsewhere.answer(int(elsewhere.requests.size()) - 1, 200, goodAnswer); });

        auto client = newClient(store, configured.url());
        // The kept session has not expired, so initialize() sends nothing. The single request
        // counted at the end is therefore the sign-in or the refresh itself.
        QCOMPARE(client->currentSession(), kept);
        if (request == QLatin1String("sign-in")) {
            // Stays empty if the sign-in succeeds, so the comparison below also fails when no
            // exception is thrown.
            QString failure;
            try {
                signIn(*client);
            } catch (const AuthException &e) {
                failure = e.message();
            }
            QCOMPARE(failure, QStringLiteral("Received an empty response with status code %1").arg(status));
        } else {
            Recorder recorder;
            recorder.attach(*client, this);
            merlon::test::waitFor(client->refreshSession());
            // A redirect is not a refusal of the token: the session stays and the failure appears
            // only as an error item.
            QCOMPARE(client->currentSession(), kept);
            QVERIFY(recorder.items.last().error);
        }
        // The real proof: one request reached the configured server and none the other. The
        // message alone would not rule out a second request.
        QCOMPARE(configured.requests.size(), 1);
        QVERIFY(elsewhere.requests.isEmpty());
    }

    // A service that takes the connection and never answers ends each request with a time-out.
    void everyRequestIsBounded_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("sign-in") << "sign-in";
        QTest::newRow("refresh") << "refresh";
        QTest::newRow("sign-out") << "sign-out";
    }

    void everyRequestIsBounded()
    {
        QFETCH(QString, request);
        FakeSecureStore store;
        AuthSession kept;
        {
            auto first = newClient(store);
            kept = signIn(*first);
        }
        CapturingServer silent;
        // No handler is connected to this server, so it accepts and records requests but never
        // answers.
        QVERIFY(silent.listen());
        auto client = newClient(store, silent.url());
        // The second value, 200 ms, is the receive limit behind "0.2 seconds". The sign-out has no
        // body to send and gets the sum as a single deadline: 1000 + 200 ms = 1.2 seconds. Setting
        // the limits after newClient() is early enough because the unexpired session causes no
        // request at start.
        client->setLimits({std::chrono::milliseconds(1000), std::chrono::milliseconds(200)});
        Recorder recorder;
        recorder.attach(*client, this);
        const QString timedOut = QStringLiteral("Receive timed out after 0.2 seconds");
        QString failure;
        try {
            if (request == QLatin1String("sign-in"))
                signIn(*client);
            else if (request == QLatin1String("refresh"))
                merlon::test::waitFor(client->refreshSession(), 10000);
            else
                merlon::test::waitFor(client->signOut(), 10000);
        } catch (const AuthException &e) {
            failure = e.message();
        }
        // The request did arrive, so the time-out concerns the answer and not the connection, and
        // it was not followed by an automatic second attempt.
        QCOMPARE(silent.requests.size(), 1);
        if (request == QLatin1String("refresh")) {
            // A refresh reports its time-out on the stream and leaves failure empty, while sign-in
            // and sign-out throw.
            QCOMPARE(recorder.items.last().error, timedOut);
            QCOMPARE(client->currentSession(), kept);
        } else if (request == QLatin1String("sign-out")) {
            // Sent without a body: one deadline for the answer to begin.
            QCOMPARE(failure, QStringLiteral("No answer within 1.2 seconds"));
        } else {
            QCOMPARE(failure, timedOut);
        }
    }

    // An expired kept session is current at once; its refresh runs after start-up, so a
    // service that never answers does not hold the first screen back.
    void startUpNeverWaitsOnTheNetwork()
    {
        FakeSecureStore store;
        AuthSession kept;
        {
            auto first = newClient(store);
            kept = signIn(*first);
        }
        CapturingServer silent;
        QVERIFY(silent.listen());
        auto client = std::make_unique<AuthClient>(&store);
        client->setClock([&] { return kept.expiresAt + 10; });
        client->setLimits({std::chrono::milliseconds(5000), std::chrono::milliseconds(200)});
        merlon::test::waitFor(client->initialize(silent.url(), m_backend->anonKey()), 10000);
        // initialize() has returned and the server has not seen a request yet, which shows that
        // start-up does not depend on an answer.
        QVERIFY(silent.requests.isEmpty());
        QCOMPARE(client->currentSession(), kept);
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::InitialSession);
        QCOMPARE(client->latestItem()->session, kept);
        // From here the event loop runs, the postponed refresh goes out and reaches its receive
        // limit. Until then the latest item is the InitialSession one, which has no error.
        QTRY_VERIFY_WITH_TIMEOUT(client->latestItem()->error, 10000);
        QCOMPARE(silent.requests.size(), 1);
        QCOMPARE(*client->latestItem()->error, QStringLiteral("Receive timed out after 0.2 seconds"));
        QCOMPARE(client->currentSession(), kept);
    }

    // Answers are read up to a limit, and a service's text is cut to a readable length.
    void oversizedAnswers_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("expected");
        // Builds a complete raw response whose declared length matches the body, so that a row
        // fails for its size and not for a malformed frame.
        const auto http = [](int status, const QByteArray &type, const QByteArray &body) {
            return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type
                + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        };
        // 2 << 20 is 2'097'152 bytes of padding, plus ten for the JSON around it. The text is
        // valid JSON and is sent with status 200, so size is the only reason to reject it.
        const QByteArray huge = "{\"pad\":\"" + QByteArray(2 << 20, 'x') + "\"}";
        const QString tooLarge = QStringLiteral("Réponse du service d’authentification trop volumineuse.");
        // The expected cut falls between words: 74 times "mot " is 296 characters, less the final
        // space is 295, and the ellipsis brings it back to 296.
        const QString cut = QStringLiteral("mot ").repeated(74).chopped(1) + QStringLiteral("…");
        QTest::newRow("answer over the limit") << http(200, "application/json", huge) << tooLarge;
        // Without a Content-Length the body ends when the connection closes, so the limit has to
        // hold on the bytes received and cannot rely on the header.
        QTest::newRow("answer over the limit, length undeclared")
            << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + huge << tooLarge;
        QTest::newRow("long 5xx text") << http(502, "text/html", QByteArray("mot ").repeated(1000)) << cut;
        QTest::newRow("long service message")
            << http(400, "application/json", "{\"msg\":\"" + QByteArray("mot ").repeated(1000) + "\"}") << cut;
        // A short text is returned exactly as sent: the leading space, the line break and the
        // trailing space all survive.
        QTest::newRow("short 5xx text unchanged") << http(500, "text/plain", " upstream\nexploded ")
                                                  << QStringLiteral(" upstream\nexploded ");
    }

    void oversizedAnswers()
    {
        QFETCH(QByteArray, response);
        QFETCH(QString, expected);
        FakeSecureStore store;
        CapturingServer server;
        QVERIFY(server.listen());
        // Answers each request with the row's bytes unchanged, so the rows control headers and
        // framing as well as the body.
        connect(&server, &CapturingServer::received, this,
                [&] { server.answerRaw(int(server.requests.size()) - 1, response); });
        auto client = newClient(store, server.url());
        QString failure;
        try {
            signIn(*client);
        } catch (const AuthException &e) {
            failure = e.message();
        }
        QCOMPARE(failure, expected);
        QVERIFY(!client->currentSession());
    }

    void failingRefreshKeepsTheSession_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("5xx") << "status_500_text" << "upstream exploded";
        QTest::newRow("unreachable") << QString() << "Connection refused";
    }

    void failingRefreshKeepsTheSession()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        FakeSecureStore store;
        AuthSession old;
        {
            auto first = newClient(store);
            old = signIn(*first);
        }
        // An empty fault selects the closed port. The first client always uses the live backend,
        // since a real session must exist before its refresh can fail.
        const QUrl url = fault.isEmpty() ? closedPortUrl() : m_backend->baseUrl();
        if (!fault.isEmpty())
            setFault(*m_backend, fault, 500, expected);
        auto client = std::make_unique<AuthClient>(&store);
        client->setClock([&] { return old.expiresAt + 10; });
        // Keeps a second attempt out of the test, which would add a third item to the two expected
        // below.
        client->setRetryDelay(3'600'000);
        QObject context;
        Recorder recorder;
        // Connected directly and before initialize(), so that the InitialSession announcement
        // itself is recorded. The count of two is then exact: that announcement and the failed
        // refresh.
        connect(client.get(), &AuthClient::streamItem, &context,
                [&](const AuthStreamItem &item) { recorder.items.append(item); });
        merlon::test::waitFor(client->initialize(url, m_backend->anonKey()));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.items.size(), 2, 15000);
        QCOMPARE(client->currentSession(), old);
        QCOMPARE(recorder.items[0].event, AuthChangeEvent::InitialSession);
        QCOMPARE(recorder.items[0].session, old);
        // A failed refresh is not a change of state, so its item carries the error text and no
        // event.
        QVERIFY(!recorder.items[1].event);
        QCOMPARE(recorder.items[1].error, expected);
        // Tried again later with the same single-shot timer.
        QVERIFY(client->refreshTimerActive());
        QCOMPARE(client->refreshTimerInterval(), 3'600'000);
        QVERIFY(store.entries.value(AuthClient::sessionStorageKey()).contains(old.refreshToken));
    }

    void timerRefreshesBeforeExpiry()
    {
        FakeSecureStore store;
        auto client = newClient(store);
        // The timer's moment comes: a minute before expiry on the steady clock.
        qint64 steadyMs = 1'000'000'000;
        // Must be in place before the sign-in, so that the moment of the next refresh is measured
        // on this clock from the start.
        client->setSteadyClock([&] { return steadyMs; });
        QSignalSpy spy(client.get(), &AuthClient::streamItem);
        const AuthSession first = signIn(*client);
        // One hour of validity less one minute: (3600 - 60) * 1000 = 3'540'000.
        QVERIFY(qAbs(client->refreshTimerInterval() - 3'540'000) <= 1000);
        // Moves the fake clock forward by exactly the armed interval. The real timer has not
        // fired, so recheckExpiry() has to find the refresh due from the clock alone.
        steadyMs += client->refreshTimerInterval();
        client->recheckExpiry();
        // recheckExpiry() is not awaited here, so the loop runs until a different access token
        // appears. The session is tested first because the comparison dereferences it.
        QTRY_VERIFY_WITH_TIMEOUT(client->currentSession() && client->currentSession()->accessToken != first.accessToken,
                                 15000);
        QCOMPARE(spy.size(), 2); // signed in, refreshed once
        const auto refreshed = spy.at(1).at(0).value<AuthStreamItem>();
        QCOMPARE(refreshed.event, AuthChangeEvent::TokenRefreshed);
        QCOMPARE(refreshed.session, client->currentSession());
        QVERIFY(client->refreshTimerActive());
        // Armed again for the new token, so refreshes go on without another sign-in.
        QVERIFY(client->refreshTimerInterval() > 3'000'000);
        QVERIFY(store.entries.value(AuthClient::sessionStorageKey()).contains(client->currentSession()->refreshToken));
    }

    void signOutAnnouncesBeforeTellingTheService()
    {
        FakeSecureStore store;
        auto client = newClient(store);
        const AuthSession session = signIn(*client);
        // Both start with values that the checks below would reject, so a listener that is never
        // called fails the test.
        int statusWhenAnnounced = 0;
        QString keptWhenAnnounced = QStringLiteral("unset");
        // listen() first delivers the latest item, here the sign-in, so other events have to be
        // passed over.
        client->listen(this, [&](const AuthStreamItem &item) {
            if (item.event != AuthChangeEvent::SignedOut)
                return;
            QVERIFY(!client->currentSession());
            keptWhenAnnounced = store.entries.value(AuthClient::sessionStorageKey());
            // Makes a request from inside the announcement, while signOut() is still in progress.
            // A 200 shows that the backend still accepts the token at this point, whereas the same
            // call after signOut() gives 403.
            statusWhenAnnounced = userStatus(*m_backend, session.accessToken);
        });
        merlon::test::waitFor(client->signOut());
        QCOMPARE(keptWhenAnnounced, QString());
        QCOMPARE(statusWhenAnnounced, 200); // the service had not been told yet
        QCOMPARE(userStatus(*m_backend, session.accessToken), 403);
        QVERIFY(!client->refreshTimerActive());
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::SignedOut);
    }

    void signOutAnswers_data()
    {
        // An empty raised column means that signOut() returns normally. A 401, 403 or 404 says
        // that there is no session left to end, which is what the caller wanted; other failures
        // are passed on.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("raised");
        QTest::newRow("401 ignored") << "error_shape_message" << 401 << QString();
        QTest::newRow("403 ignored") << "error_shape_message" << 403 << QString();
        QTest::newRow("404 ignored") << "error_shape_message" << 404 << QString();
        QTest::newRow("500 raised") << "status_500_text" << 500 << "upstream exploded";
        QTest::newRow("400 raised") << "error_shape_message" << 400 << "Invalid login credentials";
        QTest::newRow("unreachable raised") << QString() << 0 << "Connection refused";
    }

    void signOutAnswers()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QString, raised);
        FakeSecureStore store;
        auto signedIn = newClient(store);
        signIn(*signedIn);
        // Destroys the first client without signing out, so its session stays in the store for the
        // next one.
        signedIn.reset();
        // The unreachable case restores the kept session against a closed port.
        auto client = newClient(store, fault.isEmpty() && status == 0 ? std::optional(closedPortUrl()) : std::nullopt);
        // Guards the rest of the test: without a restored session the later checks would pass with
        // nothing to sign out of.
        QVERIFY(client->currentSession());
        // Limited to the logout path, so that other requests to the backend still get their normal
        // answers.
        if (!fault.isEmpty())
            setFault(*m_backend, fault, status, QString(), QStringLiteral("/auth/v1/logout"));
        QString caught;
        try {
            merlon::test::waitFor(client->signOut());
        } catch (const AuthException &e) {
            caught = e.message();
        }
        QCOMPARE(caught, raised);
        // Holds in each row, including those that throw: the local session, the announcement and
        // the stored entry do not wait for the service to agree.
        QVERIFY(!client->currentSession());
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::SignedOut);
        QVERIFY(!store.entries.contains(AuthClient::sessionStorageKey()));
    }
};

// Creates the application object whose event loop the waits rely on. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestAuthClient)
#include "tst_auth_client.moc"
