// The App library's start-up order, its two failure exits and the plug-in registration guards.
#include "app_startup.h"
#include "async.h"
#include "errors.h"
#include "plugin_registration.h"

#include <QCoroTask>
#include "wait.h"
#include <QCoroTimer>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using namespace merlon;

namespace {

// Runs the start-up sequence with stub steps that append their names to a log, so both the order
// and the point where it stops show up as a list. A failure is observed through runStartup's
// result and through the handler set with setUnhandledErrorHandler; the default report and the
// plug-in guards are checked by capturing stderr. The stub coroutines take the name by value, so
// their frames own it.
QCoro::Task<void> succeed(QStringList *log, QString name)
{
    log->append(name);
    co_return;
}

QCoro::Task<void> fail(QStringList *log, QString name)
{
    log->append(name);
    throw MerlonError(name + QStringLiteral(" failed"));
    // Never reached, but its presence makes this function a coroutine: the exception is kept in
    // the task and rethrown to whoever awaits it, instead of escaping from the call that creates
    // the task.
    co_return;
}

// Captures what the code under test writes to stderr.
class StderrCapture {
public:
    // Redirects descriptor 2 itself, so output that bypasses the stdio stream is caught as well.
    // The flush first sends text already buffered to the real stderr, and the duplicate lets
    // finish() switch back.
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    // Call once per capture: it restores descriptor 2 and closes the temporary file. Flushing
    // before the switch puts the last buffered text into the file rather than on the real stderr.
    QString finish()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::rewind(m_file);
        QByteArray out;
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, qsizetype(n));
        std::fclose(m_file);
        return QString::fromUtf8(out);
    }

private:
    int m_saved = -1;
    std::FILE *m_file = nullptr;
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void steps_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("runs");
        QTest::newRow("all succeed") << QString() << QStringList{"bind", "auth", "tray", "app"} << true;
        // The failing stub logs its name before it throws, so "auth" is the last entry and neither
        // "tray" nor "app" follows.
        QTest::newRow("auth fails") << QStringLiteral("auth") << QStringList{"bind", "auth"} << false;
        QTest::newRow("tray fails") << QStringLiteral("tray") << QStringList{"bind", "auth", "tray"} << false;
    }

    void steps()
    {
        QFETCH(QString, failing);
        QFETCH(QStringList, expected);
        QFETCH(bool, runs);
        QStringList log;
        QStringList unhandled;
        setUnhandledErrorHandler([&](std::exception_ptr e) { unhandled.append(errorText(e)); });
        // Returns a callable that creates its task only when called, so a step that is never
        // reached leaves no entry in the log.
        auto step = [&](QString name) {
            return [&log, name, failing]() { return name == failing ? fail(&log, name) : succeed(&log, name); };
        };
        StartupSteps steps{[&] { log.append(QStringLiteral("bind")); }, step(QStringLiteral("auth")),
                           step(QStringLiteral("tray")), [&] { log.append(QStringLiteral("app")); }};
        QCOMPARE(merlon::test::waitFor(runStartup(steps)), runs);
        QCOMPARE(log, expected);
        // One failure must give exactly one report: with "auth" failing, the list is just "auth
        // failed".
        QCOMPARE(unhandled, runs ? QStringList{} : QStringList{failing + QStringLiteral(" failed")});
        // The installed handler refers to this function's local list, so it is removed before that
        // list goes away.
        setUnhandledErrorHandler({});
    }

    // Each step waits for the one before it, also when it completes later.
    void stepsWaitForEachOther()
    {
        QStringList log;
        auto slowAuth = [&log]() -> QCoro::Task<void> {
            // Suspends before logging, so a sequence that did not wait would put "tray" ahead of
            // "auth done".
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            log.append(QStringLiteral("auth done"));
        };
        StartupSteps steps{[] {}, slowAuth, [&log]() { return succeed(&log, QStringLiteral("tray")); },
                           [&log] { log.append(QStringLiteral("app")); }};
        QVERIFY(merlon::test::waitFor(runStartup(steps)));
        QCOMPARE(log, (QStringList{"auth done", "tray", "app"}));
    }

    void unhandledErrorLine()
    {
        StderrCapture capture;
        reportUnhandledError(std::make_exception_ptr(MerlonError(QStringLiteral("tray gone"))));
        QCOMPARE(capture.finish(), QStringLiteral("Unhandled error: tray gone\n"));
    }

    // A failing registration prints a line naming the plug-in and its error; the next ones
    // still register.
    void pluginGuards()
    {
        QStringList order;
        QList<LibraryPlugin> plugins{
            {QStringLiteral("path_provider"), [&](engine::Engine *) { order.append("path_provider"); }},
            {QStringLiteral("shared_preferences"),
             [&](engine::Engine *) {
                 // Logged before the throw, so order lists the registrations attempted and the
                 // returned list only those that succeeded: three names against two.
                 order.append("shared_preferences");
                 throw std::runtime_error("no preferences store");
             }},
            {QStringLiteral("url_launcher"), [&](engine::Engine *) { order.append("url_launcher"); }},
        };
        StderrCapture capture;
        // A null engine will do here because the stub plug-ins ignore their argument.
        const QStringList registered = registerLibraryPlugins(nullptr, plugins);
        // Ends the capture before the comparisons, since a failing one returns at once and would
        // leave stderr redirected.
        const QString printed = capture.finish();
        QCOMPARE(order, (QStringList{"path_provider", "shared_preferences", "url_launcher"}));
        QCOMPARE(registered, (QStringList{"path_provider", "url_launcher"}));
        QVERIFY2(printed.contains(QStringLiteral("shared_preferences")) && printed.contains(QStringLiteral("no preferences store")),
                 qPrintable(printed));
    }

    void defaultPluginsInOrder()
    {
        QStringList names;
        for (const auto &p : libraryPlugins())
            names.append(p.name);
        QCOMPARE(names, (QStringList{"path_provider", "shared_preferences", "url_launcher"}));
    }
};

// No window is needed, but the core application object is, for the timer behind sleepFor().
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
