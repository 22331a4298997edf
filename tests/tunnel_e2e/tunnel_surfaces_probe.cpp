// What the VPN screen and the tray show for the tunnel helper at a socket, as one JSON line: the
// probe the fault tests read the screen and tray columns from.
//
//   tunnel_surfaces_probe --socket PATH [--watch] [--screenshots DIR --name NAME]
//
// It runs the app's own pieces offscreen: the helper client on PATH (and the marker beside it when
// the helper does not answer), the real VPN screen view (VpnScreenView.qml) over WireGuardService,
// the tray service over the X11 tray's menu (QtTrayComponent), and the notifications over a
// recorder. Nothing is ever sent to the helper but what the screen sends when it opens (greeting,
// subscription, the interface's name, stage query): no connect, no stop.
//
// Without --watch it prints one line once the screen has shown the helper's answer (or its
// absence) and exits 0. With --watch it prints a line whenever what the screen, the tray or the
// notifications show changes, until it is ended (SIGTERM or SIGINT: exit 0). Each line:
//   {"stage":CODE, "state":{source, helper_running, protection, reason, message, lift[, owner]},
//    "screen":{"label", "notice", "message", "unblock", "switch_enabled", "transitioning",
//              "connected"},
//    "tray":{"toggle":{"label","enabled"}, "line":TEXT or null,
//    "items":[{"key","label","enabled"}]}, "notifications":[{"title","body"}, ...]   (every one
//    sent since the probe started)
//    [, "screenshots":{"screen":PNG, "tray":PNG}]}
// With --screenshots, each line's screen (the window at 480×640) and tray menu are saved as
// DIR/NAME[-N]-screen.png and DIR/NAME[-N]-tray.png (N counts the lines in watch mode).
#include "app_context.h"
#include "async.h"
#include "connection_notifications.h"
#include "desktop_notifier.h"
#include "desktop_tray_service.h"
#include "method_channel.h"
#include "qt_tray_component.h"
#include "tray_component.h"
#include "tunnel_client.h"
#include "vpn_screen.h"
#include "wireguard_service.h"

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

extern void qml_register_types_Merlon();

using namespace merlon;

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}

class RecordingNotifier : public DesktopNotifier {
public:
    QJsonArray sent;
    void notify(const QString &title, const QString &body) override
    {
        sent.append(QJsonObject{{QStringLiteral("title"), title}, {QStringLiteral("body"), body}});
    }
};

QQuickItem *item(QQuickView &view, const char *name)
{
    return view.rootObject() ? view.rootObject()->findChild<QQuickItem *>(QString::fromLatin1(name))
                             : nullptr;
}

