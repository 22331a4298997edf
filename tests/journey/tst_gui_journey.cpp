// The main journey of the app, end to end, in the real window: the host's MainWindow with its
// real plug-ins runs the engine, which loads libApp.so and starts it against the dev backend
// the app was built for and the real tunnel helper. The test clicks and types with QTest events
// on the window, drives the tray through its component's menu signal, and checks the tunnel by
// pinging the VPN server from the client namespace. Each step is one test function, in order;
// after a failed step the later ones are skipped. A window grab is saved after each step.
//
// Run by run_journey.sh and scripts/run --headless, which set up the stack. Environment:
//   MERLON_TUNNELD_SOCKET        the helper's socket (required)
//   MERLON_JOURNEY_ADMIN_TOKEN   the dev backend's admin token (for its device list)
//   MERLON_JOURNEY_PING_REQUEST, MERLON_JOURNEY_PING_REPLY
//                                FIFOs of the runner's ping service: a line "ping" asks for one
//                                ping of the VPN server through the tunnel; the answer is a
//                                line "ok" or "fail"
//   MERLON_JOURNEY_SHOTS         folder for the screenshots (else $MERLON_SCREENSHOT_DIR/journey)
//   MERLON_JOURNEY_PHASE         "kept": only the restart with the session kept by a first run;
//                                "faults": sign in on a fresh stack, then connect while the
//                                runner has stopped the dev backend, the tunnel helper, or the
//                                way to the WireGuard server
//   MERLON_JOURNEY_FAULT_REQUEST, MERLON_JOURNEY_FAULT_REPLY
//                                FIFOs of the runner's fault service (faults phase): a line
//                                names what to stop or restart; the answer is "ok" or "fail"
//   MERLON_JOURNEY_SCREENS=1     also the screens that the journey does not pass through (login
//                                field errors, the waiting screen, a connection error)
//   MERLON_JOURNEY_BENCH_ROUNDS=N, MERLON_JOURNEY_BENCH_IDLE_S=S
//                                "bench" phase: N rounds of a timed connection and
//                                disconnection (click to "VPN connecté" drawn, click to "VPN
//                                déconnecté" drawn), each beside one `wg-quick up` to the first
//                                handshake and `wg-quick down`, then S seconds idle on the VPN
//                                screen with the tunnel up; prints "BENCH key=value" lines
//   MERLON_JOURNEY_NETNS, MERLON_JOURNEY_WGQUICK_IFNAME
//                                bench phase: the client namespace and an interface name of its
//                                own for the wg-quick reference (as root)
//   MERLON_JOURNEY_APP_LIBRARY   the App library (default: this build's bin/libApp.so)
#include "line_breaks.h"
#include "tunnel_helper_messages.h"
#include "app_context.h"
#include "auth_gate.h"
#include "desktop_tray_service.h"
#include "auth_client.h"
#include "device_identity_service.h"
#include "engine.h"
#include "fake_secure_store.h"
#include "main_window.h"
#include "merlon_api.h"
#include "merlon_build_settings.h"
#include "tray_component.h"
#include "vpn_screen.h"
#include "wait.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQuickItem>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace merlon;

namespace {

constexpr int stepTimeoutMs = 45000; // a connection includes the helper's handshake wait
const QString demoEmail = QStringLiteral("demo@merlon.test");
const QString demoPassword = QStringLiteral("merlon-demo-2026");
const QString connectedLabel = QStringLiteral("VPN connect\u00e9");
const QString disconnectedLabel = QStringLiteral("VPN d\u00e9connect\u00e9");

QString env(const char *name) { return qEnvironmentVariable(name); }

// Depth-first search of the visual tree below `root` (popups included: they live in the
// window's overlay, which is an item of the content).
QQuickItem *findIn(QQuickItem *root, const QString &name, bool visibleOnly = true)
{
    if (!root)
        return nullptr;
    for (QQuickItem *child : root->childItems()) {
        if (visibleOnly && !child->isVisible())
            continue;
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = findIn(child, name, visibleOnly))
            return found;
    }
    return nullptr;
}

long readProcField(const QString &file, const QByteArray &key)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
    return -1;
}

// utime + stime of this process, in clock ticks.
long cpuTicks()
{
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3, utime field 14, stime field 15.
    return fields.value(11).toLong() + fields.value(12).toLong();
}

} // namespace

// QTRY_* and QTest::qWait force pending deferred deletions on every turn, which the app's own
// loop never does, and keychain jobs waited for meanwhile can lose their answer; every wait of
// the journey runs a plain event loop instead (waitUntil).
#define JOURNEY_WAIT(expr, ms) QVERIFY2(waitUntil([&] { return bool(expr); }, (ms)), "timed out waiting for: " #expr)
#define JOURNEY_WAIT_COMPARE(actual, expected, ms)                                         \
    do {                                                                                   \
        waitUntil([&] { return (actual) == (expected); }, (ms));                           \
        QCOMPARE(actual, expected);                                                        \
    } while (false)

class TestGuiJourney : public QObject {
    Q_OBJECT

    MainWindow *m_window = nullptr;
    QString m_phase;
    QString m_shotDir;
    int m_shotIndex = 0;
    bool m_broken = false;
    bool m_screensMode = false;
    QString m_keyBeforeRegeneration;
    QString m_startFailure;
    QNetworkAccessManager m_nam;

    QQuickItem *content() const { return m_window->contentItem(); }

    QQuickItem *find(const QString &name, QQuickItem *root = nullptr) const
    {
        return findIn(root ? root : content(), name);
    }

