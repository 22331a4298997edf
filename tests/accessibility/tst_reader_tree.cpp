// Every screen as a screen reader sees it: the app's real QML in a window against the dev
// backend, its accessibility tree walked through QAccessibleInterface. For each screen and each
// of its states that matter, a table gives the role, name and state of every interactive
// element (and the alerts a reader announces), in reading order. The screens follow one another
// as a user goes through them; the actions are the screens' own, so this test checks what is
// exposed, and tst_keyboard_journey how it is reached.
#include "reader_support.h"

#include "auth_gate.h"
#include "login_screen.h"
#include "settings_screen.h"
#include "vpn_consent_screen.h"
#include "vpn_consent_service.h"

using namespace merlon;
using namespace merlon::test;

namespace {

const QString loginNotice = QStringLiteral(
    "Je comprends que mon email et mes informations de connexion sont envoyés au serveur pour authentifier mon compte.");
const QString consentNotice = QStringLiteral(
    "Je comprends quelles données sont collectées et comment elles sont utilisées. Je consens à leur envoi aux "
    "serveurs de Merlon pour activer et exploiter le service VPN.");

template <typename T> T *stateOf(QQuickItem *root, const char *screen)
{
    QQuickItem *item = findItem(root, screen);
    return item ? item->property("screenState").value<T *>() : nullptr;
}

} // namespace

class TestReaderTree : public QObject {
    Q_OBJECT

    AppFixture m_app;
    std::unique_ptr<QQuickView> m_view;

