// Stand-ins at the process boundaries of the main screens: the tunnel helper (as a tunnel
// component that plays the helper's stage reports), the host's system extension channel, and a
// provisioning server that answers one fixed body. Plus small helpers shared by the tests.
#pragma once

#include "deferred.h"
#include "fake_http_server.h"
#include "method_channel.h"
#include "tunnel_component.h"

#include <QByteArray>
#include <QDir>
#include <QHostAddress>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <optional>

namespace merlon::test {

// Plays the tunnel helper: a start request that is accepted reports "prepare", "connecting"
// and "connected" on the following turns of the event loop; a stop reports "disconnecting" and
// "disconnected" before it completes, as the helper answers a stop only once the tunnel is down.
// The helper going away is played by loseHelper(). Every call is recorded; each step can be held
// or made to fail. With playsStages off it plays nothing on its own (the test reports every
// stage): the tunnel service's fault tests use it so, as FakeTunnelComponent.
class ScriptedTunnel : public TunnelComponent {
    Q_OBJECT
public:
    using TunnelComponent::TunnelComponent;

    QStringList calls;             // "initialize", "start", "stop", "stage"
    QStringList initializeArgs;    // arguments of the last initialise
    QStringList startArgs;         // arguments of the last start
    int initializeFailures = 0;    // how many initialisations fail before one succeeds
    bool playsStages = true;       // false: neither a start nor a stop reports a stage by itself
    QString lastConfig;            // the configuration text of the last start
    QString lastServerAddress;
    QString current = QStringLiteral("disconnected");
    std::optional<QString> stageAnswer = QStringLiteral("disconnected"); // what a query answers
    std::optional<QString> stageError;   // the query fails with this text
    std::optional<Deferred<bool>> stageGate;  // the query answers once this is resolved
    std::optional<QString> startError;
    std::optional<Deferred<bool>> startGate;
    bool reportConnected = true;         // false: the tunnel never comes up after a start
    std::optional<QString> stopError;
    // The running tunnel is another user's (the name the helper gives as its owner): a
    // stopIfOwn leaves it up and names its owner, as the helper answers.
    std::optional<QString> othersTunnelOwner;
    std::optional<Deferred<bool>> stopGate;   // the stop request is accepted once this is resolved
    TunnelSettings heldSettings;              // the helper's settings
    QList<TunnelSettingsChange> settingsChanges; // every change asked for
    std::optional<QString> settingsError;     // reading and changing them fail with this text

    void report(const QString &code)
    {
        current = code;
        reportStage(code);
    }

    // The helper's whole state, as its state events give it (the helper, or its marker).
    void reportState(const TunnelState &state) { setState(state); }

    // A failed tunnel: the helper's leak protection holds traffic with no tunnel, until a start
    // or a stop lifts it.
    void failHoldingTraffic()
    {
        setBlockedReason(QStringLiteral("Traffic is blocked by the leak protection (wireguard-go was killed). "
                                        "Connect again, or disconnect to lift it."));
        report(QStringLiteral("no_connection"));
    }

    // "Always require the VPN" holds traffic while no tunnel is up, as the helper says it.
    void blockForAlwaysRequire()
    {
        TunnelState next = state();
        next.source = TunnelState::Source::helper;
        next.protection = TunnelState::Protection::blocked;
        next.reason = QString::fromLatin1(TunnelState::alwaysRequire);
        next.message = QStringLiteral("Traffic is blocked because \"always require the VPN\" is on and no "
                                      "tunnel is up. Connect, or turn \"always require the VPN\" off to lift it.");
        next.lift = {QString::fromLatin1(TunnelState::liftConnect),
                     QString::fromLatin1(TunnelState::liftDisableAlwaysRequire)};
        setState(next);
    }
    void liftBlock() { setBlockedReason({}); }
    // Someone else (the command line, another user) changed the settings.
    void changeSettingsElsewhere(const TunnelSettings &settings)
    {
        heldSettings = settings;
        Q_EMIT settingsChanged(settings);
    }

    QCoro::Task<TunnelSettings> settings() override
    {
        calls << QStringLiteral("settings");
        if (settingsError)
            throw TunnelComponentError(*settingsError);
        co_return heldSettings;
    }

    QCoro::Task<TunnelSettings> changeSettings(TunnelSettingsChange change) override
    {
        calls << QStringLiteral("set_settings");
        settingsChanges << change;
        if (settingsError)
            throw TunnelComponentError(*settingsError);
        heldSettings.allowLan = change.allowLan.value_or(heldSettings.allowLan);
        heldSettings.alwaysRequire = change.alwaysRequire.value_or(heldSettings.alwaysRequire);
        heldSettings.connectAtStartup = change.connectAtStartup.value_or(heldSettings.connectAtStartup);
        Q_EMIT settingsChanged(heldSettings);
        co_return heldSettings;
    }