    AuthGate *gate() const
    {
        QQuickItem *item = findIn(content(), QStringLiteral("authGate"), false);
        return item ? item->property("gate").value<AuthGate *>() : nullptr;
    }
    QQuickItem *vpnPage() const { return find(QStringLiteral("vpnScreen")); }
    VpnScreen *vpnState() const
    {
        QQuickItem *page = findIn(content(), QStringLiteral("vpnScreen"), false);
        return page ? page->property("screenState").value<VpnScreen *>() : nullptr;
    }
    QString textOf(const QString &name, QQuickItem *root = nullptr) const
    {
        QQuickItem *item = find(name, root);
        return item ? item->property("text").toString() : QStringLiteral("<%1 not shown>").arg(name);
    }

    // `settle`: first let animations and text layout settle for the picture (not for a screen
    // that is shown only for a moment).
    void shot(const QString &name, bool settle = true)
    {
        if (m_shotDir.isEmpty() || !m_window->isVisible())
            return;
        if (settle)
            pause(250);
        const QImage image = m_window->grabWindow();
        const QString file = QStringLiteral("%1/%2-%3.png")
                                 .arg(m_shotDir)
                                 .arg(++m_shotIndex, 2, 10, QLatin1Char('0'))
                                 .arg(name);
        if (image.isNull() || !image.save(file))
            qWarning("could not save the screenshot %s", qPrintable(file));
    }

