// Token lifetimes as a laptop lives them: clocks set ahead or behind, a suspend that stops
// Qt's timers, a start with an expired kept session, another process refreshing the same kept
// session, and the hosted service's answers to a reused or revoked refresh token (the dev
// backend answers as it does).
#include "account_support.h"
#include "auth_client.h"
#include "auth_gate.h"
#include "devbackend_fixture.h"
#include "fake_secure_store.h"
#include "vpn_consent_service.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace merlon;
using namespace merlon::test;

namespace {

const QString demoId = QStringLiteral("3831f400-899a-4da5-8ccf-1c54d088622a");

// A steady clock the test moves by hand, as a suspend or plain waiting would.
struct ManualClock {
    qint64 ms = 1'000'000'000;
};

// A token service at the process boundary that answers at once, on the test's clock: each
// answer carries a new token valid `lifetime` seconds from the moment it is written.
class TokenService : public QObject {
public:
    TokenService(ManualClock &clock, qint64 lifetime) : m_clock(clock), m_lifetime(lifetime)
    {
        QObject::connect(&server, &CapturingServer::received, this, [this] { answerLast(); });
    }
    bool listen() { return server.listen(); }
    QUrl url() const { return server.url(); }

    // When each access token stops being accepted, on the test's clock.
    QHash<QString, qint64> expiresAt;
    int refreshes = 0;
    CapturingServer server;

private:
    void answerLast()
    {
        const int index = int(server.requests.size()) - 1;
        if (server.requests[index].head.contains("grant_type=refresh_token"))
            ++refreshes;
        const QString token = QStringLiteral("access-%1").arg(index);
        expiresAt.insert(token, m_clock.ms + m_lifetime * 1000);
        const QJsonObject answer{
            {QStringLiteral("access_token"), token},
            {QStringLiteral("refresh_token"), QStringLiteral("refresh-%1").arg(index)},
            {QStringLiteral("token_type"), QStringLiteral("bearer")},
            {QStringLiteral("expires_in"), m_lifetime},
            // The service's own clock: the real time, whatever the client's clock says.
            {QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + m_lifetime},
            {QStringLiteral("user"),
             QJsonObject{{QStringLiteral("id"), demoId},
                         {QStringLiteral("created_at"), QStringLiteral("2026-01-01T00:00:00Z")}}}};
        server.answer(index, 200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }

    ManualClock &m_clock;
    qint64 m_lifetime;
};

// POST /auth/v1/token?grant_type=refresh_token straight to the dev backend (another process
// refreshing the same session); gives the status and the answer.
std::pair<int, QJsonObject> refreshDirectly(DevBackend &backend, const QString &refreshToken)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(backend.baseUrl().resolved(
        QUrl(QStringLiteral("/auth/v1/token?grant_type=refresh_token"))));
    request.setRawHeader("apikey", backend.anonKey().toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = nam.post(
        request, QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), refreshToken}})
                     .toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return {status, body};
}

} // namespace

class TestTokenRefresh : public QObject {
    Q_OBJECT
    // No reuse interval: a revoked token other than the parent is refused at once, as the
    // hosted service does after its 10 s.
    std::unique_ptr<DevBackend> m_backend;

    std::unique_ptr<AuthClient> newClient(SecureStore &store, const QUrl &url,
                                          ManualClock *clock = nullptr,
                                          std::function<qint64()> wall = {})
    {
        auto client = std::make_unique<AuthClient>(&store);
        if (clock)
            client->setSteadyClock([clock] { return clock->ms; });
        if (wall)
            client->setClock(wall);
        merlon::test::waitFor(client->initialize(url, m_backend->anonKey()));
        return client;
    }