    void failEvents(const QString &message) { Q_EMIT stageEventsFailed(message); }

    // The helper's connection is lost: its stage events fail.
    void loseHelper() { Q_EMIT stageEventsFailed(QStringLiteral("La connexion au service de tunnel Merlon a été perdue.")); }

    QCoro::Task<void> initialize(QString interfaceName, QString vpnName, QString appGroup) override
    {
        calls << QStringLiteral("initialize");
        initializeArgs = QStringList{interfaceName, vpnName, appGroup};
        if (initializeFailures > 0) {
            --initializeFailures;
            throw TunnelComponentError(QStringLiteral("initialise refused"));
        }
        co_return;
    }

    QCoro::Task<void> start(QString providerBundleId, QString serverAddress, QString config) override
    {
        calls << QStringLiteral("start");
        startArgs = QStringList{providerBundleId, serverAddress, config};
        lastConfig = config;
        lastServerAddress = serverAddress;
        if (startGate) {
            const Deferred<bool> gate = *startGate;
            co_await gate;
        }
        if (startError)
            throw TunnelComponentError(*startError);
        if (!playsStages)
            co_return;
        QStringList codes{QStringLiteral("prepare"), QStringLiteral("connecting")};
        if (reportConnected)
            codes << QStringLiteral("connected");
        reportLater(codes);
    }

    QCoro::Task<void> stop() override
    {
        calls << QStringLiteral("stop");
        if (stopGate) {
            const Deferred<bool> gate = *stopGate;
            co_await gate;
        }
        if (stopError)
            throw TunnelComponentError(*stopError);
        if (!playsStages)
            co_return;
        setBlockedReason({});
        report(QStringLiteral("disconnecting"));
        report(QStringLiteral("disconnected"));
        co_return;
    }

    QCoro::Task<std::optional<QString>> stopIfOwn() override
    {
        calls << QStringLiteral("stop_if_own");
        if (!othersTunnelOwner) {
            co_await stop();
            co_return std::nullopt;
        }
        if (stopGate) {
            const Deferred<bool> gate = *stopGate;
            co_await gate;
        }
        if (stopError)
            throw TunnelComponentError(*stopError);
        co_return othersTunnelOwner;
    }

    QCoro::Task<std::optional<QString>> stage() override
    {
        calls << QStringLiteral("stage");
        if (stageGate) {
            const Deferred<bool> gate = *stageGate;
            co_await gate;
        }
        if (stageError)
            throw TunnelComponentError(*stageError);
        co_return stageAnswer;
    }

    [[nodiscard]] int count(const QString &call) const { return int(calls.count(call)); }

private:
    void reportLater(const QStringList &codes)
    {
        // Reported on the next turn of the event loop, as the helper's events arrive.
        QTimer::singleShot(0, this, [this, codes] {
            for (const QString &code : codes)
                report(code);
        });
    }
};

// The host's side of "merlon_vpn/system_extension": answers "activate" with success, an error
// (with or without a message), or holds it.
class FakeExtensionHost {
public:
    enum class Answer { Success, Error, Hold };
    Answer answer = Answer::Success;
    std::optional<QString> errorMessage;
    int activations = 0;

    explicit FakeExtensionHost(engine::BinaryMessenger *messenger)
    {
        engine::MethodChannel(messenger, QStringLiteral("merlon_vpn/system_extension"))
            .setMethodCallHandler([this](const engine::MethodCall &call, engine::MethodResult result) {
                if (call.method != QLatin1String("activate")) {
                    result.notImplemented();
                    return;
                }
                ++activations;
                switch (answer) {
                case Answer::Success:
                    result.success();
                    break;
                case Answer::Error:
                    result.error(QStringLiteral("activation_failed"), errorMessage);
                    break;
                case Answer::Hold:
                    break;
                }
            });
    }
};

// Answers every HTTP request on 127.0.0.1 with one fixed status and JSON body.
class FixedAnswerServer : public FakeHttpServer {
public:
    FixedAnswerServer() { answerAtOnce = true; }
};

// UI helpers.
inline QQuickItem *findItem(QQuickItem *root, const char *name)
{
    return root->findChild<QQuickItem *>(QString::fromLatin1(name));
}

inline void clickItem(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Move there first, as a pointer does: hover tool-tips of the previous spot close.
    QTest::mouseMove(window, centre.toPoint());
    QTest::qWait(10);
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

inline void saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QString dir = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QVERIFY(window->grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

} // namespace merlon::test
