// The app's first screen on a machine where no Secret Service answers: the real chosen secure
// store, with no session bus in this process, under the real gate view. Without the file store
// chosen, the window shows what to do (and no screen that could not keep a session); with it,
// the login screen as usual.
#include "account_support.h"
#include "app_context.h"
#include "auth_gate.h"
#include "chosen_secure_store.h"

#include <QAccessible>
#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

extern void qml_register_types_Merlon();

using namespace merlon;
using namespace merlon::test;

namespace {

// No session bus for anything this process starts: set before the application object exists.
QTemporaryDir *emptyRuntimeDir()
{
    static QTemporaryDir dir;
    return &dir;
}

void withoutSessionBus()
{
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(emptyRuntimeDir()->path()));
}

} // namespace

class TestNoKeychainUi : public QObject {
    Q_OBJECT
    std::unique_ptr<DevBackend> m_backend;

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<DevBackend>();
        if (!m_backend->start())
            QFAIL(qPrintable(m_backend->error()));
        qml_register_types_Merlon();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    }

    void firstScreen_data()
    {
        QTest::addColumn<bool>("fileStoreChosen");
        // Whether the window is drawn before the client has looked for a kept session.
        QTest::addColumn<bool>("drawnFirst");
        QTest::newRow("nothing chosen: what to do") << false << false;
        QTest::newRow("nothing chosen, window first: what to do") << false << true;
        QTest::newRow("file store chosen: login") << true << false;
    }

    void firstScreen()
    {
        QFETCH(bool, fileStoreChosen);
        QFETCH(bool, drawnFirst);
        QTemporaryDir data;
        const QString folder = data.filePath(QStringLiteral("merlon-vpn"));
        if (fileStoreChosen)
            ChosenSecureStore::chooseFileStore(folder, true);
        ChosenSecureStore store(folder);
        AuthClient client(&store);
        appContext().secureStore = &store;
        AuthClient::setInstance(&client);
        const auto reset = qScopeGuard([] {
            appContext().secureStore = nullptr;
            AuthClient::setInstance(nullptr);
        });
        const auto initialize = [&] {
            merlon::test::waitFor(client.initialize(m_backend->baseUrl(), m_backend->anonKey()));
        };
        if (!drawnFirst)
            initialize();

        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(720, 1000);
        view.engine()->addImportPath(QStringLiteral("qrc:/"));
        view.setSource(QUrl(QStringLiteral("qrc:/Merlon/src/screens/AuthGateView.qml")));
        QVERIFY2(view.status() == QQuickView::Ready,
                 qPrintable(view.errors().isEmpty() ? QString() : view.errors().first().toString()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        if (drawnFirst)
            initialize();

        auto *message = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("storeProblem"));
        QVERIFY(message);
        const auto loginScreen = [&] { return view.rootObject()->findChild<QQuickItem *>(QStringLiteral("loginScreen")); };
        if (fileStoreChosen) {
            QTRY_VERIFY(loginScreen());
            QVERIFY(!message->isVisible());
            return;
        }
        QTRY_VERIFY(message->isVisible());
        // (Shown with its commands kept whole: the word joiners taken out, it reads as written.)
        const QString text = message->property("text").toString().remove(QChar(0x2060));
        QVERIFY2(text.contains(QStringLiteral("Ouvrez une session de bureau ou démarrez un trousseau"))
                     && text.contains(QStringLiteral("merlon-vpn-cli store file"))
                     && text.contains(QStringLiteral("Relancez ensuite Merlon VPN")),
                 qPrintable(text));
        QVERIFY(message->width() > 0 && message->height() > 0);
        QTRY_VERIFY(!loginScreen());
        // What a screen reader gets: an alert, read out as the window opens.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(message);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::AlertMessage);
        QCOMPARE(accessible->text(QAccessible::Name), text);

        const QString dir = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
        if (!dir.isEmpty() && QDir().mkpath(dir))
            view.grabWindow().save(dir + QStringLiteral("/no-keychain.png"));
    }

    // The advice followed while the app runs (`merlon-vpn-cli store file`): the screen's retry,
    // or the app launched again (which brings this window forward), asks the store again and
    // the login screen comes.
    void adviceFollowed_data()
    {
        QTest::addColumn<bool>("byLaunch");
        QTest::newRow("retry button") << false;
        QTest::newRow("launched again") << true;
    }

    void adviceFollowed()
    {
        QFETCH(bool, byLaunch);
        QTemporaryDir data;
        const QString folder = data.filePath(QStringLiteral("merlon-vpn"));
        ChosenSecureStore store(folder);
        AuthClient client(&store);
        appContext().secureStore = &store;
        AuthClient::setInstance(&client);
        const auto reset = qScopeGuard([] {
            appContext().secureStore = nullptr;
            AuthClient::setInstance(nullptr);
        });
        merlon::test::waitFor(client.initialize(m_backend->baseUrl(), m_backend->anonKey()));

        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(480, 760);
        view.engine()->addImportPath(QStringLiteral("qrc:/"));
        view.setSource(QUrl(QStringLiteral("qrc:/Merlon/src/screens/AuthGateView.qml")));
        QVERIFY(view.status() == QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *message = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("storeProblem"));
        auto *retry = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("storeRetryButton"));
        const auto loginScreen = [&] { return view.rootObject()->findChild<QQuickItem *>(QStringLiteral("loginScreen")); };
        QTRY_VERIFY(message->isVisible());
        QVERIFY(retry);
        QVERIFY(retry->isVisible());
        QCOMPARE(retry->property("text").toString(), QStringLiteral("Réessayer"));

        const QPointF centre = retry->mapToScene(QPointF(retry->width() / 2, retry->height() / 2));
        ChosenSecureStore::chooseFileStore(folder, true);
        if (byLaunch) {
            // What the host does when another launch hands over: the window comes forward.
            view.hide();
            QTRY_VERIFY(!view.isVisible());
            view.show();
            view.raise();
            view.requestActivate();
        } else {
            QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
        }
        QTRY_VERIFY_WITH_TIMEOUT(loginScreen(), 10000);
        QVERIFY(!message->isVisible());
    }
};

int main(int argc, char *argv[])
{
    withoutSessionBus();
    QGuiApplication app(argc, argv);
    TestNoKeychainUi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_no_keychain_ui.moc"
