// The host's main window, its window channel and the registration of its plug-ins.
#include "engine.h"
#include "host_plugins.h"
#include "main_window.h"
#include "method_channel.h"
#include "plugin_registry.h"
#include "secure_store.h"
#include "tray_component.h"
#include "tunnel_component.h"
#include "window_activation_x11.h"
#include "window_placement.h"

#include <QApplication>
#include <QCoroTask>
#include "wait.h"
#include <QtTest>

using namespace merlon;
using namespace merlon::engine;

// Runs one MainWindow, with its engine, through opening, re-placement, closing and being shown
// again. Qt Test calls the slots in the order they are declared, and they share that window, so
// each test starts from the position and visibility the one before it left. Calls on the window
// channel travel through a MethodChannel on the engine's messenger and come back as a null reply
// or as an exception. The tables for geometry and startup ids test free functions and don't touch
// the window.
class TestHostWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_window = new MainWindow();
        // Taken before setUp() and show(), so keepsItsFrame() can tell whether either of them
        // moved or resized the window.
        m_frame = m_window->geometry();
        MainWindow::Options options;
        // Nothing listens at this path, so the result does not depend on a tunnel helper running
        // on the machine.
        options.plugins.tunnelSocketPath = QStringLiteral("/nonexistent/tunneld.sock");
        m_window->setUp(options);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }

    // Runs while the application object still exists, which a window needs for its destruction;
    // deleting null is harmless if the set-up never got that far.
    void cleanupTestCase() { delete m_window; }

    // Has to stay ahead of the tests that call setGeometry(), because m_frame is never updated.
    void keepsItsFrame() { QCOMPARE(m_window->geometry(), m_frame); }

    // Where the window opens: centred in the screen's room, at the preferred size where the
    // frame fits around it, else as high as fits, never below the minimum.
    void fittedGeometry_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("geometry");
        // The expected values leave 32 above the window and 8 below it for the frame: 768 - 40
        // gives the height 728, and (1366 - 480) / 2 gives x 443.
        QTest::newRow("1366x768 laptop") << QRect(0, 0, 1366, 768) << QRect(443, 32, 480, 728);
        QTest::newRow("1280x800 laptop") << QRect(0, 0, 1280, 800) << QRect(400, 32, 480, 760);
        // Framed height is 760 + 40 = 800, so 248 of the 1048 are spare; half of that, 124, plus
        // the panel's 32 and the title bar's 32 gives y 188.
        QTest::newRow("1920x1080 with a top panel") << QRect(0, 32, 1920, 1048) << QRect(720, 188, 480, 760);
        // The screen's own origin counts: 1920 + (1280 - 480) / 2 = 2320.
        QTest::newRow("a second screen on the right") << QRect(1920, 0, 1280, 800) << QRect(2320, 32, 480, 760);
        // Only 480 - 40 = 440 would fit, so the minimum height 520 wins and the window runs past
        // the bottom, while its top stays at 32 to keep the title bar reachable.
        QTest::newRow("smaller than the minimum") << QRect(0, 0, 640, 480) << QRect(80, 32, 480, 520);
    }
    void fittedGeometry()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, geometry);
        QCOMPARE(fittedWindowGeometry(available), geometry);
    }

    // A kept frame that no screen holds any more (a screen unplugged meanwhile) is not kept:
    // the window opens within the screen's room again.
    void keptFrameOffTheScreensIsPlacedAgain()
    {
        m_window->setGeometry(QRect(3000, 2000, 480, 500));
        m_window->hide();
        // Lets the hide take effect first, so that the show() below is a fresh opening and places
        // the window again.
        QCoreApplication::processEvents();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // The platform's real margins, which may differ from those behind the table above; both
        // checks below must use the same ones.
        const QMargins frame = m_window->frameMargins();
        QVERIFY2(fitsOnAScreen(m_window->geometry(), frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
            .arg(m_window->x()).arg(m_window->y()).arg(m_window->width()).arg(m_window->height())));
        QCOMPARE(m_window->geometry(), fittedWindowGeometry(m_window->screen()->availableGeometry(), frame));
    }

    // The launch time a launcher writes into the startup notification id it hands over.
    void launchTimeOfAStartupId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<uint>("time");
        QTest::newRow("launcher's id") << QStringLiteral("xfce4-panel-1234-host-merlon_vpn-0_TIME8843562") << 8843562u;
        QTest::newRow("the time alone") << QStringLiteral("_TIME1") << 1u;
        QTest::newRow("no time") << QStringLiteral("launcher-1234-host-merlon_vpn-0") << 0u;
        QTest::newRow("not a number") << QStringLiteral("x_TIMEsoon") << 0u;
        // 4294967296 is 2^32, one more than a 32-bit time can hold; it must give 0 for "no time",
        // as the other unusable ids do.
        QTest::newRow("beyond the server's clock") << QStringLiteral("x_TIME4294967296") << 0u;
        QTest::newRow("an xdg-activation token") << QStringLiteral("2c7b1f0e-3d1a-4c5e-9a0b-6f8e7d6c5b4a") << 0u;
        QTest::newRow("none") << QString() << 0u;
    }
    void launchTimeOfAStartupId()
    {
        QFETCH(QString, id);
        QFETCH(uint, time);
        QCOMPARE(x11::startupIdTime(id), time);
    }

    void registersSixPluginsInOrder()
    {
        const QStringList expected{plugin_keys::deepLinks, plugin_keys::secureStore, plugin_keys::preferences,
                                   plugin_keys::tray, plugin_keys::urlOpener, plugin_keys::wireGuardTunnel};
        // Compares whole lists, so a plug-in added, dropped or registered in another order fails
        // here.
        QCOMPARE(m_window->engine()->registry()->keys(), expected);
        QVERIFY(m_window->engine()->registry()->component<SecureStore>(plugin_keys::secureStore));
        QVERIFY(m_window->engine()->registry()->component<TrayComponent>(plugin_keys::tray));
        QVERIFY(m_window->engine()->registry()->component<TunnelComponent>(plugin_keys::wireGuardTunnel));
    }

    void showMethodNames_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QCborValue>("arguments");
        QTest::addColumn<bool>("implemented");
        QTest::newRow("show") << QStringLiteral("show") << QCborValue(nullptr) << true;
        QTest::newRow("show with arguments") << QStringLiteral("show") << QCborValue(QStringLiteral("x")) << true;
        // Method names are matched by exact case.
        QTest::newRow("Show") << QStringLiteral("Show") << QCborValue(nullptr) << false;
        QTest::newRow("SHOW") << QStringLiteral("SHOW") << QCborValue(nullptr) << false;
        QTest::newRow("hide") << QStringLiteral("hide") << QCborValue(nullptr) << false;
    }

    void showMethodNames()
    {
        QFETCH(QString, method);
        QFETCH(QCborValue, arguments);
        QFETCH(bool, implemented);
        MethodChannel channel(m_window->engine()->messenger(), windowChannelName);
        if (implemented) {
            // Success is a null reply, whatever arguments were sent.
            QCOMPARE(merlon::test::waitFor(channel.invokeMethod(method, arguments)), QCborValue(nullptr));
            QVERIFY(m_window->isVisible());
        } else {
            // Compared with the state before the call, since a refused method must leave the
            // window as it was, shown or hidden.
            const bool visible = m_window->isVisible();
            QVERIFY_THROWS_EXCEPTION(NotImplementedException, merlon::test::waitFor(channel.invokeMethod(method, arguments)));
            QCOMPARE(m_window->isVisible(), visible);
        }
    }

    // Closing hides the window; the engine stays, and "show" brings back the same window at
    // the same frame.
    void closeHidesAndShowRestores()
    {
        // A QPointer turns null when its object is destroyed, so the checks after the close show
        // that window and engine were hidden, not deleted.
        QPointer<MainWindow> window(m_window);
        QPointer<Engine> engine(m_window->engine());
        m_window->setGeometry(QRect(150, 90, 420, 450)); // on the (800×600) screen, frame included
        // Read back rather than repeated from the literal, in case the platform adjusted the
        // request.
        const QRect frame = m_window->geometry();
        QVERIFY(m_window->close() == false || !m_window->isVisible());
        QVERIFY(!m_window->isVisible());
        QCoreApplication::processEvents();
        QVERIFY(window);
        QVERIFY(engine);

        MethodChannel channel(m_window->engine()->messenger(), windowChannelName);
        QCOMPARE(merlon::test::waitFor(channel.invokeMethod(QStringLiteral("show"))), QCborValue(nullptr));
        QVERIFY(m_window->isVisible());
        QCOMPARE(m_window->geometry(), frame);
        // The same engine object is still the current one, so showing the window did not start
        // another.
        QCOMPARE(Engine::instance(), engine.data());
    }

    // The window is gone: "show" still replies success.
    void showWithoutWindow()
    {
        // A messenger and window of its own, so that deleting the window leaves the shared one
        // intact for the clean-up.
        BinaryMessenger messenger;
        auto *window = new QQuickWindow();
        installWindowChannel(&messenger, window);
        // Deleted after the channel was installed: the handler outlives its window and must notice
        // that before using it.
        delete window;
        MethodChannel channel(&messenger, windowChannelName);
        QCOMPARE(merlon::test::waitFor(channel.invokeMethod(QStringLiteral("show"))), QCborValue(nullptr));
    }

private:
    MainWindow *m_window = nullptr;
    QRect m_frame;
};

QTEST_MAIN(TestHostWindow)
#include "tst_host_window.moc"
