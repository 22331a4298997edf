// The whole app with the keyboard alone: from the login screen through the consent notice to a
// connected tunnel, the settings (with the confirmation dialog) and back to the login screen
// after signing out. Only key presses reach the window; a filter makes sure no mouse event
// does. At each step the test checks where the focus is and that its indicator shows in the
// theme's colours. Real QML and dev backend; the tunnel helper is played by a fake.
#include "reader_support.h"

#include "../screens/layout_check.h"

#include "app_theme.h"
#include "login_screen.h"
#include "settings_screen.h"
#include "vpn_consent_screen.h"
#include "vpn_consent_service.h"

#include <QColor>

using namespace merlon;
using namespace merlon::test;

namespace {

// Counts every mouse, touch and tablet event that reaches any object.
class PointerWatch : public QObject {
public:
    int pointerEvents = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            ++pointerEvents;
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
};

QColor ringColour(QQuickItem *ring)
{
    auto *border = ring->property("border").value<QObject *>();
    return border ? border->property("color").value<QColor>() : QColor();
}

} // namespace

class TestKeyboardJourney : public QObject {
    Q_OBJECT

    AppFixture m_app;
    std::unique_ptr<QQuickView> m_view;
    PointerWatch m_pointer;

    QQuickItem *root() const { return m_view->rootObject(); }
    QQuickItem *item(const char *name) const { return findItem(root(), name); }

    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(m_view.get(), k, modifiers);
    }
    void type(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(m_view.get(), c.toLatin1());
    }

    // The control named `name` has the keyboard focus and shows its ring in `colour`.
    void expectFocusRing(const char *name, const QColor &colour)
    {
        QQuickItem *control = item(name);
        QVERIFY2(control, name);
        QTRY_VERIFY2(control->hasActiveFocus(), name);
        QQuickItem *ring = control->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        QVERIFY2(ring, name);
        QTRY_VERIFY2(ring->isVisible(), name);
        QCOMPARE(ringColour(ring), colour);
    }

    // The field named `name` has the keyboard focus and its border the focused look.
    void expectFocusedField(const char *name)
    {
        QQuickItem *field = item(name);
        QVERIFY2(field, name);
        auto *input = field->property("input").value<QQuickItem *>();
        QVERIFY2(input, name);
        QTRY_VERIFY2(input->hasActiveFocus(), name);
        auto *box = field->findChild<QQuickItem *>(QStringLiteral("fieldBox"));
        QVERIFY2(box, name);
        QCOMPARE(ringColour(box), AppTheme::light().colors.primary);
        auto *border = box->property("border").value<QObject *>();
        QCOMPARE(border->property("width").toReal(), 1.6);
    }

    void waitForStack()
    {
        QTRY_VERIFY(!item("navigator")->property("busy").toBool());
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_app.start();
        m_view = AppFixture::showApp();
        QVERIFY(m_view);
        qApp->installEventFilter(&m_pointer);
    }

    void cleanupTestCase()
    {
        qApp->removeEventFilter(&m_pointer);
        m_view.reset();
        m_app.stop();
    }

    void signInWithKeys()
    {
        const QColor secondary = AppTheme::light().colors.secondary;
        const QColor primary = AppTheme::light().colors.primary;
        QTRY_VERIFY(item("loginScreen"));
        auto *login = item("loginScreen")->property("screenState").value<LoginScreen *>();
        QVERIFY(login);

        // The e-mail field has the keyboard as the screen appears; Tab leads to the password.
        expectFocusedField("emailField");
        type(DevBackend::demoEmail());
        key(Qt::Key_Tab);
        expectFocusedField("passwordField");
        type(DevBackend::demoPassword());

        // Enter with the notice unconfirmed asks for the confirmation and sends nothing.
        key(Qt::Key_Return);
        QTRY_VERIFY(login->hasMessage());
        QVERIFY(!login->busy());
        QVERIFY(!m_app.auth->currentSession());

        // Shift+Tab goes back up, Tab down in reading order: box, then the button.
        key(Qt::Key_Backtab);
        expectFocusedField("emailField");
        key(Qt::Key_Tab);
        key(Qt::Key_Tab);
        expectFocusRing("noticeConfirmation", primary);
        key(Qt::Key_Space);
        QTRY_VERIFY(login->noticeConfirmed());
        key(Qt::Key_Tab);
        expectFocusRing("signInButton", secondary);
        key(Qt::Key_Backtab);
        expectFocusRing("noticeConfirmation", primary);
        // Enter on the box sends the form and never ticks or unticks it: with the box unticked
        // the form is refused, and the box stays unticked.
        key(Qt::Key_Space);
        QTRY_VERIFY(!login->noticeConfirmed());
        key(Qt::Key_Return);
        QVERIFY(!login->noticeConfirmed());
        QVERIFY(!login->busy());
        QVERIFY(!m_app.auth->currentSession());
        key(Qt::Key_Space);
        QTRY_VERIFY(login->noticeConfirmed());

        // Enter in the password field signs in once the form is valid.
        key(Qt::Key_Backtab);
        expectFocusedField("passwordField");
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(m_app.auth->currentSession(), 10000);
    }

    void acceptNoticeWithKeys()
    {
        QTRY_VERIFY_WITH_TIMEOUT(item("consentScreen"), 10000);
        auto *consent = item("consentScreen")->property("screenState").value<VpnConsentScreen *>();
        QVERIFY(consent);
        // The notice itself has the keyboard, at its top; the keys scroll it to its bottom.
        QQuickItem *page = item("consentFlickable");
        QTRY_VERIFY(page->hasActiveFocus());
        QCOMPARE(page->property("contentY").toReal(), 0.0);
        // (The page's height is read as it stands at each step: its texts may still be settling.)
        const auto bottom = [page] { return page->property("contentHeight").toReal() - page->height(); };
        QTRY_VERIFY2(bottom() > 0, "the notice must need scrolling here");
        QQuickItem *tick = item("consentConfirmation");
        QVERIFY(!wholeInView(tick));
        key(Qt::Key_Down);
        QTRY_VERIFY(page->property("contentY").toReal() > 0);
        QTRY_VERIFY(item("noticeFocusRing")->isVisible());
        QCOMPARE(ringColour(item("noticeFocusRing")), AppTheme::light().colors.primary);
        qreal last = page->property("contentY").toReal();
        while (last < bottom() - 0.5) {
            key(Qt::Key_PageDown);
            const qreal now = page->property("contentY").toReal();
            QVERIFY2(now > last, "Page Down did not scroll");
            QVERIFY2(now - last < page->height(), "Page Down skipped part of the notice");
            last = now;
        }
        QVERIFY(page->hasActiveFocus());
        QVERIFY(wholeInView(tick));
        QVERIFY(wholeInView(item("acceptButton")));
        saveScreenshot(m_view.get(), QStringLiteral("keyboard-consent-bottom"));
        key(Qt::Key_Home);
        QCOMPARE(page->property("contentY").toReal(), 0.0);
        key(Qt::Key_Space); // a page down, as in a browser, while the notice has the keyboard
        QVERIFY(page->property("contentY").toReal() > 0);
        key(Qt::Key_End);
        QCOMPARE(page->property("contentY").toReal(), bottom());
        key(Qt::Key_Home);
        // Tab leads on to the box, wherever the page stands: the page brings it into view.
        key(Qt::Key_Tab);
        expectFocusRing("consentConfirmation", AppTheme::light().colors.primary);
        QTRY_VERIFY(wholeInView(tick));
        QVERIFY(!item("noticeFocusRing")->isVisible());
        // Enter with the box unticked sends nothing and ticks nothing.
        key(Qt::Key_Return);
        QVERIFY(!consent->confirmed());
        QVERIFY(!consent->saving());
        key(Qt::Key_Space);
        QTRY_VERIFY(consent->confirmed());
        // Enter on the ticked box accepts; the box stays ticked.
        key(Qt::Key_Return);
        QVERIFY(consent->confirmed());
        QTRY_VERIFY_WITH_TIMEOUT(item("vpnScreen"), 10000);
        const QString userId = m_app.auth->currentSession()->user.id;
        QCOMPARE(m_app.store.entries.value(VpnConsentService::storageKey(userId)), QStringLiteral("accepted"));
    }

    void connectWithKeys()
    {
        auto *vpn = item("vpnScreen")->property("screenState").value<VpnScreen *>();
        QVERIFY(vpn);
        // The switch has the keyboard as the screen appears; Space connects.
        QTRY_VERIFY(item("connectionSwitch")->hasActiveFocus());
        QTRY_COMPARE(vpn->statusLabel(), QStringLiteral("VPN déconnecté"));
        QCOMPARE(ringColour(item("connectionSwitch")->findChild<QQuickItem *>(QStringLiteral("focusRing"))),
                 AppTheme::light().colors.secondary);
        QVERIFY(item("connectionSwitch")->findChild<QQuickItem *>(QStringLiteral("focusRing"))->isVisible());
        key(Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(vpn->statusLabel(), QStringLiteral("VPN connecté"), 10000);
        QTRY_VERIFY(!vpn->busy());
        QCOMPARE(m_app.tunnel.count(QStringLiteral("start")), 1);
        QVERIFY(item("connectionSwitch")->hasActiveFocus());
    }

    void settingsWithKeys()
    {
        const QColor secondary = AppTheme::light().colors.secondary;
        // Shift+Tab from the switch reaches the settings button above it; Enter opens the page.
        key(Qt::Key_Backtab);
        expectFocusRing("settingsButton", secondary);
        key(Qt::Key_Return);
        QTRY_VERIFY(item("settingsScreen"));
        waitForStack();
        QTRY_VERIFY(item("regenerateButton")->hasActiveFocus());

        // Escape goes back, and the focus returns to the settings button.
        key(Qt::Key_Escape);
        waitForStack();
        QTRY_VERIFY(!item("settingsScreen"));
        expectFocusRing("settingsButton", secondary);
        key(Qt::Key_Space);
        QTRY_VERIFY(item("settingsScreen"));
        waitForStack();
        auto *settings = item("settingsScreen")->property("screenState").value<SettingsScreen *>();
        QVERIFY(settings);
        QTRY_VERIFY(!settings->loading());
        QTRY_VERIFY(item("regenerateButton")->hasActiveFocus());

        // The dialog starts on "Annuler"; Escape closes it and changes nothing.
        auto *dialog = item("settingsScreen")->property("confirmDialog").value<QObject *>();
        const QString publicKey = m_app.store.entries.value(DeviceIdentityService::publicKeyKey);
        key(Qt::Key_Return);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *content = m_view->contentItem();
        auto visibleNamed = [content](const char *name) -> QQuickItem * {
            for (QQuickItem *i : content->findChildren<QQuickItem *>(QString::fromLatin1(name)))
                if (i->isVisible())
                    return i;
            return nullptr;
        };
        QTRY_VERIFY(visibleNamed("dialogCancel") && visibleNamed("dialogCancel")->hasActiveFocus());
        key(Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_VERIFY(item("regenerateButton")->hasActiveFocus());
        QVERIFY(!settings->hasMessage());
        QCOMPARE(m_app.store.entries.value(DeviceIdentityService::publicKeyKey), publicKey);
        QVERIFY(item("settingsScreen")); // Escape closed the dialog only

        // Again, Tab to "Regénerer", Enter: new keys, and the focus is back on the button.
        key(Qt::Key_Return);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTRY_VERIFY(visibleNamed("dialogCancel") && visibleNamed("dialogCancel")->hasActiveFocus());
        key(Qt::Key_Tab);
        QTRY_VERIFY(visibleNamed("dialogConfirm") && visibleNamed("dialogConfirm")->hasActiveFocus());
        key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(settings->message(), QStringLiteral("Clefs WireGuard regenerees"), 10000);
        QVERIFY(m_app.store.entries.value(DeviceIdentityService::publicKeyKey) != publicKey);
        expectFocusRing("regenerateButton", secondary);
    }

    void signOutWithKeys()
    {
        const int stops = m_app.tunnel.count(QStringLiteral("stop"));
        key(Qt::Key_Tab);
        expectFocusRing("signOutButton", AppTheme::light().colors.secondary);
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(item("loginScreen"), 10000);
        waitForStack();
        QVERIFY(!m_app.auth->currentSession());
        QCOMPARE(m_app.tunnel.count(QStringLiteral("stop")), stops + 1);
        // Back on the login screen, the keyboard is in the e-mail field again.
        expectFocusedField("emailField");

        QCOMPARE(m_pointer.pointerEvents, 0);
        QVERIFY2(m_app.unhandled.isEmpty(), qPrintable(m_app.unhandled.join(QStringLiteral("; "))));
    }
};

QTEST_MAIN(TestKeyboardJourney)
#include "tst_keyboard_journey.moc"
