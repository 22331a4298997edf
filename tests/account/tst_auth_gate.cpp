// The gate's choice of screen through sign-in, refresh, sign-out and consent reads, with the
// real auth client against the dev backend.
#include "account_support.h"
#include "auth_gate.h"
#include "fake_secure_store.h"
#include "vpn_consent_screen.h"
#include "vpn_consent_service.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace merlon;
using namespace merlon::test;

namespace {
// Builds a real AuthClient over a fake store for each test, puts an AuthGate on top and checks
// which screen the gate shows. One DevBackend serves the whole class, while stores, clients and
// gates are new in each test, so no session or flag leaks between them. A FakeSecureStore answers
// by itself, and tests poll for the outcome; a ManualStore holds each read in its pending list
// until the test resolves it, which fixes the order of answers exactly. A stored flag has to be in
// place before the gate's read is answered. Where the path matters and not just the end, ScreenLog
// records it.
const QString demoId = QStringLiteral("3831f400-899a-4da5-8ccf-1c54d088622a");
const QString otherId = QStringLiteral("9fe24411-684d-4965-8363-aee89680526d");

// Every screen the gate shows, in order.
struct ScreenLog {
    QList<AuthGate::Screen> screens;
    explicit ScreenLog(AuthGate &gate)
    {
        // The screen at the time of construction goes in first, so a log holding a single entry
        // means that no change was signalled since.
        screens.append(gate.screen());
        // The lambda writes into this object, so a log must stay at its address and the gate must
        // not signal once the log is gone.
        QObject::connect(&gate, &AuthGate::screenChanged, &gate, [this, &gate] { screens.append(gate.screen()); });
    }
};
} // namespace