    QQuickItem *root() const { return m_view->rootObject(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_app.start();
        m_view = AppFixture::showApp();
        QVERIFY(m_view);
    }

    void cleanupTestCase()
    {
        m_view.reset();
        m_app.stop();
    }

    void loginScreen()
    {
        QTRY_VERIFY(findItem(root(), "loginScreen"));
        auto *login = stateOf<LoginScreen>(root(), "loginScreen");
        QVERIFY(login);
        QTRY_VERIFY(findItem(root(), "emailFieldInput")->hasActiveFocus());

        // As it opens: the e-mail field has the keyboard; the button waits for the tick.
        CHECK_SCREEN(m_view.get(), {
            {"heading", QStringLiteral("Merlon-vpn"), ""},
            {"field", QStringLiteral("Email"), "focusable focused"},
            {"field", QStringLiteral("Mot de passe"), "focusable password"},
            {"checkbox", loginNotice, "focusable checkable"},
            {"button", QStringLiteral("Se connecter"), "disabled"},
        });

        // Submitted empty: each field carries its error, also shown as an alert.
        login->signIn();
        CHECK_SCREEN(m_view.get(), {
            {"field", QStringLiteral("Email"), "focusable focused", QStringLiteral("Email requis")},
            {"alert", QStringLiteral("Email requis"), ""},
            {"field", QStringLiteral("Mot de passe"), "focusable password", QStringLiteral("Mot de passe requis")},
            {"alert", QStringLiteral("Mot de passe requis"), ""},
        });

        // Filled but not confirmed, submitted with Enter: the message is an alert.
        login->setEmail(DevBackend::demoEmail());
        login->setPassword(QStringLiteral("wrong-password"));
        login->signIn();
        const QString confirmFirst = QStringLiteral(
            "Confirmez l\u2019information sur l\u2019utilisation des données avant de vous connecter.");
        CHECK_SCREEN(m_view.get(), {
            {"field", QStringLiteral("Email"), "focusable focused"},
            {"alert", confirmFirst, ""},
            {"button", QStringLiteral("Se connecter"), "disabled"},
        });

        // Confirmed: the button can be pressed; while the sign-in runs it is busy, the box locked.
        login->setNoticeConfirmed(true);
        CHECK_SCREEN(m_view.get(), {
            {"checkbox", loginNotice, "focusable checkable checked"},
            {"button", QStringLiteral("Se connecter"), "focusable"},
        });
        login->signIn();
        CHECK_SCREEN(m_view.get(), {
            {"field", QStringLiteral("Email"), "focusable focused"},
            {"checkbox", loginNotice, "checkable checked disabled"},
            {"button", QStringLiteral("Se connecter"), "disabled busy"},
        });
        // The refusal comes back as an alert.
        QTRY_VERIFY_WITH_TIMEOUT(!login->busy(), 10000);
        QVERIFY(login->hasMessage());
        CHECK_SCREEN(m_view.get(), {{"alert", login->message(), ""}});
    }

    void consentWaitingScreen()
    {
        // The consent flag's read is held: the waiting screen shows its busy indicator.
        m_app.store.readGate = Deferred<bool>();
        auto *login = stateOf<LoginScreen>(root(), "loginScreen");
        QVERIFY(login);
        login->setPassword(DevBackend::demoPassword());
        login->signIn();
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root(), "consentLoadingScreen"), 10000);
        CHECK_SCREEN(m_view.get(), {{"progress", QStringLiteral("Loading"), ""}});
        m_app.store.readGate->resolve(true);
        m_app.store.readGate.reset();
    }

    void consentScreen()
    {
        QTRY_VERIFY(findItem(root(), "consentScreen"));
        auto *consent = stateOf<VpnConsentScreen>(root(), "consentScreen");
        QVERIFY(consent);
        // The reader starts on the notice as a whole, which the keyboard scrolls.
        QTRY_VERIFY(findItem(root(), "consentFlickable")->hasActiveFocus());
        CHECK_SCREEN(m_view.get(), {
            {"document", QStringLiteral("Utilisation des données VPN"), "focusable focused"},
            {"heading", QStringLiteral("Utilisation des données VPN"), ""},
            {"checkbox", consentNotice, "focusable checkable"},
            {"button", QStringLiteral("Accepter et continuer"), "disabled"},
        });
        findItem(root(), "consentConfirmation")->forceActiveFocus(Qt::TabFocusReason);
        consent->setConfirmed(true);
        CHECK_SCREEN(m_view.get(), {
            {"checkbox", consentNotice, "focusable checkable checked focused"},
            {"button", QStringLiteral("Accepter et continuer"), "focusable"},
        });
        // Storing the acceptance: the button is busy until the VPN screen replaces the page.
        m_app.store.readGate = Deferred<bool>(); // the gate's next read of the flag waits
        consent->accept();
        CHECK_SCREEN(m_view.get(), {
            {"checkbox", consentNotice, "checkable checked disabled"},
            {"button", QStringLiteral("Accepter et continuer"), "disabled busy"},
        });
        m_app.store.readGate->resolve(true);
        m_app.store.readGate.reset();
    }

    void vpnScreen()
    {
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root(), "vpnScreen"), 10000);
        auto *vpn = stateOf<VpnScreen>(root(), "vpnScreen");
        QVERIFY(vpn);
        QTRY_VERIFY(findItem(root(), "connectionSwitch")->hasActiveFocus());
        QTRY_COMPARE(vpn->statusLabel(), QStringLiteral("VPN déconnecté"));
        CHECK_SCREEN(m_view.get(), {
            {"heading", QStringLiteral("Merlon-vpn"), ""},
            {"button", QStringLiteral("Settings"), "focusable"},
            {"button", QStringLiteral("Connexion VPN"), "focusable checkable focused"},
            {"alert", QStringLiteral("VPN déconnecté"), ""},
        });

        // Connecting: the switch is busy.
        m_app.tunnel.startGate = Deferred<bool>();
        vpn->toggle(true);
        CHECK_SCREEN(m_view.get(), {
            {"button", QStringLiteral("Connexion VPN"), "focusable checkable busy focused"},
        });
        m_app.tunnel.startGate->resolve(true);
        m_app.tunnel.startGate.reset();

        // Connected: checked; the new status and the outcome are alerts.
        QTRY_COMPARE_WITH_TIMEOUT(vpn->statusLabel(), QStringLiteral("VPN connecté"), 10000);
        QTRY_VERIFY(!vpn->busy());
        CHECK_SCREEN(m_view.get(), {
            {"button", QStringLiteral("Settings"), "focusable"},
            {"button", QStringLiteral("Connexion VPN"), "focusable checkable checked focused"},
            {"alert", QStringLiteral("VPN connecté"), ""},
            {"alert", QStringLiteral("Votre connection est sécurisée et non censurée"), ""},
        });
    }

    void settingsScreen()
    {
        auto *vpn = stateOf<VpnScreen>(root(), "vpnScreen");
        QVERIFY(vpn);
        vpn->openSettings();
        QTRY_VERIFY(findItem(root(), "settingsScreen"));
        auto *settings = stateOf<SettingsScreen>(root(), "settingsScreen");
        QVERIFY(settings);
        QTRY_VERIFY(!settings->loading());
        QTRY_VERIFY(findItem(root(), "regenerateButton")->hasActiveFocus());
        CHECK_SCREEN(m_view.get(), {
            {"button", QStringLiteral("Back"), "focusable"},
            {"heading", QStringLiteral("Settings"), ""},
            {"heading", QStringLiteral("Compte"), ""},
            // Qt offers static texts to the reader's caret ("focusable"); Tab passes them by.
            {"text", QStringLiteral("Application: Merlon-vpn"), "focusable"},
            {"text", QStringLiteral("Email: ") + DevBackend::demoEmail(), "focusable"},
            {"heading", QStringLiteral("Appareil"), ""},
            {"button", QStringLiteral("Regénerer les clefs de sécurité"), "focusable focused"},
            {"button", QStringLiteral("Se deconnecter"), "focusable"},
        });
    }

    void confirmationDialog()
    {
        auto *settings = stateOf<SettingsScreen>(root(), "settingsScreen");
        QQuickItem *page = findItem(root(), "settingsScreen");
        QVERIFY(settings && page);
        auto *dialog = page->property("confirmDialog").value<QObject *>();
        settings->regenerateKeys();
        QTRY_VERIFY(dialog->property("opened").toBool());
        const QString dialogText = QStringLiteral(
            "Vos clefs de sécurité vont être regénérées. Cela peut être nécessaire si vous pensez que vos clefs ont "
            "été compromises ou si vous voulez simplement repartir sur une configuration propre.");
        CHECK_SCREEN(m_view.get(), {
            {"dialog", QStringLiteral("Regénerer les clefs"), "", dialogText},
            {"heading", QStringLiteral("Regénerer les clefs"), ""},
            {"button", QStringLiteral("Annuler"), "focusable focused"},
            {"button", QStringLiteral("Regénerer"), "focusable"},
        });

        // Yes: the regeneration runs (its button busy), then its outcome is an alert.
        m_app.store.readGate = Deferred<bool>();
        dialog->setProperty("_yes", true); // as its confirm action does
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(settings->regenerating());
        CHECK_SCREEN(m_view.get(), {
            {"button", QStringLiteral("Regénerer les clefs de sécurité"), "disabled busy"},
            {"button", QStringLiteral("Se deconnecter"), "focusable"},
        });
        m_app.store.readGate->resolve(true);
        m_app.store.readGate.reset();
        QTRY_COMPARE_WITH_TIMEOUT(settings->message(), QStringLiteral("Clefs WireGuard regenerees"), 10000);
        // The keyboard focus went back to the button when the dialog closed and stays there.
        CHECK_SCREEN(m_view.get(), {
            {"button", QStringLiteral("Regénerer les clefs de sécurité"), "focusable focused"},
            {"alert", QStringLiteral("Clefs WireGuard regenerees"), ""},
            {"button", QStringLiteral("Se deconnecter"), "focusable"},
        });
        QVERIFY2(m_app.unhandled.isEmpty(), qPrintable(m_app.unhandled.join(QStringLiteral("; "))));
    }
};

QTEST_MAIN(TestReaderTree)
#include "tst_reader_tree.moc"