QString textOf(QQuickItem *item)
{
    if (!item || !item->isVisible())
        return {};
    // The characters a reader sees: the word joiners that keep a command whole are not among them.
    QString text = item->property("text").toString();
    text.remove(QChar(0x2060));
    return text;
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

class Probe : public QObject {
public:
    Probe(QString socket, bool watch, QString shotDir, QString shotName)
        : m_tunnel(std::move(socket)), m_watch(watch), m_shotDir(std::move(shotDir)),
          m_shotName(std::move(shotName))
    {
        appContext().tunnel = &m_tunnel;
        appContext().messenger = &m_messenger;
        appContext().tray = &m_tray;
        DesktopTrayService::configure(&m_tray, &m_messenger, [] {});
        m_notifications = std::make_unique<ConnectionNotifications>(&m_tunnel, &m_notifier);
        VpnScreen::setServicesFactory([] {
            VpnScreen::Services services;
            services.wireGuard = std::make_unique<WireGuardService>();
            return services;
        });
        m_changed.setSingleShot(true);
        m_changed.setInterval(0);
        connect(&m_changed, &QTimer::timeout, this, [this] { spawn(report()); });
    }

    QCoro::Task<void> run()
    {
        co_await DesktopTrayService::initialize();
        // The helper's answer first: the screen then opens on a state the client already knows.
        try {
            (void)co_await m_tunnel.stage();
        } catch (const std::exception &) {
            // Not answering: the state comes from the marker, if any.
        }
        m_view.setResizeMode(QQuickView::SizeRootObjectToView);
        m_view.resize(480, 640);
        m_view.engine()->addImportPath(QStringLiteral("qrc:/"));
        m_view.setSource(QUrl(QStringLiteral("qrc:/Merlon/src/screens/VpnScreenView.qml")));
        if (m_view.status() != QQuickView::Ready) {
            std::fprintf(stderr, "the VPN screen did not load\n");
            QCoreApplication::exit(1);
            co_return;
        }
        m_view.show();
        m_screen = m_view.rootObject()->property("screenState").value<VpnScreen *>();
        if (!m_screen) {
            std::fprintf(stderr, "the VPN screen has no state object\n");
            QCoreApplication::exit(1);
            co_return;
        }
        // Its own stage query answers later: wait for it (its tray report is waited for below).
        if (!m_screen->initialStageLoaded())
            co_await qCoro(m_screen, &VpnScreen::initialStageLoadedChanged);
        co_await report();
        if (!m_watch) {
            QCoreApplication::exit(0);
            co_return;
        }
        const auto changed = qOverload<>(&QTimer::start);
        connect(m_screen, &VpnScreen::stageChanged, &m_changed, changed);
        connect(m_screen, &VpnScreen::messageChanged, &m_changed, changed);
        connect(m_screen, &VpnScreen::transitioningChanged, &m_changed, changed);
        connect(m_screen, &VpnScreen::busyChanged, &m_changed, changed);
        connect(&m_tunnel, &TunnelComponent::stateChanged, &m_changed, changed);
    }

private:
    QCoro::Task<void> report()
    {
        // The last menu started is the one shown: wait for every rebuild so far.
        co_await DesktopTrayService::rebuildMenu();
        QJsonObject line{{QStringLiteral("stage"), m_screen->stageCode()},
                         {QStringLiteral("state"), m_tunnel.state().toJson()},
                         {QStringLiteral("screen"), screenShown()},
                         {QStringLiteral("tray"), trayShown()},
                         {QStringLiteral("notifications"), m_notifier.sent}};
        const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
        if (text == m_lastLine)
            co_return;
        m_lastLine = text;
        if (!m_shotDir.isEmpty()) {
            // The switch's fill changes over 220 ms: the picture shows it once it has.
            co_await QCoro::sleepFor(std::chrono::milliseconds(400));
            line.insert(QStringLiteral("screenshots"), saveShots());
        }
        std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    QJsonObject screenShown()
    {
        QQuickItem *unblock = item(m_view, "unblockButton");
        QQuickItem *toggle = item(m_view, "connectionSwitch");
        return {
            {QStringLiteral("label"), textOf(item(m_view, "statusLabel"))},
            {QStringLiteral("notice"), textOrNull(textOf(item(m_view, "stageNotice")))},
            {QStringLiteral("message"), textOrNull(textOf(item(m_view, "message")))},
            {QStringLiteral("unblock"), unblock && unblock->isVisible()},
            {QStringLiteral("switch_enabled"), toggle && toggle->isEnabled()},
            {QStringLiteral("transitioning"), toggle && toggle->property("transitioning").toBool()},
            {QStringLiteral("connected"), toggle && toggle->property("connected").toBool()}};
    }

    QJsonObject trayShown()
    {
        QJsonArray items;
        QJsonObject toggle;
        QString line;
        bool afterOpen = false;
        for (QAction *action : m_tray.menu()->actions()) {
            if (action->isSeparator()) {
                afterOpen = false;
                continue;
            }
            const QString key = action->data().toString();
            items.append(QJsonObject{{QStringLiteral("key"), key},
                                     {QStringLiteral("label"), action->text()},
                                     {QStringLiteral("enabled"), action->isEnabled()}});
            if (key == QLatin1String("toggle_vpn"))
                toggle = {{QStringLiteral("label"), action->text()},
                          {QStringLiteral("enabled"), action->isEnabled()}};
            else if (afterOpen && !action->isEnabled())
                line = action->text();
            afterOpen = afterOpen || key == QLatin1String("open");
        }
        return {{QStringLiteral("toggle"), toggle},
                {QStringLiteral("line"), textOrNull(line)},
                {QStringLiteral("items"), items}};
    }

    QJsonObject saveShots()
    {
        QDir().mkpath(m_shotDir);
        const QString stem =
            m_watch ? QStringLiteral("%1-%2").arg(m_shotName).arg(++m_shots) : m_shotName;
        const QString screen = QDir(m_shotDir).filePath(stem + QStringLiteral("-screen.png"));
        const QString tray = QDir(m_shotDir).filePath(stem + QStringLiteral("-tray.png"));
        m_view.grabWindow().save(screen);
        QMenu *menu = m_tray.menu();
        menu->ensurePolished();
        menu->adjustSize();
        menu->grab().save(tray);
        return {{QStringLiteral("screen"), screen}, {QStringLiteral("tray"), tray}};
    }

    TunnelClient m_tunnel;
    engine::BinaryMessenger m_messenger;
    QtTrayComponent m_tray;
    RecordingNotifier m_notifier;
    std::unique_ptr<ConnectionNotifications> m_notifications;
    QQuickView m_view;
    VpnScreen *m_screen = nullptr;
    QTimer m_changed;
    QByteArray m_lastLine;
    bool m_watch;
    QString m_shotDir;
    QString m_shotName;
    int m_shots = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("What the VPN screen and the tray show, as JSON lines."));
    parser.addHelpOption();
    const QCommandLineOption socket(QStringLiteral("socket"),
                                    QStringLiteral("The helper's socket."), QStringLiteral("PATH"));
    const QCommandLineOption watch(QStringLiteral("watch"),
                                   QStringLiteral("Print a line on every change."));
    const QCommandLineOption shots(QStringLiteral("screenshots"),
                                   QStringLiteral("Save PNGs of each line here."),
                                   QStringLiteral("DIR"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("The PNGs' name."),
                                  QStringLiteral("NAME"), QStringLiteral("surfaces"));
    parser.addOptions({socket, watch, shots, name});
    parser.process(app);
    if (!parser.isSet(socket)) {
        std::fprintf(stderr, "--socket PATH is needed\n");
        return 2;
    }

    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QSocketNotifier ended(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&ended, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(0); });

    qml_register_types_Merlon();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    // The probe's own log stays off its output: stdout carries only the JSON lines.
    setUnhandledErrorHandler([](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "unhandled: %s\n", e.what());
        }
    });
    Probe probe(parser.value(socket), parser.isSet(watch), parser.value(shots), parser.value(name));
    spawn([](Probe &probe) -> QCoro::Task<void> {
        try {
            co_await probe.run();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "the probe failed: %s\n", e.what());
            QCoreApplication::exit(1);
        }
    }(probe));
    const int status = app.exec();
    VpnScreen::setServicesFactory({});
    return status;
}