class TestAuthGate : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;

    // Returns only once initialize has finished, so a session kept in the store is already current
    // when a gate is built on the client. The client is given a pointer to the store, which the
    // callers declare first so that it outlives the client.
    std::unique_ptr<AuthClient> newClient(SecureStore &store)
    {
        auto client = std::make_unique<AuthClient>(&store);
        merlon::test::waitFor(client->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        return client;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        // A failure here makes Qt Test skip the test functions, so none of them runs without a
        // backend.
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
    }

    void noSessionShowsLogin()
    {
        FakeSecureStore store;
        auto client = newClient(store);
        AuthGate gate(client.get(), &store);
        // No polling: without a session there is nothing to read, and the constructor settles on
        // the login screen by itself.
        QCOMPARE(gate.screen(), AuthGate::Login);
        // An invalid variant is how the gate says that there is no session.
        QVERIFY(!gate.sessionVariant().isValid());
    }

    void keptSessionWaitsThenAnswers()
    {
        FakeSecureStore store;
        // Keeps the store from answering inside the gate's constructor; otherwise the waiting
        // screen would be over before it could be compared.
        store.yieldEachCall = true;
        {
            // This client is destroyed at the end of the block, so only the store carries the
            // session over to the second one.
            auto first = newClient(store);
            merlon::test::waitFor(first->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        }
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("accepted"));
        auto client = newClient(store);
        AuthGate gate(client.get(), &store);
        ScreenLog log(gate);
        // Compared at once, before the event loop can deliver the read's answer.
        QCOMPARE(gate.screen(), AuthGate::ConsentLoading);
        QTRY_COMPARE(gate.screen(), AuthGate::Vpn);
        QCOMPARE(log.screens, (QList<AuthGate::Screen>{AuthGate::ConsentLoading, AuthGate::Vpn}));
        QCOMPARE(gate.session()->user.id, demoId);
        QCOMPARE(gate.sessionVariant().value<AuthSession>(), *client->currentSession());
    }

    void flagValues_data()
    {
        // An optional tells an entry with an empty value from no entry at all: the test inserts
        // one only when the optional is set.
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<AuthGate::Screen>("expected");
        QTest::newRow("accepted") << std::optional<QString>(QStringLiteral("accepted")) << AuthGate::Vpn;
        // The flag has to match exactly: a capital letter or a trailing blank is enough to ask for
        // consent again.
        QTest::newRow("capital") << std::optional<QString>(QStringLiteral("Accepted")) << AuthGate::Consent;
        QTest::newRow("trailing blank") << std::optional<QString>(QStringLiteral("accepted ")) << AuthGate::Consent;
        QTest::newRow("empty") << std::optional<QString>(QString()) << AuthGate::Consent;
        QTest::newRow("absent") << std::optional<QString>() << AuthGate::Consent;
    }

    void flagValues()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(AuthGate::Screen, expected);
        FakeSecureStore store;
        if (stored)
            store.entries.insert(VpnConsentService::storageKey(demoId), *stored);
        // Another account's flag is not this one's.
        store.entries.insert(VpnConsentService::storageKey(otherId), QStringLiteral("accepted"));
        auto client = newClient(store);
        AuthGate gate(client.get(), &store);
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        // On the way the gate can show Login or ConsentLoading. Neither is an expected value here,
        // so the poll cannot end early on a passing state.
        QTRY_COMPARE(gate.screen(), expected);
    }

    void acceptingShowsVpnOnceTheNewReadAnswers()
    {
        FakeSecureStore store;
        store.yieldEachCall = true;
        // A value that does not count as consent leads to the consent screen, and it also makes
        // accepting replace an existing entry rather than add one.
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("Accepted"));
        auto client = newClient(store);
        AuthGate gate(client.get(), &store);
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        QTRY_COMPARE(gate.screen(), AuthGate::Consent);

        VpnConsentScreen screen(&store);
        screen.setSessionVariant(gate.sessionVariant());
        // Has to be connected before accepting: this signal is what sends the gate back to the
        // store, and nothing else here would ask for a new read.
        connect(&screen, &VpnConsentScreen::accepted, &gate, &AuthGate::onAccepted);
        screen.setConfirmed(true);
        // Returns when the flag is written and the gate told, but the store yields on each call,
        // so the gate's own read is still open.
        merlon::test::waitFor(screen.acceptAsync());
        // The gate is reading again: the consent screen stays, still saving.
        QCOMPARE(gate.screen(), AuthGate::Consent);
        QVERIFY(screen.saving());
        QTRY_COMPARE(gate.screen(), AuthGate::Vpn);
        QCOMPARE(store.entries.value(VpnConsentService::storageKey(demoId)), QStringLiteral("accepted"));
    }

    void tokenRefreshKeepsTheVpnScreen()
    {
        FakeSecureStore store;
        store.yieldEachCall = true;
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("accepted"));
        auto client = newClient(store);
        AuthGate gate(client.get(), &store);
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        QTRY_COMPARE(gate.screen(), AuthGate::Vpn);
        const QString oldToken = gate.session()->accessToken;

        // Started only once the VPN screen is up, so the screens of the sign-in stay out of the
        // log.
        ScreenLog log(gate);
        QSignalSpy sessions(&gate, &AuthGate::sessionChanged);
        const QString consentRead = QStringLiteral("read:") + VpnConsentService::storageKey(demoId);
        // The sign-in has already logged a read of this key, so only growth beyond this count
        // proves that the refresh led to another one.
        const qsizetype readsBefore = store.log.count(consentRead);
        merlon::test::waitFor(client->refreshSession());
        QCOMPARE(sessions.size(), 1);
        QVERIFY(gate.session()->accessToken != oldToken);
        QCOMPARE(gate.session()->accessToken, client->currentSession()->accessToken);
        // The new read has been asked and answered (this store answers at once): nothing in
        // between, no screen change after.
        QTRY_VERIFY(store.log.count(consentRead) > readsBefore);
        // The store logs a read when it is asked, which can be before the gate has handled the
        // answer. This lets what is already queued run, so a late screen change would still reach
        // the log.
        QCoreApplication::processEvents();
        QCOMPARE(log.screens, QList<AuthGate::Screen>{AuthGate::Vpn});
    }

    void signOutThenAnotherUserWaitsFirst()
    {
        FakeSecureStore store;
        store.yieldEachCall = true;
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("accepted"));
        auto client = newClient(store);
        AuthGate gate(client.get(), &store);
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        QTRY_COMPARE(gate.screen(), AuthGate::Vpn);

        ScreenLog log(gate);
        merlon::test::waitFor(client->signOut());
        QCOMPARE(gate.screen(), AuthGate::Login);
        QVERIFY(!gate.session());
        merlon::test::waitFor(client->signInWithPassword(DevBackend::otherEmail(), DevBackend::otherPassword()));
        // The first user's accepted flag must not carry over: the gate waits for the new user's
        // own read instead of going straight to the VPN screen.
        QCOMPARE(gate.screen(), AuthGate::ConsentLoading);
        // The store has no entry for this account, and absence counts as not consented.
        QTRY_COMPARE(gate.screen(), AuthGate::Consent);
        QCOMPARE(log.screens, (QList<AuthGate::Screen>{AuthGate::Vpn, AuthGate::Login, AuthGate::ConsentLoading,
                                                       AuthGate::Consent}));

        // The same account again passes the waiting screen straight to the VPN screen.
        merlon::test::waitFor(client->signOut());
        // Drops the Login entry of this second sign-out, so the next comparison covers the sign-in
        // alone.
        log.screens.clear();
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        QTRY_COMPARE(gate.screen(), AuthGate::Vpn);
        QCOMPARE(log.screens, (QList<AuthGate::Screen>{AuthGate::ConsentLoading, AuthGate::Vpn}));
    }

    void failedReadShowsTheWaitingScreen()
    {
        ManualStore store;
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("accepted"));
        // The session lives in a store of its own, so the pending list of the manual store holds
        // nothing but the gate's consent reads.
        FakeSecureStore sessionStore;
        auto client = newClient(sessionStore);
        AuthGate gate(client.get(), &store);
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        QCOMPARE(gate.screen(), AuthGate::ConsentLoading);
        // Resolving with true lets the read return the stored entry, with false makes it fail. The
        // gate handles the outcome inside this call, so the next line can compare without polling.
        store.pending.takeLast()->go.resolve(true);
        QCOMPARE(gate.screen(), AuthGate::Vpn);

        gate.redraw();
        QCOMPARE(gate.screen(), AuthGate::Vpn); // same user: the old answer stands meanwhile
        store.pending.takeLast()->go.resolve(false);
        // A failure withdraws the earlier answer: the gate falls back from the VPN screen to
        // waiting rather than trusting an old consent.
        QCOMPARE(gate.screen(), AuthGate::ConsentLoading);

        gate.redraw();
        store.pending.takeLast()->go.resolve(true);
        QCOMPARE(gate.screen(), AuthGate::Vpn);
    }

    // A failed read is tried again on its own, a little later each time; after a few failures
    // in a row the waiting screen offers a retry, which reads again.
    void failedReadsAreRetriedThenOfferARetry()
    {
        ManualStore store;
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("accepted"));
        FakeSecureStore sessionStore;
        auto client = newClient(sessionStore);
        AuthGate gate(client.get(), &store);
        // Keeps the growing waits between tries short enough for the polling below.
        gate.setConsentRetryDelay(10);
        QSignalSpy errorSpy(&gate, &AuthGate::consentReadErrorChanged);
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        // If the limit were 3, failures 1 and 2 would each leave a retry pending and no error, and
        // failure 3 would leave the error and no retry.
        for (int failure = 1; failure <= AuthGate::kFailedReadsBeforeError; ++failure) {
            // The first pass finds the read started by the sign-in, the later ones wait for the
            // automatic retry. A size of exactly 1 also shows that retries do not pile up.
            QTRY_COMPARE(store.pending.size(), 1);
            store.pending.takeLast()->go.resolve(false);
            QCOMPARE(gate.screen(), AuthGate::ConsentLoading);
            const bool last = failure == AuthGate::kFailedReadsBeforeError;
            QCOMPARE(gate.consentRetryPending(), !last);
            QCOMPARE(gate.consentReadError().isEmpty(), !last);
        }
        QCOMPARE(gate.consentReadError(), QStringLiteral("Impossible de lire votre accord sur l’utilisation des données."));
        // One signal for the whole run: the earlier failures left the error empty and so announced
        // nothing.
        QCOMPARE(errorSpy.size(), 1);
        QVERIFY(store.pending.isEmpty()); // no more tries until the user asks

        gate.retryConsentRead();
        // The error goes as soon as the retry starts, before its answer is known, and the read is
        // asked within the same call.
        QVERIFY(gate.consentReadError().isEmpty());
        QCOMPARE(store.pending.size(), 1);
        store.pending.takeLast()->go.resolve(true);
        QCOMPARE(gate.screen(), AuthGate::Vpn);
        QVERIFY(!gate.consentRetryPending());
    }

    void onlyTheLatestReadCounts()
    {
        // Starts without a flag, so the first answer leads to the consent screen and a wrongly
        // counted late read would show as a switch to the VPN screen.
        ManualStore store;
        FakeSecureStore sessionStore;
        auto client = newClient(sessionStore);
        AuthGate gate(client.get(), &store);
        merlon::test::waitFor(client->signInWithPassword(DevBackend::demoEmail(), DevBackend::demoPassword()));
        QCOMPARE(store.pending.size(), 1);
        store.pending.takeFirst()->go.resolve(true);
        QCOMPARE(gate.screen(), AuthGate::Consent);

        gate.redraw(); // read A
        gate.redraw(); // read B replaces it
        // Reads are queued in the order they were asked, so taking from the front gives A, then B.
        auto readA = store.pending.takeFirst();
        auto readB = store.pending.takeFirst();
        readB->go.resolve(true); // not consented
        QCOMPARE(gate.screen(), AuthGate::Consent);
        // Inserted after B was answered and before A is released, so the two reads give opposite
        // answers: B finds no flag, A finds an accepted one.
        store.entries.insert(VpnConsentService::storageKey(demoId), QStringLiteral("accepted"));
        readA->go.resolve(true); // late, replaced: dropped although it says consented
        QCOMPARE(gate.screen(), AuthGate::Consent);
    }
};

QTEST_MAIN(TestAuthGate)
#include "tst_auth_gate.moc"
