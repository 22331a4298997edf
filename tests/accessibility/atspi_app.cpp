// The app for the AT-SPI check (run by atspi_check.sh under Xvfb with the accessibility bus):
// the real QML in a window named "merlon-vpn", against the dev backend, with the tunnel helper
// played by a fake. Everything else is done by atspi_check.py through the desktop's
// accessibility bus, as a screen reader would. The one exception is typing: AT-SPI has no
// reliable way to type into a Qt Quick field, so the check asks this program on its standard
// input ("fill" puts the demo account into the login fields); "dump" prints the app's own
// accessibility tree on standard error; "quit" ends the program. Each command is answered with
// one line ("ok"); "ready" is printed once the window is up.
#include "reader_support.h"

#include "login_screen.h"

#include <QSocketNotifier>

#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace merlon;
using namespace merlon::test;

class AtspiApp : public QObject {
    Q_OBJECT

    AppFixture m_app;

    static void say(const char *line)
    {
        std::printf("%s\n", line);
        std::fflush(stdout);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QGuiApplication::setApplicationName(QStringLiteral("merlon-vpn"));
        if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("xcb"))
            QSKIP("run by atspi_check.sh, on the xcb platform under Xvfb");
        m_app.start();
    }

    void cleanupTestCase() { m_app.stop(); }

    void serve()
    {
        auto view = AppFixture::showApp();
        QVERIFY(view);
        view->setTitle(QStringLiteral("Merlon-vpn"));
        QEventLoop loop;
        QByteArray pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        connect(&input, &QSocketNotifier::activated, &loop, [&] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                loop.quit();
                return;
            }
            pending.append(buffer, n);
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray command = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (command == "quit") {
                    loop.quit();
                    return;
                }
                if (command == "fill") {
                    QQuickItem *page = findItem(view->rootObject(), "loginScreen");
                    auto *login = page ? page->property("screenState").value<LoginScreen *>() : nullptr;
                    if (login) {
                        login->setEmail(DevBackend::demoEmail());
                        login->setPassword(DevBackend::demoPassword());
                    }
                    say(login ? "ok" : "no login screen");
                } else if (command == "dump") {
                    // The app's own accessibility tree, for a failed check's report.
                    std::function<void(QAccessibleInterface *, int)> dump = [&](QAccessibleInterface *i, int depth) {
                        if (!i)
                            return;
                        std::fprintf(stderr, "%*srole %d \"%s\" %s\n", depth * 2, "", int(i->role()),
                                     qPrintable(i->text(QAccessible::Name)),
                                     i->object() ? i->object()->metaObject()->className() : "-");
                        for (int c = 0; c < i->childCount(); ++c)
                            dump(i->child(c), depth + 1);
                    };
                    dump(QAccessible::queryAccessibleInterface(view.get()), 0);
                    say("ok");
                } else {
                    say("unknown command");
                }
            }
        });
        say("ready");
        loop.exec();
        QVERIFY2(m_app.unhandled.isEmpty(), qPrintable(m_app.unhandled.join(QStringLiteral("; "))));
    }
};

QTEST_MAIN(AtspiApp)
#include "atspi_app.moc"
