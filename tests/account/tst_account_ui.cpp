// The real account screens, loaded offscreen through the gate's view against the dev backend:
// type, tick and click from the login screen to the VPN page, with screenshots on the way.
#include "account_support.h"
#include "app_context.h"
#include "auth_gate.h"
#include "fake_secure_store.h"
#include "vpn_consent_service.h"

#include <QCoroTask>
#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

// Drives the gate's QML view with synthetic mouse and key events, and checks both what the window
// shows and what the session client and the store hold. The setup builds the backend, the store
// and one client, and registers the last two globally before a view is loaded. A single test slot
// then walks one view through login, consent, VPN page and sign-out, so each step depends on the
// state the step before it left. Screens are replaced on the way, which is why items are looked up
// by name again after each change.
extern void qml_register_types_Merlon();

using namespace merlon;
using namespace merlon::test;

class TestAccountUi : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;
    // Declared before m_client, which is built on its address: members are destroyed in reverse
    // order, so the store outlives the client.
    FakeSecureStore m_store;
    std::unique_ptr<AuthClient> m_client;

    static void screenshot(QQuickView &view, const QString &name)
    {
        const QString dir = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        // Saving an image does not create missing folders, so the directory is made first.
        QDir().mkpath(dir);
        QVERIFY(view.grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    // Searches the whole object tree under the root and gives null when nothing has that name, so
    // it also serves to check that a screen is gone.
    static QQuickItem *find(QQuickView &view, const char *name)
    {
        return view.rootObject()->findChild<QQuickItem *>(QString::fromLatin1(name));
    }

    static void click(QQuickView &view, QQuickItem *item)
    {
        QVERIFY(item);
        // Mouse events take window coordinates, so the item's centre is mapped to the scene: an
        // unscaled 200x40 item at (100, 300) is clicked at (200, 320).
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
    }

    // Adds to whatever the field already holds. The text must stay within Latin-1, since
    // toLatin1() turns other characters into 0.
    static void type(QQuickView &view, QQuickItem *field, const QString &text)
    {
        click(view, field);
        // Key events go to the window's focus item, so typing before the focus arrives would send
        // the first characters elsewhere.
        QTRY_VERIFY(field->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(&view, c.toLatin1());
    }

    static void scrollTo(QQuickView &view, const char *flickable, QQuickItem *item)
    {
        QQuickItem *flick = find(view, flickable);
        QVERIFY(flick);
        const qreal contentHeight = flick->property("contentHeight").toReal();
        // Measured against the content item, so the result does not depend on how far the page is
        // already scrolled.
        const qreal y = item->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0)).y();
        // Leaves 100 px above the item, within the scroll range. With content 1800 high in a 1000
        // high view, an item at 1500 gives 1400, cut to 800; one at 60 gives -40, raised to 0. The
        // inner max keeps the upper bound from falling below 0 when the content is shorter than
        // the view.
        flick->setProperty("contentY", std::clamp(y - 100, 0.0, std::max(0.0, contentHeight - flick->height())));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
        qml_register_types_Merlon();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        m_store.yieldEachCall = true;
        appContext().secureStore = &m_store;
        m_client = std::make_unique<AuthClient>(&m_store);
        merlon::test::waitFor(m_client->initialize(m_backend->baseUrl(), m_backend->anonKey()));
        AuthClient::setInstance(m_client.get());
    }

    void signInConsentAndReachTheVpnPage()
    {
        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(720, 1000);
        view.engine()->addImportPath(QStringLiteral("qrc:/")); // as the engine finds the App's module
        view.setSource(QUrl(QStringLiteral("qrc:/Merlon/src/screens/AuthGateView.qml")));
        QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().isEmpty() ? QString() : view.errors().first().toString()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *gate = view.rootObject()->property("gate").value<AuthGate *>();
        QVERIFY(gate);
        QCOMPARE(gate->screen(), AuthGate::Login);
        QTRY_VERIFY(find(view, "loginScreen"));
        screenshot(view, QStringLiteral("login"));

        // Both fields filled, box unticked: the button is disabled, Enter asks for the box.
        QQuickItem *button = find(view, "signInButton");
        QVERIFY(!button->isEnabled());
        // The two leading spaces stay in the field, so the successful sign-in further down also
        // shows that they do no harm.
        type(view, find(view, "emailFieldInput"), QStringLiteral("  ") + DevBackend::demoEmail());
        type(view, find(view, "passwordFieldInput"), QStringLiteral("wrong"));
        QTest::keyClick(&view, Qt::Key_Return);
        QQuickItem *message = find(view, "message");
        QTRY_VERIFY(message->isVisible());
        QCOMPARE(message->property("text").toString(),
                 QStringLiteral("Confirmez l’information sur l’utilisation des données avant de vous connecter."));

        click(view, find(view, "noticeConfirmation"));
        QTRY_VERIFY(button->isEnabled());
        click(view, button);
        // The new text replaces the request to tick the box, which shows that this attempt got as
        // far as the credentials.
        QTRY_COMPARE(message->property("text").toString(), QStringLiteral("Invalid login credentials"));
        screenshot(view, QStringLiteral("login-error"));

        QQuickItem *password = find(view, "passwordFieldInput");
        // Without this the new password would be mixed with the "wrong" still in the field.
        password->setProperty("text", QString());
        type(view, password, DevBackend::demoPassword());
        QTest::keyClick(&view, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(find(view, "consentScreen"), 15000);
        QCOMPARE(gate->screen(), AuthGate::Consent);
        QVERIFY(!find(view, "loginScreen"));
        screenshot(view, QStringLiteral("consent"));

        QQuickItem *accept = find(view, "acceptButton");
        QQuickItem *box = find(view, "consentConfirmation");
        scrollTo(view, "consentFlickable", box);
        QVERIFY(!accept->isEnabled());
        click(view, box);
        QTRY_VERIFY(accept->isEnabled());
        // Unticking must disable the button again, so the box is clicked three times in all and
        // ends ticked.
        click(view, box);
        QTRY_VERIFY(!accept->isEnabled());
        click(view, box);
        QTRY_VERIFY(accept->isEnabled());
        screenshot(view, QStringLiteral("consent-ticked"));
        // The page keeps its own scroll while its layout settles: bring the button into view as
        // a user would before pressing it.
        scrollTo(view, "consentFlickable", accept);
        click(view, accept);
        QTRY_COMPARE(gate->screen(), AuthGate::Vpn);
        QVERIFY(!find(view, "consentScreen"));
        QCOMPARE(m_store.entries.value(VpnConsentService::storageKey(m_client->currentSession()->user.id)),
                 QStringLiteral("accepted"));
        QQuickItem *vpnLoader = find(view, "vpnLoader");
        QVERIFY(vpnLoader->property("active").toBool());
        // The VPN page loads, keeps its state over a token refresh and gets the new session.
        QTRY_VERIFY(vpnLoader->property("status").toInt() != 2 /* Loader.Loading */);
        // The wait above ends on any status but Loading, so a failed load shows up here at once
        // instead of running into a timeout.
        QCOMPARE(vpnLoader->property("status").toInt(), 1 /* Loader.Ready */);
        auto *vpn = vpnLoader->property("item").value<QQuickItem *>();
        QVERIFY2(vpn, "the VPN page did not load");
        screenshot(view, QStringLiteral("vpn"));
        QCOMPARE(vpn->property("session").value<AuthSession>(), *m_client->currentSession());
        const QString tokenBefore = m_client->currentSession()->accessToken;
        merlon::test::waitFor(m_client->refreshSession());
        QVERIFY(m_client->currentSession()->accessToken != tokenBefore);
        // The positive event first: the page holds the refreshed session. Only then does the
        // absence of a page change mean something.
        QTRY_COMPARE(vpn->property("session").value<AuthSession>(), *m_client->currentSession());
        QCOMPARE(gate->screen(), AuthGate::Vpn);
        // The same item pointer means the page was kept, not rebuilt, when the session changed.
        QCOMPARE(vpnLoader->property("item").value<QQuickItem *>(), vpn);

        // Signing out brings back a fresh login screen.
        merlon::test::waitFor(m_client->signOut());
        QTRY_VERIFY(find(view, "loginScreen"));
        QVERIFY(!vpnLoader->property("item").value<QQuickItem *>());
        // An address was typed here earlier, so an empty field shows that nothing was carried
        // over.
        QCOMPARE(find(view, "emailFieldInput")->property("text").toString(), QString());
    }
};

QTEST_MAIN(TestAccountUi)
#include "tst_account_ui.moc"