    static AuthSession signIn(AuthClient &client)
    {
        return merlon::test::waitFor(
            client.signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>(DevBackend::Options{
            3600, {QStringLiteral("--refresh-token-reuse-interval"), QStringLiteral("0")}});
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
    }

    // Whatever the offset of this machine's clock, a token is refreshed once per lifetime, a
    // little before it expires, and the token handed out is never one the service has let go.
    void oneRefreshPerLifetimeWhateverTheClock_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("lifetime");
        for (const qint64 lifetime : {qint64(120), qint64(3600)}) {
            for (const qint64 offset : {qint64(-7200), qint64(-3541), qint64(0), qint64(59),
                                        qint64(3541), qint64(3600), qint64(86400)}) {
                QTest::addRow("clock %+llds, %llds tokens", offset, lifetime) << offset << lifetime;
            }
        }
    }

    void oneRefreshPerLifetimeWhateverTheClock()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, lifetime);
        ManualClock clock;
        TokenService service(clock, lifetime);
        QVERIFY(service.listen());
        FakeSecureStore store;
        auto client = newClient(store, service.url(), &clock,
                                [offset] { return QDateTime::currentSecsSinceEpoch() + offset; });
        signIn(*client);

        // Live three lifetimes, using the token every tenth of one and letting each armed
        // refresh fire when its time comes.
        const qint64 start = clock.ms;
        const qint64 end = start + 3 * lifetime * 1000;
        const qint64 step = lifetime * 100;
        qint64 lastRefreshAt = start;
        // The single-shot timer is armed at sign-in and after each refresh.
        qint64 fireAt = clock.ms + client->refreshTimerInterval();
        while (clock.ms < end) {
            QVERIFY(client->refreshTimerActive());
            const qint64 next = std::min(fireAt, clock.ms + step);
            const int before = service.refreshes;
            clock.ms = next;
            if (next == fireAt)
                client->recheckExpiry(); // what the timer, or a resume, does at that moment
            const QString token = merlon::test::waitFor(client->accessToken());
            QVERIFY2(
                clock.ms < service.expiresAt.value(token),
                qPrintable(QStringLiteral("an expired token was handed out: %1 at %2, expires %3")
                               .arg(token)
                               .arg(clock.ms)
                               .arg(service.expiresAt.value(token))));
            if (next == fireAt) {
                QTRY_COMPARE_WITH_TIMEOUT(service.refreshes, before + 1, 15000);
                // A refresh per token, a little before it expires.
                QVERIFY(clock.ms - lastRefreshAt >= lifetime * 750);
                lastRefreshAt = clock.ms;
                fireAt = clock.ms + client->refreshTimerInterval();
            } else {
                QCOMPARE(service.refreshes, before);
            }
        }
        const int most = lifetime >= 240 ? 3 : 4;
        QVERIFY2(service.refreshes >= 2 && service.refreshes <= most,
                 qPrintable(QString::number(service.refreshes)));
    }

    // After a suspend, Qt's timer has not fired yet, but the token has expired: whoever asks
    // for it gets a refreshed one, never the old one.
    void afterASuspendTheTokenIsRefreshedBeforeUse()
    {
        ManualClock clock;
        FakeSecureStore store;
        auto client = newClient(store, m_backend->baseUrl(), &clock);
        const AuthSession before = signIn(*client);
        QVERIFY(client->refreshTimerInterval() > 3'000'000);
        m_backend->admin(QStringLiteral("/_dev/expire-all"));
        QCOMPARE(userStatus(*m_backend, before.accessToken), 403);

        clock.ms += 8 * 3600 * 1000; // a night asleep
        const QString token = merlon::test::waitFor(client->accessToken());
        QVERIFY(token != before.accessToken);
        QCOMPARE(userStatus(*m_backend, token), 200);
        QCOMPARE(client->latestItem()->event, AuthChangeEvent::TokenRefreshed);
        // The timer is armed for the new token's lifetime again.
        QVERIFY(client->refreshTimerInterval() > 3'000'000);
    }

    // An expired token that cannot be refreshed (service unreachable) is not handed out.
    void anExpiredTokenIsNeverHandedOut()
    {
        ManualClock clock;
        FakeSecureStore store;
        CapturingServer silent;
        QVERIFY(silent.listen());
        connect(&silent, &CapturingServer::received, this, [&] {
            silent.answerRaw(int(silent.requests.size()) - 1,
                             "HTTP/1.1 503 X\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
                             "Connection: close\r\n\r\nupstream down");
        });
        auto client = newClient(store, m_backend->baseUrl(), &clock);
        signIn(*client);
        clock.ms += 2 * 3600 * 1000;
        // Now the service is gone.
        auto offline = newClient(store, silent.url(), &clock);
        clock.ms += 2 * 3600 * 1000;
        QString failure;
        try {
            merlon::test::waitFor(offline->accessToken());
        } catch (const AuthException &e) {
            failure = e.message();
        }
        QCOMPARE(failure, QStringLiteral("upstream down"));
        QVERIFY(offline->currentSession()); // kept for a later try
    }

    // Another process (the command-line client) on the same kept session has refreshed it
    // twice: ours is now an old revoked token, and sending it would revoke the whole session.
    // The kept copy is looked at first, and taken.
    void refreshedElsewhereIsTakenBeforeSending()
    {
        FakeSecureStore store;
        auto app = newClient(store, m_backend->baseUrl());
        const AuthSession mine = signIn(*app);
        {
            auto cli = newClient(store, m_backend->baseUrl());
            merlon::test::waitFor(cli->refreshSession());
            merlon::test::waitFor(cli->refreshSession());
        }
        const QString kept = store.entries.value(AuthClient::sessionStorageKey());
        QVERIFY(!kept.contains(mine.refreshToken));

        merlon::test::waitFor(app->refreshSession());
        QVERIFY(app->currentSession());
        QCOMPARE(app->latestItem()->event, AuthChangeEvent::TokenRefreshed);
        QVERIFY(kept.contains(app->currentSession()->refreshToken));
        // The session lives on: its token works and refreshes again.
        QCOMPARE(userStatus(*m_backend, app->currentSession()->accessToken), 200);
        merlon::test::waitFor(app->refreshSession());
        QCOMPARE(app->latestItem()->event, AuthChangeEvent::TokenRefreshed);
        QCOMPARE(userStatus(*m_backend, app->currentSession()->accessToken), 200);
    }

    // The hosted service's answers to a refresh with a token already rotated: its parent (an
    // answer lost on the way) keeps the session; an older one is refused and signs out.
    void reusedRefreshTokens_data()
    {
        QTest::addColumn<int>("rotationsElsewhere");
        QTest::addColumn<bool>("keeps");
        QTest::newRow("parent of the active token") << 1 << true;
        QTest::newRow("older revoked token") << 2 << false;
    }

    void reusedRefreshTokens()
    {
        QFETCH(int, rotationsElsewhere);
        QFETCH(bool, keeps);
        FakeSecureStore store;
        auto client = newClient(store, m_backend->baseUrl());
        const AuthSession mine = signIn(*client);
        // Rotated behind this client's back, without the kept copy knowing (answers lost).
        QString token = mine.refreshToken;
        QString active;
        for (int i = 0; i < rotationsElsewhere; ++i) {
            const auto [status, answer] = refreshDirectly(*m_backend, token);
            QCOMPARE(status, 200);
            token = active = answer.value(QStringLiteral("refresh_token")).toString();
        }
        merlon::test::waitFor(client->refreshSession());
        if (keeps) {
            QCOMPARE(client->latestItem()->event, AuthChangeEvent::TokenRefreshed);
            QCOMPARE(client->currentSession()->refreshToken, active);
            QCOMPARE(userStatus(*m_backend, client->currentSession()->accessToken), 200);
            QVERIFY(store.entries.value(AuthClient::sessionStorageKey()).contains(active));
        } else {
            QCOMPARE(client->latestItem()->event, AuthChangeEvent::SignedOut);
            QVERIFY(!client->currentSession());
            QVERIFY(!store.entries.contains(AuthClient::sessionStorageKey()));
            // The service revoked the whole session, the active token included.
            QCOMPARE(refreshDirectly(*m_backend, active)
                         .second.value(QStringLiteral("error_code"))
                         .toString(),
                     QStringLiteral("refresh_token_already_used"));
        }
    }

    // The service's refusals of a refresh, as it words them, and its rate limit.
    void refreshRefusalsOfTheService_data()
    {
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<bool>("signsOut");
        QTest::newRow("rate limited") << "over_request_rate_limit" << false;
        QTest::newRow("session not found") << "session_not_found" << true;
        QTest::newRow("session expired") << "session_expired" << true;
        QTest::newRow("user banned") << "user_banned" << true;
    }

    void refreshRefusalsOfTheService()
    {
        QFETCH(QString, errorCode);
        QFETCH(bool, signsOut);
        FakeSecureStore store;
        auto client = newClient(store, m_backend->baseUrl());
        client->setRetryDelay(3'600'000);
        const AuthSession mine = signIn(*client);
        m_backend->admin(
            QStringLiteral("/_dev/fault"),
            QJsonDocument(
                QJsonObject{{QStringLiteral("mode"), QStringLiteral("auth_error")},
                            {QStringLiteral("error_code"), errorCode},
                            {QStringLiteral("paths"), QJsonArray{QStringLiteral("/auth/v1/token")}},
                            {QStringLiteral("count"), 1}})
                .toJson(QJsonDocument::Compact));
        merlon::test::waitFor(client->refreshSession());
        if (signsOut) {
            QCOMPARE(client->latestItem()->event, AuthChangeEvent::SignedOut);
            QVERIFY(!store.entries.contains(AuthClient::sessionStorageKey()));
        } else {
            QCOMPARE(client->latestItem()->error, QStringLiteral("Request rate limit reached"));
            QCOMPARE(client->currentSession(), mine);
            QCOMPARE(client->refreshTimerInterval(), 3'600'000);
        }
    }

    // A start with an expired kept session keeps the waiting screen until its refresh has an
    // outcome: no screen that could send the old token comes first.
    void startWithAnExpiredSessionWaitsForItsRefresh_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QList<AuthGate::Screen>>("screens");
        QTest::newRow("refreshed")
            << true << QList<AuthGate::Screen>{AuthGate::ConsentLoading, AuthGate::Vpn};
        QTest::newRow("refused") << false
                                 << QList<AuthGate::Screen>{AuthGate::ConsentLoading,
                                                            AuthGate::Login};
    }

    void startWithAnExpiredSessionWaitsForItsRefresh()
    {
        QFETCH(bool, accepted);
        QFETCH(QList<AuthGate::Screen>, screens);
        FakeSecureStore store;
        AuthSession kept;
        {
            auto first = newClient(store, m_backend->baseUrl());
            kept = signIn(*first);
        }
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("accepted"));
        // The service holds the refresh until the test answers it.
        CapturingServer slow;
        QVERIFY(slow.listen());
        auto client = newClient(store, slow.url(), nullptr, [&] { return kept.expiresAt + 10; });
        QVERIFY(client->settling());

        AuthGate gate(client.get(), &store);
        QList<AuthGate::Screen> shown{gate.screen()};
        connect(&gate, &AuthGate::screenChanged, this, [&] { shown.append(gate.screen()); });
        QTRY_COMPARE_WITH_TIMEOUT(slow.requests.size(), 1, 15000);
        // This store answers at once: a consent read would have answered long since.
        for (int i = 0; i < 10; ++i)
            QTest::qWait(0);
        QCOMPARE(gate.screen(), AuthGate::ConsentLoading);
        QVERIFY(!gate.sessionVariant().isValid());

        if (accepted) {
            const auto [status, answer] = refreshDirectly(*m_backend, kept.refreshToken);
            QCOMPARE(status, 200);
            slow.answer(0, 200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
        } else {
            slow.answer(
                0, 400,
                R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})");
        }
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), screens.size(), 15000);
        QCOMPARE(shown, screens);
        QVERIFY(!client->settling());
        if (accepted)
            QCOMPARE(userStatus(*m_backend, gate.session()->accessToken), 200);
    }
};

QTEST_GUILESS_MAIN(TestTokenRefresh)
#include "tst_token_refresh.moc"