    // Scrolls the nearest Flickable around `item` so that the item is in view.
    static void bringIntoView(QQuickItem *item)
    {
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            auto *contentItem = p->property("contentItem").value<QQuickItem *>();
            const qreal top = item->mapToItem(contentItem, QPointF(0, 0)).y();
            const qreal contentY = p->property("contentY").toReal();
            if (top >= contentY && top + item->height() <= contentY + p->height())
                return;
            const qreal maxY = std::max(0.0, p->property("contentHeight").toReal() - p->height());
            p->setProperty("contentY", std::clamp(top - p->height() / 3, 0.0, maxY));
            return;
        }
    }

    bool click(QQuickItem *item)
    {
        if (!item)
            return false;
        bringIntoView(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

    bool typeInto(QQuickItem *field, const QString &text)
    {
        if (!click(field))
            return false;
        if (!waitUntil([field] { return field->hasActiveFocus(); }, 5000))
            return false;
        for (const QChar c : text)
            QTest::keyClick(m_window, c.toLatin1());
        return true;
    }

    // Sends one request line to a service of the runner over its FIFO pair (paths in the
    // environment variables `requestVar` and `replyVar`) and gives its one-line answer, empty
    // when none comes within `timeoutMs`.
    static QByteArray askRunner(const char *requestVar, const char *replyVar, const QByteArray &line, int timeoutMs)
    {
        const QByteArray request = QFile::encodeName(env(requestVar));
        const QByteArray replyPath = QFile::encodeName(env(replyVar));
        if (request.isEmpty() || replyPath.isEmpty())
            return {};
        const int reply = ::open(replyPath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reply < 0)
            return {};
        const int out = ::open(request.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const QByteArray sent = line + '\n';
        QByteArray answer;
        if (out >= 0 && ::write(out, sent.constData(), size_t(sent.size())) == sent.size()) {
            ::close(out);
            QElapsedTimer clock;
            clock.start();
            while (!answer.contains('\n') && clock.elapsed() < timeoutMs) {
                pollfd fd{reply, POLLIN, 0};
                if (::poll(&fd, 1, 200) > 0 && (fd.revents & POLLIN)) {
                    char buffer[64];
                    const ssize_t n = ::read(reply, buffer, sizeof buffer);
                    if (n > 0)
                        answer.append(buffer, n);
                } else if (fd.revents & POLLHUP) {
                    // No writer at the moment (the writer of an earlier answer may have closed
                    // only after this open): the answer is still to come.
                    ::usleep(50000);
                }
                QCoreApplication::processEvents();
            }
        } else if (out >= 0) {
            ::close(out);
        }
        ::close(reply);
        return answer.trimmed();
    }

    // One ping of the VPN server from the client namespace, through the runner's ping service.
    // False when it does not answer in time or the ping failed.
    static bool pingThroughTunnel()
    {
        return askRunner("MERLON_JOURNEY_PING_REQUEST", "MERLON_JOURNEY_PING_REPLY", "ping", 15000) == "ok";
    }

    // Asks the runner to break or mend a part of the stack (faults phase): "backend-stop",
    // "backend-start", "helper-stop", "helper-start", "server-unreachable", "server-reachable".
    static bool stackFault(const QByteArray &command)
    {
        const QByteArray answer = askRunner("MERLON_JOURNEY_FAULT_REQUEST", "MERLON_JOURNEY_FAULT_REPLY", command, 30000);
        if (answer != "ok")
            qWarning("the runner answered \"%s\" to %s", answer.constData(), command.constData());
        return answer == "ok";
    }

    // The dev backend's device records (admin endpoint).
    QJsonArray backendDevices()
    {
        QNetworkRequest request(QUrl(QString::fromUtf8(settings::backendUrl) + QStringLiteral("/_dev/devices")));
        request.setRawHeader("x-dev-admin", env("MERLON_JOURNEY_ADMIN_TOKEN").toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = m_nam.post(request, QByteArray("{}"));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonArray devices = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("devices")).toArray();
        reply->deleteLater();
        return devices;
    }

    bool setBackendFault(const QJsonObject &fault)
    {
        QNetworkRequest request(QUrl(QString::fromUtf8(settings::backendUrl) + QStringLiteral("/_dev/fault")));
        request.setRawHeader("x-dev-admin", env("MERLON_JOURNEY_ADMIN_TOKEN").toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = m_nam.post(request, QJsonDocument(fault).toJson());
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        return ok;
    }

    static DeviceIdentity storedIdentity()
    {
        DeviceIdentityService identity(appContext().secureStore);
        return merlon::test::waitFor(identity.getOrCreate());
    }

    static TrayMenuItem trayItem(const QString &key)
    {
        const QList<TrayMenuItem> menu = DesktopTrayService::buildMenu();
        for (const TrayMenuItem &item : menu)
            if (item.key == key)
                return item;
        return {};
    }

    static void chooseTrayItem(const QString &key)
    {
        Q_EMIT appContext().tray->menuItemClicked(trayItem(key));
    }

    // Runs the event loop as the app's own loop does until `done` holds or the time is up.
    // (QTest's waiting helpers also force pending deferred deletions on every turn, which the
    // app's loop never does; the flows under test are left to the ordinary loop.)
    template <typename Predicate> static bool waitUntil(Predicate done, int timeoutMs)
    {
        if (done())
            return true;
        QEventLoop loop;
        QTimer check;
        check.setInterval(20);
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        check.start();
        loop.exec();
        return done();
    }

    static void pause(int ms) { waitUntil([] { return false; }, ms); }

    // Waits until the VPN screen is idle with `label`.
    bool waitForVpn(const QString &label, int timeoutMs = stepTimeoutMs)
    {
        return waitUntil([&] {
            VpnScreen *s = vpnState();
            return s && !s->busy() && s->statusLabel() == label;
        }, timeoutMs);
    }

    void clickSwitch()
    {
        QQuickItem *page = vpnPage();
        QVERIFY(page);
        QVERIFY(click(find(QStringLiteral("switchArea"), page)));
    }

    void checkConnectedScreen()
    {
        QQuickItem *page = vpnPage();
        QVERIFY(page);
        QCOMPARE(textOf(QStringLiteral("statusLabel"), page), connectedLabel);
        QCOMPARE(textOf(QStringLiteral("message"), page), VpnScreen::connectedMessage);
        QQuickItem *summary = find(QStringLiteral("deviceSummary"), page);
        QVERIFY2(summary, "the device summary is not shown");
        QVERIFY(!textOf(QStringLiteral("deviceName"), summary).isEmpty());
        QVERIFY2(textOf(QStringLiteral("assignedIp"), summary).startsWith(QStringLiteral("IP assignee: 10.")),
                 qPrintable(textOf(QStringLiteral("assignedIp"), summary)));
        QCOMPARE(trayItem(QStringLiteral("toggle_vpn")).label, QStringLiteral("disconnect"));
        QVERIFY(!trayItem(QStringLiteral("toggle_vpn")).disabled);
    }

    void openSettings()
    {
        QVERIFY(click(find(QStringLiteral("settingsButton"), vpnPage())));
        JOURNEY_WAIT(find(QStringLiteral("settingsScreen")), 10000);
        QQuickItem *settings = find(QStringLiteral("settingsScreen"));
        // The page has finished its push transition and loaded the identity.
        JOURNEY_WAIT(settings->property("screenState").value<QObject *>()
                         && !settings->property("screenState").value<QObject *>()->property("loading").toBool(),
                     10000);
        QQuickItem *stack = findIn(content(), QStringLiteral("navigator"), false);
        QVERIFY(stack);
        QVERIFY(waitUntil([stack] { return !stack->property("busy").toBool(); }, 10000));
    }

    // The confirmation dialog's button (the dialog lives in the window's overlay).
    QQuickItem *dialogButton(QQuickItem *settings, const QString &name) const
    {
        if (QQuickItem *button = find(name))
            return button;
        auto *dialog = settings->property("confirmDialog").value<QObject *>();
        auto *popupContent = dialog ? dialog->property("contentItem").value<QQuickItem *>() : nullptr;
        return popupContent && dialog->property("visible").toBool() ? findIn(popupContent, name) : nullptr;
    }

    void signInOnLoginScreen()
    {
        QQuickItem *login = find(QStringLiteral("loginScreen"));
        QVERIFY(login);
        QVERIFY(typeInto(find(QStringLiteral("emailFieldInput"), login), demoEmail));
        QVERIFY(typeInto(find(QStringLiteral("passwordFieldInput"), login), demoPassword));
        QQuickItem *notice = find(QStringLiteral("noticeConfirmation"), login);
        QVERIFY(notice);
        // Tick the notice box unless it is ticked already.
        QObject *state = nullptr;
        for (QObject *child : login->children())
            if (child->inherits("merlon::LoginScreen"))
                state = child;
        if (!state || !state->property("noticeConfirmed").toBool())
            QVERIFY(click(notice));
        QQuickItem *button = find(QStringLiteral("signInButton"), login);
        JOURNEY_WAIT(button->isEnabled(), 10000);
        QVERIFY(click(button));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_phase = env("MERLON_JOURNEY_PHASE");
        m_screensMode = env("MERLON_JOURNEY_SCREENS") == QLatin1String("1");
        if (env("MERLON_TUNNELD_SOCKET").isEmpty())
            QSKIP("MERLON_TUNNELD_SOCKET is not set: run through tests/journey/run_journey.sh");
        m_shotDir = env("MERLON_JOURNEY_SHOTS");
        if (m_shotDir.isEmpty() && !env("MERLON_SCREENSHOT_DIR").isEmpty())
            m_shotDir = env("MERLON_SCREENSHOT_DIR") + QStringLiteral("/journey");
        if (!m_shotDir.isEmpty()) {
            QDir().mkpath(m_shotDir);
            // Phases share the folder: number on from the pictures already there.
            m_shotIndex = int(QDir(m_shotDir).entryList({QStringLiteral("*.png")}).size());
        }

        QString library = env("MERLON_JOURNEY_APP_LIBRARY");
        if (library.isEmpty())
            library = QStringLiteral(MERLON_BINARY_DIR "/bin/libApp.so");
        QVERIFY2(QFile::exists(library), qPrintable(library));

        m_window = new MainWindow;
        MainWindow::Options options;
        options.appLibrary = library;
        options.plugins.tunnelSocketPath = env("MERLON_TUNNELD_SOCKET");
        m_window->setUp(options);
        // A run may ask for another size (WxH), such as the window's smallest.
        if (const QStringList size = env("MERLON_JOURNEY_WINDOW_SIZE").split(QLatin1Char('x')); size.size() == 2)
            m_window->resize(size.at(0).toInt(), size.at(1).toInt());
        connect(m_window->engine(), &engine::Engine::failed, this,
                [this](const QString &reason) { m_startFailure = reason; });
        m_window->show();
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // The start-up (session restore, tray) ends with the gate in the window.
        JOURNEY_WAIT(!m_startFailure.isEmpty() || gate(), 20000);
        QVERIFY2(m_startFailure.isEmpty(), qPrintable(m_startFailure));
    }

    void init()
    {
        if (m_broken)
            QSKIP("an earlier step failed");
    }

    void cleanup()
    {
        if (QTest::currentTestFailed()) {
            m_broken = true;
            shot(QStringLiteral("failed-%1").arg(QString::fromLatin1(QTest::currentTestFunction())));
        }
    }

    // ---- the journey (first phase) -------------------------------------------------------

    void login_screen()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        QCOMPARE(gate()->screen(), AuthGate::Login);
        JOURNEY_WAIT(find(QStringLiteral("loginScreen")), 10000);
        QCOMPARE(trayItem(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        QVERIFY(trayItem(QStringLiteral("toggle_vpn")).disabled);
        shot(QStringLiteral("login"));

        if (m_screensMode) {
            // Enter in the password field with both fields empty: each field says what it needs.
            QQuickItem *login = find(QStringLiteral("loginScreen"));
            QQuickItem *password = find(QStringLiteral("passwordFieldInput"), login);
            QVERIFY(click(password));
            QVERIFY(waitUntil([password] { return password->hasActiveFocus(); }, 5000));
            QTest::keyClick(m_window, Qt::Key_Return);
            JOURNEY_WAIT(find(QStringLiteral("emailFieldError"), login), 10000);
            shot(QStringLiteral("login-field-errors"));
        }
    }

    void wrong_password()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        QQuickItem *login = find(QStringLiteral("loginScreen"));
        QVERIFY(typeInto(find(QStringLiteral("emailFieldInput"), login), demoEmail));
        QVERIFY(typeInto(find(QStringLiteral("passwordFieldInput"), login), QStringLiteral("not-the-password")));
        QVERIFY(click(find(QStringLiteral("noticeConfirmation"), login)));
        QQuickItem *button = find(QStringLiteral("signInButton"), login);
        JOURNEY_WAIT(button->isEnabled(), 10000);
        QVERIFY(click(button));
        JOURNEY_WAIT_COMPARE(textOf(QStringLiteral("message"), login), QStringLiteral("Invalid login credentials"), 15000);
        QCOMPARE(gate()->screen(), AuthGate::Login);
        shot(QStringLiteral("login-wrong-password"));
    }

    void sign_in()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        QQuickItem *login = find(QStringLiteral("loginScreen"));
        QQuickItem *password = find(QStringLiteral("passwordFieldInput"), login);
        QVERIFY(password);
        password->setProperty("text", QString());
        // The waiting screen is shown only while the consent flag is read: picture it then.
        QMetaObject::Connection waiting;
        if (m_screensMode)
            waiting = connect(gate(), &AuthGate::screenChanged, this, [this] {
                if (gate()->screen() == AuthGate::ConsentLoading)
                    shot(QStringLiteral("waiting"), false);
            });
        QVERIFY(typeInto(password, demoPassword));
        QTest::keyClick(m_window, Qt::Key_Return);
        JOURNEY_WAIT(gate()->screen() == AuthGate::Consent || gate()->screen() == AuthGate::Vpn, 15000);
        disconnect(waiting);
    }

    void consent()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        QCOMPARE(gate()->screen(), AuthGate::Consent);
        JOURNEY_WAIT(find(QStringLiteral("consentScreen")), 10000);
        shot(QStringLiteral("consent"));
    }

    void accept()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        QQuickItem *consent = find(QStringLiteral("consentScreen"));
        QQuickItem *accept = find(QStringLiteral("acceptButton"), consent);
        QVERIFY(accept);
        QVERIFY(!accept->isEnabled());
        QVERIFY(click(find(QStringLiteral("consentConfirmation"), consent)));
        JOURNEY_WAIT(accept->isEnabled(), 10000);
        shot(QStringLiteral("consent-ticked"));
        QVERIFY(click(accept));
        JOURNEY_WAIT_COMPARE(gate()->screen(), AuthGate::Vpn, 15000);
    }

    void vpn_screen()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        JOURNEY_WAIT(vpnPage() && vpnState(), 15000);
        QVERIFY(waitForVpn(disconnectedLabel, 10000));
        JOURNEY_WAIT(!trayItem(QStringLiteral("toggle_vpn")).disabled, 10000);
        QCOMPARE(trayItem(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
        QVERIFY(!find(QStringLiteral("deviceSummary"), vpnPage()));
        shot(QStringLiteral("vpn-disconnected"));

        if (m_screensMode) {
            // A registration the service refuses: its text under the status label.
            QVERIFY(setBackendFault({{QStringLiteral("mode"), QStringLiteral("status_500_text")},
                                     {QStringLiteral("paths"), QJsonArray{QStringLiteral("/devices")}},
                                     {QStringLiteral("count"), 1}}));
            clickSwitch();
            JOURNEY_WAIT(vpnState()->hasMessage() && !vpnState()->busy(), stepTimeoutMs);
            QVERIFY(!vpnState()->messageIsSuccess());
            QCOMPARE(vpnState()->statusLabel(), disconnectedLabel);
            shot(QStringLiteral("vpn-error"));
            QVERIFY(setBackendFault({{QStringLiteral("mode"), QStringLiteral("none")}}));
        }
    }

    void connect_with_switch()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        // While the connection runs, the tray's toggle item is disabled.
        bool trayDisabledWhileBusy = false;
        QObject watcher;
        connect(vpnState(), &VpnScreen::busyChanged, &watcher, [&] {
            if (vpnState()->busy())
                QTimer::singleShot(0, &watcher, [&] {
                    trayDisabledWhileBusy = trayItem(QStringLiteral("toggle_vpn")).disabled;
                });
        });
        clickSwitch();
        QVERIFY2(waitForVpn(connectedLabel), qPrintable(vpnState()->message()));
        checkConnectedScreen();
        QVERIFY(trayDisabledWhileBusy);
        shot(QStringLiteral("vpn-connected"));
        QVERIFY2(pingThroughTunnel(), "no answer to a ping through the tunnel");
    }

    void tray_disconnect()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        chooseTrayItem(QStringLiteral("toggle_vpn"));
        QVERIFY(waitForVpn(disconnectedLabel));
        QCOMPARE(vpnState()->message(), VpnScreen::disconnectedMessage);
        QVERIFY(find(QStringLiteral("deviceSummary"), vpnPage())); // kept after a disconnection
        JOURNEY_WAIT_COMPARE(trayItem(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"), 10000);
        QVERIFY2(!pingThroughTunnel(), "the tunnel still answers after the disconnection");
        shot(QStringLiteral("tray-disconnected"));
    }

    void tray_connect()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        chooseTrayItem(QStringLiteral("toggle_vpn"));
        QVERIFY2(waitForVpn(connectedLabel), qPrintable(vpnState()->message()));
        checkConnectedScreen();
        QVERIFY2(pingThroughTunnel(), "no answer to a ping through the tunnel");
        shot(QStringLiteral("tray-connected"));
    }

    void close_window()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        VpnScreen *before = vpnState();
        QVERIFY(m_window->close() || !m_window->isVisible());
        JOURNEY_WAIT(!m_window->isVisible(), 10000);
        pause(300);
        QCOMPARE(vpnState(), before);
        QCOMPARE(vpnState()->statusLabel(), connectedLabel);
        QVERIFY2(pingThroughTunnel(), "the tunnel went away with the window");
    }

    void tray_open()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        VpnScreen *before = vpnState();
        chooseTrayItem(QStringLiteral("open"));
        JOURNEY_WAIT(m_window->isVisible(), 10000);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        int mainWindows = 0;
        for (QWindow *w : QGuiApplication::topLevelWindows())
            mainWindows += qobject_cast<MainWindow *>(w) ? 1 : 0;
        QCOMPARE(mainWindows, 1);
        QCOMPARE(vpnState(), before); // the same page, with its state
        checkConnectedScreen();
        shot(QStringLiteral("window-shown-again"));
    }

    void regenerate_keys()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        const DeviceIdentity before = storedIdentity();
        m_keyBeforeRegeneration = before.publicKey;
        openSettings();
        QQuickItem *settings = find(QStringLiteral("settingsScreen"));
        QCOMPARE(textOf(QStringLiteral("tileValue"), find(QStringLiteral("deviceIdTile"), settings)), before.deviceId);
        shot(QStringLiteral("settings"));
        QVERIFY(click(find(QStringLiteral("regenerateButton"), settings)));
        QVERIFY(waitUntil([&] { return dialogButton(settings, QStringLiteral("dialogConfirm")); }, 10000));
        QVERIFY(waitUntil([&] { return !settings->property("confirmDialog").value<QObject *>()->property("enter").isValid()
                                       || settings->property("confirmDialog").value<QObject *>()->property("opened").toBool(); }, 5000));
        shot(QStringLiteral("regenerate-dialog"));
        QVERIFY(click(dialogButton(settings, QStringLiteral("dialogConfirm"))));
        JOURNEY_WAIT_COMPARE(textOf(QStringLiteral("message"), settings), QStringLiteral("Clefs WireGuard regenerees"), 15000);
        const DeviceIdentity after = storedIdentity();
        QCOMPARE(after.deviceId, before.deviceId);
        QVERIFY(after.publicKey != before.publicKey);
        // The running tunnel keeps its keys.
        QCOMPARE(vpnState()->statusLabel(), connectedLabel);
        shot(QStringLiteral("keys-regenerated"));
        QVERIFY(click(find(QStringLiteral("backButton"), settings)));
        JOURNEY_WAIT(!find(QStringLiteral("settingsScreen")), 10000);
        JOURNEY_WAIT(vpnPage(), 10000);
    }

    void reconnect_with_new_key()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        clickSwitch();
        QVERIFY(waitForVpn(disconnectedLabel));
        clickSwitch();
        QVERIFY2(waitForVpn(connectedLabel), qPrintable(vpnState()->message()));
        checkConnectedScreen();
        const DeviceIdentity identity = storedIdentity();
        const QJsonArray devices = backendDevices();
        QVERIFY2(!devices.isEmpty(), "the dev backend's device list is empty or unreachable");
        bool found = false;
        for (const QJsonValue &device : devices) {
            if (device[QStringLiteral("device_id")].toString() != identity.deviceId)
                continue;
            found = true;
            QCOMPARE(device[QStringLiteral("public_key")].toString(), identity.publicKey);
            QVERIFY(device[QStringLiteral("public_key")].toString() != m_keyBeforeRegeneration);
        }
        QVERIFY2(found, "the dev backend does not know this device");
        QVERIFY2(pingThroughTunnel(), "no answer to a ping through the tunnel with the new key");
        shot(QStringLiteral("reconnected-new-key"));
    }

    void sign_out()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        openSettings();
        QQuickItem *settings = find(QStringLiteral("settingsScreen"));
        QVERIFY(click(find(QStringLiteral("signOutButton"), settings)));
        JOURNEY_WAIT(!find(QStringLiteral("settingsScreen")) && find(QStringLiteral("loginScreen")), stepTimeoutMs);
        QCOMPARE(gate()->screen(), AuthGate::Login);
        QVERIFY2(!pingThroughTunnel(), "the tunnel still answers after the sign-out");
        JOURNEY_WAIT(trayItem(QStringLiteral("toggle_vpn")).disabled, 10000);
        QCOMPARE(textOf(QStringLiteral("emailFieldInput")), QString());
        shot(QStringLiteral("signed-out"));
    }

    // Signs in again and leaves the session in the keychain for the next phase.
    void sign_in_again()
    {
        if (!m_phase.isEmpty())
            QSKIP("journey phase only");
        signInOnLoginScreen();
        JOURNEY_WAIT_COMPARE(gate()->screen(), AuthGate::Vpn, 15000); // consent kept
        JOURNEY_WAIT(vpnPage(), 10000);
    }

    // ---- a new process with the session kept by the first phase -------------------------

    void kept_session()
    {
        if (m_phase != QLatin1String("kept") && m_phase != QLatin1String("bench"))
            QSKIP("second phase only (MERLON_JOURNEY_PHASE=kept)");
        // The session was restored before the first screen was built.
        QVERIFY(gate()->screen() != AuthGate::Login);
        bool loginShown = false;
        QObject watcher;
        connect(gate(), &AuthGate::screenChanged, &watcher, [&] {
            loginShown = loginShown || gate()->screen() == AuthGate::Login;
        });
        JOURNEY_WAIT(vpnPage() && vpnState(), 15000);
        QVERIFY(!loginShown);
        QVERIFY(!find(QStringLiteral("loginScreen")));
        QVERIFY(waitForVpn(disconnectedLabel, 10000));
        shot(QStringLiteral("restart-kept-session"));
    }

    // ---- faults phase: parts of the stack stop or fail while connecting -----------------

    void fault_sign_in()
    {
        if (m_phase != QLatin1String("faults"))
            QSKIP("faults phase only (MERLON_JOURNEY_PHASE=faults)");
        JOURNEY_WAIT(find(QStringLiteral("loginScreen")), 10000);
        signInOnLoginScreen();
        JOURNEY_WAIT(gate()->screen() == AuthGate::Consent || gate()->screen() == AuthGate::Vpn, 15000);
        if (gate()->screen() == AuthGate::Consent) {
            JOURNEY_WAIT(find(QStringLiteral("consentScreen")), 10000);
            QQuickItem *consent = find(QStringLiteral("consentScreen"));
            QVERIFY(click(find(QStringLiteral("consentConfirmation"), consent)));
            QQuickItem *accept = find(QStringLiteral("acceptButton"), consent);
            JOURNEY_WAIT(accept->isEnabled(), 10000);
            QVERIFY(click(accept));
        }
        JOURNEY_WAIT_COMPARE(gate()->screen(), AuthGate::Vpn, 15000);
        JOURNEY_WAIT(vpnPage() && vpnState(), 15000);
        QVERIFY(waitForVpn(disconnectedLabel, 10000));
        JOURNEY_WAIT(!trayItem(QStringLiteral("toggle_vpn")).disabled, 10000);
    }

    // Taps the switch and waits for the connection to end without connecting; gives the
    // message shown on the VPN screen.
    QString connectAndFail(int timeoutMs = stepTimeoutMs)
    {
        VpnScreen *s = vpnState();
        bool started = false;
        QObject watcher;
        connect(s, &VpnScreen::busyChanged, &watcher, [&] { started = started || s->busy(); });
        clickSwitch();
        if (!waitUntil([&] { return started && !s->busy(); }, timeoutMs))
            return QStringLiteral("<still connecting after %1 ms>").arg(timeoutMs);
        return textOf(QStringLiteral("message"), vpnPage());
    }

    void fault_backend_stopped()
    {
        if (m_phase != QLatin1String("faults"))
            QSKIP("faults phase only (MERLON_JOURNEY_PHASE=faults)");
        QVERIFY2(stackFault("backend-stop"), "the runner did not stop the dev backend");
        const QString message = connectAndFail();
        shot(QStringLiteral("fault-backend-stopped"));
        QVERIFY2(stackFault("backend-start"), "the runner did not restart the dev backend");
        // The HTTP client's own description of the refused connection.
        QCOMPARE(message, QStringLiteral("Connection error: Connection refused"));
        QCOMPARE(vpnState()->statusLabel(), disconnectedLabel);
        QVERIFY(!vpnState()->messageIsSuccess());
        QCOMPARE(trayItem(QStringLiteral("toggle_vpn")).label, QStringLiteral("connect"));
    }

    void fault_helper_stopped()
    {
        if (m_phase != QLatin1String("faults"))
            QSKIP("faults phase only (MERLON_JOURNEY_PHASE=faults)");
        QVERIFY2(stackFault("helper-stop"), "the runner did not stop the tunnel helper");
        const QString message = connectAndFail();
        shot(QStringLiteral("fault-helper-stopped"));
        QVERIFY2(stackFault("helper-start"), "the runner did not restart the tunnel helper");
        // The activation error: the helper's socket is refused or gone, so the user is told to
        // start the service; domain and code follow the sentence. The command in it is shown
        // whole (it never wraps at its hyphen).
        const QRegularExpression activationError(
            QStringLiteral("^")
            + QRegularExpression::escape(merlon::keepCommandsWhole(
                merlon::tunnelHelperProblemText(merlon::TunnelHelperProblem::notRunning)))
            + QStringLiteral(" \\(POSIX, code (%1|%2)\\)$").arg(ECONNREFUSED).arg(ENOENT));
        QVERIFY2(activationError.match(message).hasMatch(), qPrintable(message));
        QCOMPARE(vpnState()->statusLabel(), disconnectedLabel);
        QVERIFY(!vpnState()->messageIsSuccess());
    }

    void fault_server_unreachable()
    {
        if (m_phase != QLatin1String("faults"))
            QSKIP("faults phase only (MERLON_JOURNEY_PHASE=faults)");
        QVERIFY2(stackFault("server-unreachable"), "the runner did not cut the way to the WireGuard server");
        // The registration still works (the dev backend is on 127.0.0.1); the handshake never
        // completes and the connection gives up after its 30 s limit.
        const QString message = connectAndFail(60000);
        shot(QStringLiteral("fault-server-unreachable"));
        QVERIFY2(stackFault("server-reachable"), "the runner did not restore the way to the WireGuard server");
        QCOMPARE(message, QStringLiteral("Le profil VPN a ete cree, mais l'extension WireGuard n'a pas demarre."));
        QCOMPARE(vpnState()->statusLabel(), disconnectedLabel);
        QVERIFY(!vpnState()->messageIsSuccess());
    }

    // After the faults, with every part back, the switch connects again.
    void fault_recovered()
    {
        if (m_phase != QLatin1String("faults"))
            QSKIP("faults phase only (MERLON_JOURNEY_PHASE=faults)");
        clickSwitch();
        QVERIFY2(waitForVpn(connectedLabel), qPrintable(vpnState()->message()));
        checkConnectedScreen();
        QVERIFY2(pingThroughTunnel(), "no answer to a ping through the tunnel");
        shot(QStringLiteral("fault-recovered"));
        clickSwitch();
        QVERIFY(waitForVpn(disconnectedLabel));
    }

    // ---- benchmark phase ----------------------------------------------------------------

