// The consent flag's key and read rule, and the consent screen's rules, on the in-memory store.
#include "account_support.h"
#include "fake_secure_store.h"
#include "vpn_consent_screen.h"
#include "vpn_consent_service.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace merlon;
using namespace merlon::test;

namespace {
// Checks how consent is kept, in two layers over an in-memory store: the service turns a user id
// into a key and reads or writes the flag under it, and the screen turns a ticked box into that
// write. The screen tests give it a session from sessionFor, whose user id ends up in the key,
// then tick the box and accept. A write that succeeds emits accepted and leaves the screen saving;
// one that fails ends saving and shows the store's text. Tests that look at the time in between
// make the store yield.
AuthSession sessionFor(const QString &id)
{
    AuthSession session;
    session.accessToken = QStringLiteral("access");
    session.refreshToken = QStringLiteral("refresh");
    session.expiresAt = 4'000'000'000;
    session.user.id = id;
    session.user.createdAt = QStringLiteral("2026-01-05T09:12:33Z");
    return session;
}
} // namespace

class TestConsent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void storageKey()
    {
        QCOMPARE(VpnConsentService::storageKey(QStringLiteral("3831f400-899a")),
                 QStringLiteral("merlon_vpn_data_consent_v1_3831f400-899a"));
        // The id is appended as it stands, with no trimming, escaping or change of case: the
        // blanks, the capital and the slash all stay in the key.
        QCOMPARE(VpnConsentService::storageKey(QStringLiteral(" Ab/c ")), QStringLiteral("merlon_vpn_data_consent_v1_ Ab/c "));
    }

    void readRule_data()
    {
        // The optional separates an entry that is missing from one that holds an empty value; both
        // read as not consented.
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<bool>("consented");
        QTest::newRow("accepted") << std::optional<QString>(QStringLiteral("accepted")) << true;
        QTest::newRow("Accepted") << std::optional<QString>(QStringLiteral("Accepted")) << false;
        QTest::newRow("trailing blank") << std::optional<QString>(QStringLiteral("accepted ")) << false;
        QTest::newRow("empty") << std::optional<QString>(QString()) << false;
        QTest::newRow("other") << std::optional<QString>(QStringLiteral("yes")) << false;
        QTest::newRow("absent") << std::optional<QString>() << false;
    }

    void readRule()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(bool, consented);
        FakeSecureStore store;
        if (stored)
            store.entries.insert(VpnConsentService::storageKey(QStringLiteral("u1")), *stored);
        // Stays accepted in every row, so a read that ignored the user id would fail the rows that
        // expect false.
        store.entries.insert(VpnConsentService::storageKey(QStringLiteral("u2")), QStringLiteral("accepted"));
        VpnConsentService service(&store);
        QCOMPARE(merlon::test::waitFor(service.hasConsented(QStringLiteral("u1"))), consented);
        // Whatever the row started with, accepting must leave the exact text that the read rule
        // takes.
        merlon::test::waitFor(service.accept(QStringLiteral("u1")));
        QCOMPARE(store.entries.value(VpnConsentService::storageKey(QStringLiteral("u1"))), QStringLiteral("accepted"));
        // A new service on the same store shows that the answer comes from the stored entry and
        // not from something the first service remembered.
        QVERIFY(merlon::test::waitFor(VpnConsentService(&store).hasConsented(QStringLiteral("u1"))));
    }

    void storeFailuresPassThrough()
    {
        FakeSecureStore store;
        // Returning a text makes the call fail with it as the error message.
        store.failRead = [](const QString &) { return std::optional<QString>(QStringLiteral("Object does not exist")); };
        store.failWrite = [](const QString &) { return std::optional<QString>(QStringLiteral("Cannot create an item in a locked collection")); };
        VpnConsentService service(&store);
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, merlon::test::waitFor(service.hasConsented(QStringLiteral("u"))));
        // A plain try block, because the message is compared as well as the type. If accept does
        // not throw, QFAIL ends the test.
        try {
            merlon::test::waitFor(service.accept(QStringLiteral("u")));
            QFAIL("no error");
        } catch (const SecureStoreError &e) {
            QCOMPARE(e.message(), QStringLiteral("Cannot create an item in a locked collection"));
        }
    }

    void acceptNeedsTheBox()
    {
        FakeSecureStore store;
        VpnConsentScreen screen(&store);
        screen.setSession(sessionFor(QStringLiteral("u1")));
        QVERIFY(!screen.canAccept());
        // With the box unticked the task still finishes, but it returns before any store call, as
        // the empty log shows.
        merlon::test::waitFor(screen.acceptAsync());
        QVERIFY(store.log.isEmpty());
        screen.setConfirmed(true);
        QVERIFY(screen.canAccept());
        screen.setConfirmed(false);
        QVERIFY(!screen.canAccept());
    }

    void acceptStoresAndStaysBusy()
    {
        FakeSecureStore store;
        // Keeps the write open after accept returns, so the saving state can be checked before it
        // ends.
        store.yieldEachCall = true;
        VpnConsentScreen screen(&store);
        screen.setSession(sessionFor(QStringLiteral("u1")));
        screen.setConfirmed(true);
        QSignalSpy accepted(&screen, &VpnConsentScreen::accepted);
        screen.accept();
        QVERIFY(screen.saving());
        QVERIFY(!screen.canAccept());
        // While saving: the box cannot change, a second accept does nothing.
        screen.setConfirmed(false);
        QVERIFY(screen.confirmed());
        screen.accept();
        QTRY_COMPARE(accepted.size(), 1);
        // One write and nothing else: the second accept added no entry, and the flag is not read
        // back.
        QCOMPARE(store.log, QStringList{QStringLiteral("write:merlon_vpn_data_consent_v1_u1")});
        QCOMPARE(store.entries.value(QStringLiteral("merlon_vpn_data_consent_v1_u1")), QStringLiteral("accepted"));
        QVERIFY(screen.saving()); // until the gate replaces the screen
        QVERIFY(!screen.hasMessage());
    }

    void failedStoreShowsItsText()
    {
        FakeSecureStore store;
        store.failWrite = [](const QString &) { return std::optional<QString>(QStringLiteral("Cannot create an item in a locked collection")); };
        VpnConsentScreen screen(&store);
        screen.setSession(sessionFor(QStringLiteral("u1")));
        screen.setConfirmed(true);
        QSignalSpy accepted(&screen, &VpnConsentScreen::accepted);
        merlon::test::waitFor(screen.acceptAsync());
        QCOMPARE(accepted.size(), 0);
        QVERIFY(!screen.saving());
        // The box stays ticked after a failure, so the user can accept again without confirming
        // anew.
        QVERIFY(screen.confirmed());
        QCOMPARE(screen.message(), QStringLiteral("Cannot create an item in a locked collection"));
        // The user may try again; a new attempt clears the message first.
        store.failWrite = nullptr;
        merlon::test::waitFor(screen.acceptAsync());
        QCOMPARE(accepted.size(), 1);
        QVERIFY(!screen.hasMessage());
    }

    void aScreenGoneDuringTheStoreIsLeftAlone()
    {
        FakeSecureStore store;
        store.yieldEachCall = true;
        // On the heap, so that it can be deleted while its write is still under way.
        auto *screen = new VpnConsentScreen(&store);
        screen->setSession(sessionFor(QStringLiteral("u1")));
        screen->setConfirmed(true);
        screen->accept();
        delete screen;
        // Runs the event loop so the suspended write can resume after the screen is gone. It must
        // still store the flag, and must not touch the deleted screen.
        QTest::qWait(20);
        QCOMPARE(store.entries.value(QStringLiteral("merlon_vpn_data_consent_v1_u1")), QStringLiteral("accepted"));
    }
};

QTEST_MAIN(TestConsent)
#include "tst_consent.moc"
