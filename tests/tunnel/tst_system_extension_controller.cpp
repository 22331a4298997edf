// The host's side of "merlon_vpn/system_extension": the controller through the real channel
// with a scripted system-extension manager, the Linux manager against a fake helper, and the
// tunnel service's activation step against the real host side.
#include "fake_helper.h"
#include "fake_tunnel_component.h"
#include "linux_extension_manager.h"
#include "method_channel.h"
#include "system_extension_channel.h"
#include "system_extension_controller.h"
#include "tunnel_helper_messages.h"
#include "wait.h"
#include "wireguard_service.h"

#include <QCborMap>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Qt::StringLiterals;

using namespace merlon;
using namespace std::chrono_literals;

namespace {

// A system-extension manager whose answers the test gives, whenever it likes (or never).
class ScriptedManager : public SystemExtensionManager {
public:
    // Grows by one for each request and is not cleared, so its size tells a joined call
    // (unchanged) from a fresh request (one more).
    QStringList submitted;
    // Not owned, and null until the first request arrives. A test has to wait for the submission
    // before it reports an outcome through this pointer.
    SystemExtensionRequestDelegate *delegate = nullptr;

    // Returns without reporting anything, which leaves the activation in progress until the test
    // calls the delegate itself.
    void submitRequest(const QString &identifier, SystemExtensionRequestDelegate *d) override
    {
        submitted << identifier;
        delegate = d;
    }
};

// What one "activate" caller received.
struct Reply {
    // Set for every kind of reply. With success and notImplemented both false, the code, message
    // and details tell which error came back.
    bool answered = false;
    bool success = false;
    QString code;
    // Optional, so that a reply without a message does not compare equal to one with an empty
    // message.
    std::optional<QString> message;
    QCborValue details;
    bool notImplemented = false;
};

// Calls "activate" (or `method`) on the channel and records the reply in `replies`, in the order
// the replies arrive.
void call(engine::BinaryMessenger *messenger, QList<std::shared_ptr<Reply>> &order,
          std::shared_ptr<Reply> reply, const QString &method = QStringLiteral("activate"))
{
    // The channel object is a temporary that is gone after this statement, while the reply arrives
    // later. The callback therefore captures nothing of it.
    engine::MethodChannel(messenger, systemExtensionChannelName)
        .call(method, QCborMap{{QStringLiteral("ignored"), 1}})
        .onSettled([&order, reply](std::optional<QCborValue>, std::exception_ptr error) {
            reply->answered = true;
            // The list grows before the outcome fields are filled, but both happen in one
            // callback. A test that polls the list's size from the event loop does not see a
            // half-filled record.
            order << reply;
            if (!error) {
                reply->success = true;
                return;
            }
            // An exception_ptr cannot be inspected directly; rethrowing it is how the handlers
            // below get at its type. An unexpected type leaves the record answered but with no
            // success, code or notImplemented, so the tests' checks fail on it.
            try {
                std::rethrow_exception(error);
            } catch (const engine::PlatformException &e) {
                reply->code = e.code();
                reply->message = e.message();
                reply->details = e.details();
            } catch (const engine::NotImplementedException &) {
                reply->notImplemented = true;
            } catch (...) {
            }
        });
}

// The host side of the channel with its system scripted. The manager is declared before the
// controller because the controller is built with its address. The channel's provider captures
// this, so a Host has to stay where it was created.
struct Host {
    engine::BinaryMessenger messenger;
    ScriptedManager manager;
    SystemExtensionController controller{&manager};
    // Counts how often the channel asked for the controller, so a test can show that a call was
    // turned away before that point.
    int providerCalls = 0;
    QList<std::shared_ptr<Reply>> order;

    Host()
    {
        installSystemExtensionChannel(&messenger, [this] {
            ++providerCalls;
            return &controller;
        });
    }