private:
    // Runs the loop until `done` holds, then until the window has presented the frame that
    // shows it; gives the milliseconds since `clock` started, or -1 after `timeoutMs`.
    // `stateMs` gets the time at which `done` first held (the state, before any drawing).
    template <typename Predicate>
    double untilDrawn(const QElapsedTimer &clock, Predicate done, int timeoutMs, double *stateMs = nullptr)
    {
        if (!waitUntilNow(done, timeoutMs))
            return -1;
        if (stateMs)
            *stateMs = double(clock.nsecsElapsed()) / 1e6;
        QEventLoop loop;
        bool swapped = false;
        auto c = connect(m_window, &QQuickWindow::frameSwapped, &loop, [&] {
            swapped = true;
            loop.quit();
        });
        m_window->update();
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        disconnect(c);
        return swapped ? double(clock.nsecsElapsed()) / 1e6 : -1;
    }

    // As waitUntil, but checked on every change of the VPN screen rather than every 20 ms, so
    // the figure is not rounded up to the next check.
    template <typename Predicate> bool waitUntilNow(Predicate done, int timeoutMs)
    {
        if (done())
            return true;
        VpnScreen *s = vpnState();
        QEventLoop loop;
        auto check = [&] {
            if (done())
                loop.quit();
        };
        connect(s, &VpnScreen::stageChanged, &loop, check);
        connect(s, &VpnScreen::busyChanged, &loop, check);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }

    // The reference: `wg-quick` run by hand in the client namespace with a configuration from
    // the same dev backend as the app's (its own device, so its own peer on the server), the
    // DNS line left out (without resolvconf wg-quick cannot apply it). Empty when this process
    // cannot run it (not root, no wg-quick, no namespace given).
    struct WgQuick {
        QString ns, ifname, conf;
        QTemporaryDir dir;
    };

    std::unique_ptr<WgQuick> wgQuickReference()
    {
        auto quick = std::make_unique<WgQuick>();
        quick->ns = env("MERLON_JOURNEY_NETNS");
        quick->ifname = env("MERLON_JOURNEY_WGQUICK_IFNAME");
        if (quick->ns.isEmpty() || quick->ifname.isEmpty() || geteuid() != 0
            || QStandardPaths::findExecutable(QStringLiteral("wg-quick")).isEmpty() || !quick->dir.isValid())
            return nullptr;
        test::FakeSecureStore store;
        const DeviceIdentity identity = test::waitFor(DeviceIdentityService(&store).getOrCreate());
        const std::optional<AuthSession> session = AuthClient::instance()->currentSession();
        if (!session)
            return nullptr;
        MerlonApi api;
        const Provisioning provisioning = test::waitFor(
            api.createDevice(session->accessToken, identity.deviceId, QStringLiteral("wg-quick reference"), identity.publicKey));
        QStringList lines = provisioning.wireGuardConfig(identity.privateKey).split(QLatin1Char('\n'));
        lines.removeIf([](const QString &l) { return l.trimmed().toLower().startsWith(QLatin1String("dns")); });
        quick->conf = quick->dir.filePath(quick->ifname + QStringLiteral(".conf"));
        QFile file(quick->conf);
        if (!file.open(QIODevice::WriteOnly) || file.write(lines.join(QLatin1Char('\n')).toUtf8()) < 0)
            return nullptr;
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return quick;
    }

    static bool runInNamespace(const WgQuick &quick, const QString &verb)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), quick.ns,
                                       QStringLiteral("wg-quick"), verb, quick.conf});
        const bool ok = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok)
            qWarning("wg-quick %s: %s", qPrintable(verb), p.readAll().constData());
        return ok;
    }

    // True once the wireguard-go behind the interface reports a handshake, asked over its UAPI
    // socket (no process started while the clock runs).
    static bool handshakeDone(const QString &ifname)
    {
        QLocalSocket socket;
        socket.connectToServer(QStringLiteral("/var/run/wireguard/%1.sock").arg(ifname));
        if (!socket.waitForConnected(1000))
            return false;
        socket.write("get=1\n\n");
        QByteArray reply;
        while (!reply.contains("\n\n") && socket.waitForReadyRead(1000))
            reply += socket.readAll();
        for (const QByteArray &line : reply.split('\n'))
            if (line.startsWith("last_handshake_time_sec=") && line != "last_handshake_time_sec=0")
                return true;
        return false;
    }

    // One `wg-quick up` to the first handshake and one `wg-quick down`, in ms; false on failure.
    static bool wgQuickRound(const WgQuick &quick, double &up, double &down)
    {
        QElapsedTimer clock;
        clock.start();
        if (!runInNamespace(quick, QStringLiteral("up")))
            return false;
        while (!handshakeDone(quick.ifname)) {
            if (clock.elapsed() > stepTimeoutMs)
                return false;
            QThread::usleep(500);
        }
        up = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        if (!runInNamespace(quick, QStringLiteral("down")))
            return false;
        down = double(clock.nsecsElapsed()) / 1e6;
        return true;
    }

    // The machine is shared: every figure goes with the 1-minute load average.
    static void printLoad()
    {
        QFile f(QStringLiteral("/proc/loadavg"));
        if (f.open(QIODevice::ReadOnly))
            std::printf("BENCH load=%s\n", f.readAll().split(' ').value(0).constData());
    }

