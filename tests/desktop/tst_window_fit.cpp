// The main window on a laptop's screen, as it opens: run on the desktop bed under openbox on an
// Xvfb screen of a laptop's size (1366×768, 1280×800), at scale 1 and 2 (QT_SCALE_FACTOR, with
// a screen twice as large in pixels). The window manager's frame, title bar included, lies
// within the screen, and the login screen's "Se connecter" is drawn wholly on the screen and in
// the window's view, without the user moving the window. A picture of the whole screen is kept
// under screenshots/window-fit.
#include "engine.h"
#include "layout_check.h"
#include "main_window.h"
#include "screens_support.h"
#include "wait.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QtTest>

using namespace merlon;
using namespace merlon::test;

class TestWindowFit : public QObject {
    Q_OBJECT

    MainWindow *m_window = nullptr;

    QString label() const
    {
        const QScreen *screen = m_window->screen();
        return QStringLiteral("%1x%2-scale%3")
            .arg(screen->size().width() * screen->devicePixelRatio())
            .arg(screen->size().height() * screen->devicePixelRatio())
            .arg(screen->devicePixelRatio());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the X display of the desktop bed (QT_QPA_PLATFORM=xcb)");
        m_window = new MainWindow;
        MainWindow::Options options;
        options.appLibrary = QStringLiteral(MERLON_BINARY_DIR "/bin/libApp.so");
        options.plugins.tunnelSocketPath = QStringLiteral("/nonexistent/tunneld.sock");
        m_window->setUp(options);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(m_window->contentItem(), "loginScreen"), 20000);
        // Drawn with the login screen in it (a frame after the screen came).
        int frames = 0;
        connect(m_window, &QQuickWindow::frameSwapped, this, [&frames] { ++frames; });
        m_window->contentItem()->update();
        QTRY_VERIFY_WITH_TIMEOUT(frames >= 2, 20000);
        // The window manager has framed the window once it says how wide the frame is.
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->frameMargins().isNull(), 10000);
    }

    void cleanupTestCase() { delete m_window; }

    void frameWithinTheScreen()
    {
        const QRect room = m_window->screen()->availableGeometry();
        QVERIFY2(room.contains(m_window->frameGeometry()),
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4 on a screen of %5x%6")
                                .arg(m_window->frameGeometry().x())
                                .arg(m_window->frameGeometry().y())
                                .arg(m_window->frameGeometry().width())
                                .arg(m_window->frameGeometry().height())
                                .arg(room.width())
                                .arg(room.height())));
        QVERIFY(m_window->width() >= 360 && m_window->height() >= 520);
    }

    void primaryButtonOnTheScreen()
    {
        QQuickItem *button = findItem(m_window->contentItem(), "signInButton");
        QVERIFY(button);
        // Laid out: the page has its final height once the window has its size.
        QTRY_VERIFY(button->height() > 0);
        const QRectF inWindow =
            button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        const QRectF onScreen(QPointF(m_window->mapToGlobal(inWindow.topLeft().toPoint())),
                              inWindow.size());
        const QRect screen = m_window->screen()->geometry();
        QVERIFY2(QRectF(screen).contains(onScreen),
                 qPrintable(QStringLiteral("\"Se connecter\" at y %1 to %2 on a screen %3 high")
                                .arg(onScreen.top())
                                .arg(onScreen.bottom())
                                .arg(screen.height())));
        QVERIFY2(wholeInView(button), "\"Se connecter\" is out of the window's view");
        QVERIFY(layoutFaults(m_window).isEmpty());

        // The picture once this layout is on the screen.
        int frames = 0;
        connect(m_window, &QQuickWindow::frameSwapped, this, [&frames] { ++frames; });
        m_window->update();
        QTRY_VERIFY_WITH_TIMEOUT(frames >= 1, 10000);
        const QString dir = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir + QStringLiteral("/window-fit"));
            QVERIFY(m_window->screen()->grabWindow(0).save(dir + QStringLiteral("/window-fit/") +
                                                           label() + QStringLiteral(".png")));
        }
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestWindowFit test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_window_fit.moc"