    // Returns the record at once, normally still unanswered. The tests let the event loop run,
    // through the QTRY macros, before they expect a reply in it.
    std::shared_ptr<Reply> activate(const QString &method = QStringLiteral("activate"))
    {
        auto reply = std::make_shared<Reply>();
        call(&messenger, order, reply, method);
        return reply;
    }
};

// These texts are written out here instead of being taken from the controller's code, so a changed
// wording or domain there fails activationErrorCases.
const QString rebootText = QStringLiteral("La System Extension sera active apres le redemarrage du Mac.");
const QString unknownText =
    QStringLiteral("macOS a renvoye un resultat inconnu pendant l'activation de la System Extension.");
const QString domain = QStringLiteral("merlon_vpn.SystemExtensionActivationError");

// Makes a Unix socket file that nobody listens on (a helper that died without cleaning up).
bool makeStaleSocket(const QString &path)
{
    const QByteArray p = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the path without its terminating zero; the zero-initialised address supplies it for
    // any path shorter than sun_path.
    std::memcpy(address.sun_path, p.constData(), size_t(p.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file, and closing the descriptor does not remove it. Since listen is
    // not called, a later connect finds the file but gets ECONNREFUSED, whereas a missing file
    // gives ENOENT.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A delegate that records what a manager reports.
struct RecordingDelegate : SystemExtensionRequestDelegate {
    std::optional<std::int64_t> result;
    std::optional<SystemExtensionError> error;
    int approvals = 0;
    // Tests whether a value is present, not what it is, so a result code of 0 counts as done too.
    bool done() const { return result || error; }
    SystemExtensionReplacementAction actionForReplacingExtension(const QString &, const QString &) override
    {
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval() override { ++approvals; }
    void requestDidFinishWithResult(std::int64_t r) override { result = r; }
    void requestDidFailWithError(const SystemExtensionError &e) override { error = e; }
};

// An empty error means success only once done is true; before that it just means the connect is
// still running.
struct ConnectResult {
    bool done = false;
    QString error;
};

// The config and the result pointer are taken by value because a coroutine keeps its parameters in
// its frame across suspensions; a reference to a caller's temporary would dangle. The service is a
// plain pointer and has to outlive the task.
QCoro::Task<void> runConnect(WireGuardService *service, QString config, std::shared_ptr<ConnectResult> result)
{
    try {
        co_await service->connect(config);
    } catch (const std::exception &e) {
        result->error = QString::fromUtf8(e.what());
    }
    // Set last, on success and on failure alike, so a test that waits for done can read error
    // straight away.
    result->done = true;
}

} // namespace

// Each slot builds its own host or manager, so no pending request carries over to the next. A slot
// ending in _data fills the table for the slot it is named after, which then runs once per row.
class TestSystemExtensionController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Two callers before the system answers: one request, the same reply for both, first caller first.
    void callersShareOneRequest()
    {
        Host host;
        auto first = host.activate();
        auto second = host.activate();
        // Both calls have to be queued before the outcome is reported; a call that came later
        // would start a second request instead of sharing this one.
        QTRY_COMPARE(host.controller.queuedCallers(), 2);
        QCOMPARE(host.manager.submitted, QStringList{u"com.varnel.merlonVpn.WGExtension"_s});
        QVERIFY(host.controller.isActivationInProgress());
        QVERIFY(!first->answered && !second->answered);

        host.manager.delegate->requestDidFinishWithResult(system_extension_result::completed);
        QTRY_COMPARE(host.order.size(), 2);
        QCOMPARE(host.order.at(0), first);
        QCOMPARE(host.order.at(1), second);
        QVERIFY(first->success && second->success);
        QVERIFY(!host.controller.isActivationInProgress());
        QCOMPARE(host.controller.queuedCallers(), 0);

        // The host remembers nothing: the next call submits a fresh request.
        auto third = host.activate();
        // Waits for the new submission first, so that the outcome reported next belongs to the
        // third caller's request.
        QTRY_COMPARE(host.manager.submitted.size(), 2);
        host.manager.delegate->requestDidFinishWithResult(system_extension_result::completed);
        QTRY_VERIFY(third->success);
    }

    // Waiting for the user's approval: a log line, no reply, later callers join the same request
    // and all of them get the outcome once the system reports it.
    void approvalPending()
    {
        Host host;
        auto first = host.activate();
        // The manager's delegate is null until this submission has arrived.
        QTRY_COMPARE(host.manager.submitted.size(), 1);
        // Also an assertion: Qt Test fails the test if an announced message does not appear. It
        // has to be announced before the call that logs it.
        QTest::ignoreMessage(QtInfoMsg,
                             "L'activation de la System Extension Merlon attend l'approbation de l'utilisateur.");
        host.manager.delegate->requestNeedsUserApproval();
        // Gives a reply sent by mistake the chance to arrive; without it the next check could pass
        // merely because nothing had been delivered yet.
        QCoreApplication::processEvents();
        QVERIFY(!first->answered);
        QVERIFY(host.controller.isActivationInProgress());

        auto second = host.activate(); // e.g. after the first caller has given up
        QTRY_COMPARE(host.controller.queuedCallers(), 2);
        QCOMPARE(host.manager.submitted.size(), 1);

        host.manager.delegate->requestDidFinishWithResult(system_extension_result::completed);
        QTRY_COMPARE(host.order.size(), 2);
        QVERIFY(first->success && second->success);
    }

    // The reply's message is the description the user reads followed by " (domain, code N)";
    // domain and code travel in the details too, and the log line repeats the message.
    void failureReplies_data()
    {
        QTest::addColumn<bool>("systemError");
        QTest::addColumn<qint64>("result");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("description");
        // The result number and the reply's code are separate numberings: result 1 becomes code 0,
        // while 7 and -1 both become code 1.
        QTest::newRow("will complete after reboot") << false << qint64(1) << domain << qint64(0) << rebootText;
        QTest::newRow("unknown result") << false << qint64(7) << domain << qint64(1) << unknownText;
        QTest::newRow("negative result") << false << qint64(-1) << domain << qint64(1) << unknownText;
        // In the system error rows the result column is unused, and the error's domain, code and
        // description are expected back unaltered.
        QTest::newRow("system error") << true << qint64(0) << u"OSSystemExtensionErrorDomain"_s << qint64(8)
                                      << u"L'extension est introuvable."_s;
        QTest::newRow("posix error") << true << qint64(0) << u"POSIX"_s << qint64(111)
                                     << tunnelHelperProblemText(TunnelHelperProblem::notRunning);
    }

    void failureReplies()
    {
        QFETCH(bool, systemError);
        QFETCH(qint64, result);
        // Hides the file's constant of the same name, because the system error rows expect other
        // domains.
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        QFETCH(QString, description);
        Host host;
        auto first = host.activate();
        auto second = host.activate();
        QTRY_COMPARE(host.controller.queuedCallers(), 2);

        // For the reboot row this gives the reboot sentence followed by "
        // (merlon_vpn.SystemExtensionActivationError, code 0)".
        const QString message = u"%1 (%2, code %3)"_s.arg(description, domain).arg(code);
        // One log line per replied caller, with domain and code.
        const QByteArray logLine = (u"Echec d'activation de la System Extension: "_s + message).toUtf8();
        // Each announcement covers one message, so two callers need two. A single shared log line
        // would leave one unmatched and fail the row.
        QTest::ignoreMessage(QtWarningMsg, logLine.constData());
        QTest::ignoreMessage(QtWarningMsg, logLine.constData());
        if (systemError)
            host.manager.delegate->requestDidFailWithError({domain, code, description});
        else
            host.manager.delegate->requestDidFinishWithResult(result);
        QTRY_COMPARE(host.order.size(), 2);
        for (const auto &reply : {first, second}) {
            QVERIFY(!reply->success);
            QCOMPARE(reply->code, u"system-extension-activation-failed"_s);
            QCOMPARE(reply->message, std::optional<QString>(message));
            const QCborMap details = reply->details.toMap();
            QCOMPARE(details.size(), 2);
            QCOMPARE(details.value(u"domain"_s).toString(), domain);
            // toInteger returns 0 for a value that is not an integer, so in the reboot row, where
            // code 0 is expected, a missing or textual code would pass the next comparison without
            // this check.
            QVERIFY(details.value(u"code"_s).isInteger());
            QCOMPARE(details.value(u"code"_s).toInteger(), code);
        }
        QVERIFY(!host.controller.isActivationInProgress());
    }

    // Other method names are not implemented, at once, and never reach the controller.
    void otherMethods_data()
    {
        QTest::addColumn<QString>("method");
        // Differs from the real method only in its first letter, which shows that names are
        // matched by case.
        QTest::newRow("other case") << "Activate";
        QTest::newRow("other name") << "deactivate";
        QTest::newRow("empty") << "";
    }

    void otherMethods()
    {
        QFETCH(QString, method);
        Host host;
        auto reply = host.activate(method);
        QTRY_VERIFY(reply->answered);
        QVERIFY(reply->notImplemented);
        // The provider was not even asked, so an unknown method cannot bring the controller into
        // being where the provider creates it on demand.
        QCOMPARE(host.providerCalls, 0);
        QVERIFY(host.manager.submitted.isEmpty());
    }

    void replacesAnyInstalledVersion_data()
    {
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QString>("incoming");
        QTest::newRow("older installed") << "1.0" << "1.1";
        QTest::newRow("newer installed") << "2.0" << "1.1";
        QTest::newRow("same version") << "1.1" << "1.1";
    }

    void replacesAnyInstalledVersion()
    {
        QFETCH(QString, existing);
        QFETCH(QString, incoming);
        ScriptedManager manager;
        SystemExtensionController controller(&manager);
        QCOMPARE(controller.actionForReplacingExtension(existing, incoming), SystemExtensionReplacementAction::replace);
        // Holds the enumerator's number as well as its name, so reordering the enum is noticed
        // here.
        QCOMPARE(int(SystemExtensionReplacementAction::replace), 1);
    }

    // The queue and the flag are reset before any caller hears the outcome: a caller that asks
    // again from its completion starts a new request and is not answered with the old outcome.
    void finishResetsFirst()
    {
        // The controller is called directly, without a channel, so callbacks run inside the calls
        // and the checks need no waiting.
        ScriptedManager manager;
        SystemExtensionController controller(&manager);
        QStringList events;
        controller.activate([&](const SystemExtensionOutcome &outcome) {
            events << (outcome.succeeded() ? u"first ok"_s : u"first failed"_s);
            QVERIFY(!controller.isActivationInProgress());
            // Asks again from inside the completion, while the second caller has still to hear the
            // first outcome. This call must open a new request and not slip into the list being
            // answered.
            controller.activate([&](const SystemExtensionOutcome &o) {
                events << (o.succeeded() ? u"again ok"_s : u"again failed"_s);
            });
        });
        controller.activate([&](const SystemExtensionOutcome &) { events << u"second"_s; });
        // The two requests end differently on purpose: had the nested caller been given the old
        // outcome, "again failed" would appear in the events.
        controller.requestDidFinishWithResult(system_extension_result::willCompleteAfterReboot);
        QCOMPARE(events, (QStringList{u"first failed"_s, u"second"_s}));
        QCOMPARE(manager.submitted.size(), 2);
        QVERIFY(controller.isActivationInProgress());
        controller.requestDidFinishWithResult(system_extension_result::completed);
        QCOMPARE(events.last(), u"again ok"_s);
    }

    void activationErrorCases()
    {
        using system_extension_activation_error::toError;
        QCOMPARE(system_extension_activation_error::domain, domain);
        const SystemExtensionError reboot{domain, 0, rebootText};
        const SystemExtensionError unknown{domain, 1, unknownText};
        QVERIFY(toError(SystemExtensionActivationError::rebootRequired) == reboot);
        QVERIFY(toError(SystemExtensionActivationError::unknownResult) == unknown);
    }

    // The tunnel service against the real host side: the user approves after the app stopped
    // waiting; the next connect joins the same request and goes on once the system completes it.
    void serviceAgainstHost()
    {
        Host host;
        test::FakeTunnelComponent tunnel;
        // Built after the host and the tunnel whose addresses it receives, and so destroyed before
        // them.
        WireGuardService service(&tunnel, &host.messenger, WireGuardTimeouts{50ms, 1s});
        try {
            // The scripted manager does not answer, so this connect can only end by running out of
            // time.
            test::waitFor(service.connect(u"Endpoint = 10.0.0.1:51820\n"_s));
            QFAIL("connect succeeded");
        } catch (const WireGuardConfigException &e) {
            QCOMPARE(e.message(), u"L'activation de la System Extension n'a pas ete approuvee a temps."_s);
        }
        QCOMPARE(host.manager.submitted.size(), 1);

        auto joined = std::make_shared<ConnectResult>();
        auto task = runConnect(&service, u"Endpoint = 10.0.0.1:51820\n"_s, joined);
        // Two, because the abandoned connect's call still holds its place: giving up on the app's
        // side does not withdraw the request on the host's side.
        QTRY_COMPARE(host.controller.queuedCallers(), 2);
        QCOMPARE(host.manager.submitted.size(), 1);
        host.manager.delegate->requestDidFinishWithResult(system_extension_result::completed);
        // The tunnel is touched only after the activation has completed. The fake plays no stage
        // by itself, so the connect then waits until the test reports "connected".
        QTRY_COMPARE(tunnel.calls, (QStringList{u"initialize"_s, u"start"_s}));
        tunnel.report(u"connected"_s);
        QTRY_VERIFY(joined->done);
        QCOMPARE(joined->error, QString());

        // A failure reply reaches the user as the host's message: the description, then domain
        // and code.
        const QString expected = rebootText + u" (merlon_vpn.SystemExtensionActivationError, code 0)"_s;
        QTest::ignoreMessage(QtWarningMsg,
                             (u"Echec d'activation de la System Extension: "_s + expected).toUtf8().constData());
        auto failing = std::make_shared<ConnectResult>();
        auto failingTask = runConnect(&service, u"Endpoint = 10.0.0.1:51820\n"_s, failing);
        // The earlier request is finished, so this connect submits a second one: the service asks
        // for activation again although it succeeded before.
        QTRY_COMPARE(host.manager.submitted.size(), 2);
        host.manager.delegate->requestDidFinishWithResult(system_extension_result::willCompleteAfterReboot);
        QTRY_VERIFY(failing->done);
        QCOMPARE(failing->error, expected);
    }

    // The Linux manager: completed when the helper answers hello; otherwise the system's error
    // or the helper's, described by a French sentence saying what to do (never the system's
    // locale-dependent text).
    void linuxManagerOutcomes_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<int>("problem");
        const QString posix = u"POSIX"_s;
        const QString helper = u"merlon_vpn.TunnelHelper"_s;
        // An empty domain marks the success row. Its problem of -1 stands for none and is not
        // read, as the test returns before that comparison.
        QTest::newRow("helper answers") << "answer" << QString() << qint64(0) << -1;
        QTest::newRow("not installed") << "missing" << posix << qint64(ENOENT) << int(TunnelHelperProblem::notRunning);
        QTest::newRow("not running") << "stale" << posix << qint64(ECONNREFUSED) << int(TunnelHelperProblem::notRunning);
        QTest::newRow("socket closed to this user")
            << "forbidden" << posix << qint64(EACCES) << int(TunnelHelperProblem::notAllowed);
        // Shares its advice with the row above but not its origin: there the system refuses the
        // connection, here the helper accepts it and then refuses the user. Domain and code keep
        // the two apart.
        QTest::newRow("user refused") << "refuse" << helper << qint64(1) << int(TunnelHelperProblem::notAllowed);
        QTest::newRow("old protocol") << "version" << helper << qint64(5) << int(TunnelHelperProblem::incompatible);
        QTest::newRow("closes at once") << "die" << helper << qint64(2) << int(TunnelHelperProblem::closed);
        QTest::newRow("silent") << "silent" << helper << qint64(3) << int(TunnelHelperProblem::silent);
        QTest::newRow("unreadable") << "garbage" << helper << qint64(4) << int(TunnelHelperProblem::unreadable);
    }

    void linuxManagerOutcomes()
    {
        QFETCH(QString, setup);
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        QFETCH(int, problem);
        // Root bypasses the permission check, so the helper would answer and the expected EACCES
        // would not occur.
        if (setup == u"forbidden"_s && ::geteuid() == 0)
            QSKIP("root passes any socket's permissions; this case needs an ordinary user");
        test::FakeHelper helper;
        // The missing row needs no socket file at all, and the stale row makes its own at the same
        // path.
        if (setup != u"missing"_s && setup != u"stale"_s)
            QVERIFY(helper.listen());
        if (setup == u"stale"_s)
            QVERIFY(makeStaleSocket(helper.path()));
        // Connecting to a Unix socket needs write permission on Linux, so a read-only file is
        // refused even to its owner. The file exists only after listen, hence the order.
        if (setup == u"forbidden"_s)
            QVERIFY(QFile::setPermissions(helper.path(), QFileDevice::ReadOwner));
        // The fake's behaviour may still be set after listen, because nothing connects before
        // submitRequest below.
        if (setup == u"refuse"_s)
            helper.refusal = u"Permission denied: this user may not control the tunnel."_s;
        if (setup == u"version"_s)
            helper.errors.insert(u"hello"_s, u"Unsupported protocol version"_s);
        if (setup == u"die"_s)
            helper.dieOn = u"hello"_s;
        if (setup == u"garbage"_s)
            helper.garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
        helper.silent = setup == u"silent"_s;

        // The short limit lets the silent row end well within the five seconds that QTRY_VERIFY
        // waits by default.
        LinuxExtensionManager manager(helper.path(), 100ms);
        RecordingDelegate delegate;
        manager.submitRequest(SystemExtensionController::defaultExtensionIdentifier, &delegate);
        QVERIFY(!delegate.done()); // never answers from inside submitRequest
        QTRY_VERIFY(delegate.done());
        // The Linux manager reports an outcome without asking for the user's approval first, in
        // the failing rows as well.
        QCOMPARE(delegate.approvals, 0);
        if (domain.isEmpty()) {
            QCOMPARE(delegate.result, std::optional<std::int64_t>(system_extension_result::completed));
            // A single hello is the whole exchange: activation only checks that the helper answers
            // and does not subscribe or touch the tunnel.
            QCOMPARE(helper.ops(), QStringList{u"hello"_s});
            QCOMPARE(helper.requests.first().value(u"version"_s).toInt(), 1);
            return;
        }
        // Leaves the test here if a result was reported instead, before the empty error would be
        // dereferenced.
        QVERIFY(delegate.error.has_value());
        QCOMPARE(delegate.error->domain, domain);
        QCOMPARE(qint64(delegate.error->code), code);
        // The column holds the enumerator as an int, so it is cast back. Comparing with the shared
        // text function ties each failure to its advice without repeating the French sentences.
        QCOMPARE(delegate.error->description, tunnelHelperProblemText(TunnelHelperProblem(problem)));
    }
};

// Runs with a QCoreApplication: the event loop that the QTRY macros and sockets need, but no
// display.
QTEST_GUILESS_MAIN(TestSystemExtensionController)
#include "tst_system_extension_controller.moc"