private Q_SLOTS:
    void bench()
    {
        if (m_phase != QLatin1String("bench"))
            QSKIP("bench phase only (MERLON_JOURNEY_PHASE=bench)");
        const int rounds = std::max(1, env("MERLON_JOURNEY_BENCH_ROUNDS").toInt());
        const std::unique_ptr<WgQuick> quick = wgQuickReference();
        if (!quick)
            std::printf("BENCH wg_quick=unavailable\n");
        printLoad();
        // Rounds alternate which of the app and wg-quick goes first (ABBA...), so that neither
        // always runs right after the other's tear-down.
        for (int i = 0; i < rounds; ++i) {
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == (i % 2 == 0)) {
                    QVERIFY(waitForVpn(disconnectedLabel, 10000));
                    VpnScreen *s = vpnState();
                    QElapsedTimer clock;
                    clock.start();
                    clickSwitch();
                    double upState = 0, downState = 0;
                    const double up = untilDrawn(clock, [&] { return s->statusLabel() == connectedLabel && !s->busy(); }, stepTimeoutMs, &upState);
                    QVERIFY2(up >= 0, qPrintable(s->message()));
                    QVERIFY(waitForVpn(connectedLabel));
                    clock.restart();
                    clickSwitch();
                    const double down = untilDrawn(clock, [&] { return s->statusLabel() == disconnectedLabel && !s->busy(); }, stepTimeoutMs, &downState);
                    QVERIFY2(down >= 0, qPrintable(s->message()));
                    std::printf("BENCH connect_ms=%.1f disconnect_ms=%.1f connect_state_ms=%.1f disconnect_state_ms=%.1f\n",
                                up, down, upState, downState);
                } else if (quick) {
                    double up = 0, down = 0;
                    QVERIFY2(wgQuickRound(*quick, up, down), "wg-quick failed (see its output above)");
                    std::printf("BENCH wg_quick_up_ms=%.1f wg_quick_down_ms=%.1f\n", up, down);
                }
                std::fflush(stdout);
            }
        }
        printLoad();
        QVERIFY(waitForVpn(disconnectedLabel));
        clickSwitch();
        QVERIFY(waitForVpn(connectedLabel));
        std::printf("BENCH connected_for_memory=1\n");
        std::fflush(stdout); // the runner measures the helper once it sees this line
        QVERIFY2(pingThroughTunnel(), "no answer to a ping through the tunnel");

        const int idleS = env("MERLON_JOURNEY_BENCH_IDLE_S").toInt();
        if (idleS > 0) {
            pause(2000); // let the last redraws and the tray rebuilds end
            const long before = cpuTicks();
            QEventLoop idle; // a plain event loop: no polling of our own while we measure
            QTimer::singleShot(idleS * 1000, &idle, &QEventLoop::quit);
            idle.exec();
            const long after = cpuTicks();
            const long hz = sysconf(_SC_CLK_TCK);
            std::printf("BENCH idle_seconds=%d idle_cpu_ms=%.0f\n", idleS, double(after - before) * 1000.0 / double(hz));
            std::printf("BENCH idle_rss_kb=%ld\n", readProcField(QStringLiteral("/proc/self/status"), "VmRSS:"));
            QCOMPARE(vpnState()->statusLabel(), connectedLabel);
        } else {
            pause(3000); // while the runner reads the helper's memory
        }
        std::printf("BENCH done=1\n");
        std::fflush(stdout);
        clickSwitch();
        QVERIFY(waitForVpn(disconnectedLabel));
    }
};

// The process ends as the app's own quit does: at once, with nothing torn down, so that no
// window or engine outlives the application object.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("merlon-vpn"));
    QApplication::setOrganizationName(QStringLiteral("Merlon"));
    TestGuiJourney test;
    const int status = QTest::qExec(&test, argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

#include "tst_gui_journey.moc"
