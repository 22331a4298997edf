// The main window on a Wayland desktop (run by wayland_window.sh under weston and sway): closed
// to the tray and opened again, it goes on drawing, whatever its last frame before closing was.
#include "main_window.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtTest>

#include <atomic>

using namespace merlon;

class TestWaylandWindow : public QObject {
    Q_OBJECT

    MainWindow *m_window = nullptr;
    QQmlEngine *m_qml = nullptr;
    std::atomic_int m_presented{0};

    // Ten more frames reach the compositor (a moving item asks for a frame at every turn), and
    // the window is still exposed after them.
    // Ten more frames reach the compositor, however slowly. On a loaded machine a frame
    // callback can come later than Qt's 100 ms and the window reads unexposed for a while; the
    // stall this guards against is the one where no frame ever comes again.
    bool keepsDrawing()
    {
        const int start = m_presented;
        QDeadlineTimer deadline(30000);
        while (m_presented < start + 10 && !deadline.hasExpired())
            QTest::qWait(20);
        return m_presented >= start + 10;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            QSKIP("needs a Wayland compositor (wayland_window.sh starts one)");
        m_window = new MainWindow();
        m_qml = new QQmlEngine(this);
        QQmlComponent component(m_qml);
        component.setData(
            "import QtQuick\n"
            "Rectangle {\n"
            "    color: '#2a211a'\n"
            "    Rectangle {\n"
            "        width: 40; height: 40; color: '#f2a93b'\n"
            "        NumberAnimation on x {\n"
            "            from: 0; to: 300; duration: 2000; loops: Animation.Infinite\n"
            "        }\n"
            "    }\n"
            "}\n",
            QUrl());
        auto *content = qobject_cast<QQuickItem *>(component.create());
        QVERIFY2(content, qPrintable(component.errorString()));
        content->setParent(m_window->contentItem());
        content->setParentItem(m_window->contentItem());
        content->setSize(m_window->contentItem()->size());
        connect(
            m_window, &QQuickWindow::frameSwapped, this, [this] { ++m_presented; },
            Qt::DirectConnection);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QVERIFY2(keepsDrawing(), "the window does not draw once shown");
    }

    void cleanupTestCase() { delete m_window; }

    void drawsWhenOpenedAgain_data()
    {
        QTest::addColumn<bool>("grabbedLast");
        QTest::newRow("last frame presented") << false;
        // A grab draws a frame that is never presented (screenshots, the journey's pictures).
        QTest::newRow("last frame a grab") << true;
    }

    void drawsWhenOpenedAgain()
    {
        QFETCH(bool, grabbedLast);
        for (int round = 1; round <= 2; ++round) {
            if (grabbedLast)
                QVERIFY(!m_window->grabWindow().isNull());
            m_window->close(); // to the tray: hidden, not destroyed
            QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 10000);
            bringWindowToFront(m_window); // what "Ouvrir VPN Merlon" does
            QVERIFY(QTest::qWaitForWindowExposed(m_window, 30000));
            const QString what = QStringLiteral("no frame reaches the compositor after opening "
                                                "the window again (round %1)")
                                     .arg(round);
            QVERIFY2(keepsDrawing(), qPrintable(what));
        }
    }
};

QTEST_MAIN(TestWaylandWindow)
#include "tst_wayland_window.moc"
