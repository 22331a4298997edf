/*
 * Drives the tunnel component through coroutines: activate the extension, initialise the
 * component, start the tunnel, then wait for a connected stage event. The operations work on a
 * shared State instead of the service object, so they can outlive it. Stage codes pass through one
 * table, with separate fallbacks for queries and for events. TunnelStageSubscription relays the
 * component's signals, both to outside subscribers and to connect itself, which must be listening
 * before it sends the start request.
 */
#include "wireguard_service.h"

#include <QPointer>

#include "app_context.h"
#include "channel_names.h"
#include "deferred.h"
#include "logger.h"
#include "method_channel.h"
#include "tunnel_component.h"

#include <QStringList>

#include <array>
#include <utility>

namespace merlon {

namespace {

struct StageCode {
    TunnelStage stage;
    const char *code;
};

// Read in both directions, so a stage missing here would be written as "disconnected" and its code
// treated as unknown. Keep the count equal to the number of entries: a spare one would be
// zero-filled, and an empty code would then match it and read as connected.
constexpr std::array<StageCode, 11> stageCodes{{
    {TunnelStage::connected, "connected"},
    {TunnelStage::connecting, "connecting"},
    {TunnelStage::disconnecting, "disconnecting"},
    {TunnelStage::disconnected, "disconnected"},
    {TunnelStage::waitingConnection, "wait_connection"},
    {TunnelStage::authenticating, "authenticating"},
    {TunnelStage::reconnect, "reconnect"},
    {TunnelStage::noConnection, "no_connection"},
    {TunnelStage::preparing, "prepare"},
    {TunnelStage::denied, "denied"},
    {TunnelStage::exiting, "exiting"},
}};

// Matches the exact text, letter case included. An unknown code gives nullopt rather than a
// default because queries and events fall back to different stages.
std::optional<TunnelStage> knownStage(const QString &code)
{
    for (const StageCode &entry : stageCodes)
        if (code == QLatin1String(entry.code))
            return entry.stage;
    return std::nullopt;
}

const QString activationFailedText =
    QStringLiteral("Impossible d'activer la System Extension WireGuard.");
const QString activationTimeoutText =
    QStringLiteral("L'activation de la System Extension n'a pas ete approuvee a temps.");
const QString missingEndpointText =
    QStringLiteral("Configuration WireGuard invalide: Endpoint manquant.");
const QString emptyEndpointText = QStringLiteral("Configuration WireGuard invalide: Endpoint vide.");
const QString notStartedText =
    QStringLiteral("Le profil VPN a ete cree, mais l'extension WireGuard n'a pas demarre.");

// Settled once: with the first connected stage event, or with the failure of the stage events.
using ConnectedSignal = Deferred<bool>;

} // namespace

QString tunnelStageCode(TunnelStage stage)
{
    for (const StageCode &entry : stageCodes)
        if (entry.stage == stage)
            return QString::fromLatin1(entry.code);
    return QStringLiteral("disconnected");
}

TunnelStage tunnelStageFromQuery(const std::optional<QString> &code)
{
    if (!code)
        return TunnelStage::disconnected;
    return knownStage(*code).value_or(TunnelStage::disconnected);
}

TunnelStage tunnelStageFromEvent(const QString &code)
{
    const std::optional<TunnelStage> stage = knownStage(code);
    if (!stage)
        return TunnelStage::noConnection;
    if (*stage == TunnelStage::denied)
        return TunnelStage::disconnected;
    return *stage;
}

// ---- TunnelStageSubscription ----

TunnelStageSubscription::TunnelStageSubscription(TunnelComponent *tunnel, QObject *parent)
    : QObject(parent)
{
    // Without a component the subscription stays inactive and emits nothing; cancel is still
    // harmless, since disconnecting an empty connection does nothing.
    if (!tunnel)
        return;
    m_active = true;
    // Each relay checks m_active as well as relying on the disconnect in cancel, because Qt still
    // delivers a queued call that was posted before its connection was cut.
    m_stageConnection = QObject::connect(tunnel, &TunnelComponent::stageChanged, this,
                                         [this](const QString &code) {
                                             if (m_active)
                                                 Q_EMIT stage(tunnelStageFromEvent(code));
                                         });
    m_failureConnection = QObject::connect(tunnel, &TunnelComponent::stageEventsFailed, this,
                                           [this](const QString &message) {
                                               if (m_active)
                                                   Q_EMIT failed(message);
                                           });
    m_blockedConnection = QObject::connect(tunnel, &TunnelComponent::blockedChanged, this,
                                           [this](const QString &reason) {
                                               // The reason is reduced to a yes or no: an empty
                                               // text means no traffic is held.
                                               if (m_active)
                                                   Q_EMIT blocked(!reason.isEmpty());
                                           });
    m_stateConnection = QObject::connect(tunnel, &TunnelComponent::stateChanged, this,
                                         [this](const TunnelState &value) {
                                             if (m_active)
                                                 Q_EMIT state(value);
                                         });
}

TunnelStageSubscription::~TunnelStageSubscription() { cancel(); }

void TunnelStageSubscription::cancel()
{
    // The flag falls before the connections are cut, so a relay that still runs finds the
    // subscription closed.
    m_active = false;
    QObject::disconnect(m_stageConnection);
    QObject::disconnect(m_failureConnection);
    QObject::disconnect(m_blockedConnection);
    QObject::disconnect(m_stateConnection);
}

// ---- WireGuardService ----

// Everything an operation needs, shared with the operation so that it can finish after the
// service has gone.
struct WireGuardService::State {
    // The given flags record that a collaborator was passed in. If that one is later destroyed its
    // pointer becomes null, and the flag keeps the lookup from switching silently to the
    // process-wide one.
    QPointer<TunnelComponent> givenTunnel;
    bool tunnelGiven = false;
    QPointer<engine::BinaryMessenger> givenMessenger;
    bool messengerGiven = false;
    Timeouts timeouts;
    bool initialized = false;

    // Looked up at each call, so call it again after a co_await instead of keeping an older
    // pointer. It throws rather than returning null.
    TunnelComponent *tunnel() const
    {
        TunnelComponent *t = tunnelGiven ? givenTunnel.data() : appContext().tunnel;
        if (!t)
            throw TunnelComponentError(QStringLiteral("Le composant tunnel n'est pas disponible."));
        return t;
    }

    // Unlike tunnel(), this may return null; activateState turns that into a missing handler
    // error.
    engine::BinaryMessenger *messenger() const
    {
        return messengerGiven ? givenMessenger.data() : appContext().messenger;
    }
};

WireGuardService::WireGuardService(TunnelComponent *tunnel, engine::BinaryMessenger *messenger,
                                   Timeouts timeouts)
    : m_state(std::make_shared<State>())
{
    m_state->givenTunnel = tunnel;
    m_state->tunnelGiven = tunnel != nullptr;
    m_state->givenMessenger = messenger;
    m_state->messengerGiven = messenger != nullptr;
    m_state->timeouts = timeouts;
}

WireGuardService::~WireGuardService() = default;

bool WireGuardService::isInitialized() const { return m_state->initialized; }

QCoro::Task<void> WireGuardService::initialize() { return initializeState(m_state); }

// The state comes in by value so that the coroutine frame holds its own share of it while
// suspended. A reference could dangle once the service is destroyed.
QCoro::Task<void> WireGuardService::initializeState(std::shared_ptr<State> state)
{
    if (state->initialized)
        co_return;
    TunnelComponent *tunnel = state->tunnel();
    co_await tunnel->initialize(QString::fromLatin1(interfaceName), QString::fromLatin1(vpnName),
                                QString::fromLatin1(appGroup));
    // Set after the await, so an exception from the component skips it and the next operation
    // initialises again.
    state->initialized = true;
}

QCoro::Task<void> WireGuardService::activateState(std::shared_ptr<State> state)
{
    const QString &channelName = channels::systemExtension;
    const QString method = QString::fromUtf8("activate");
    engine::BinaryMessenger *messenger = state->messenger();
    if (!messenger)
        throw engine::MissingHandlerException(channelName, method);

    std::optional<QCborValue> reply;
    try {
        // A time-out gives an empty optional instead of an exception. A PlatformException is
        // rewritten with the host's own message when it has one; other exceptions pass through
        // unchanged.
        reply = co_await awaitWithTimeout(
            engine::MethodChannel(messenger, channelName).call(method), state->timeouts.activation);
    } catch (const engine::PlatformException &error) {
        throw WireGuardConfigException(error.message().value_or(activationFailedText));
    }
    // Receiving a reply is what counts as activated; its value is not examined.
    if (!reply)
        throw WireGuardConfigException(activationTimeoutText);
}

QCoro::Task<void> WireGuardService::connect(QString config)
{
    // Taken before the first suspension. After a co_await the service may be gone, so the rest of
    // the coroutine must use this copy and not m_state.
    const std::shared_ptr<State> state = m_state;

    // No part of the configuration goes into the log: it holds the private key.
    logger().log(LogLevel::Info, [] {
        return QString::fromUtf8("WireGuardService: connexion du tunnel demandee");
    });

    // The helper must be running and told which interface to use.
    co_await activateState(state);
    co_await initializeState(state);
    TunnelComponent *tunnel = state->tunnel();

    // Listen before the start request goes out: a connected report that arrives while the
    // request is being answered counts.
    ConnectedSignal connected;
    // Local to the coroutine, so leaving connect by return or by exception ends the subscription.
    // It is also the context object of the three connections below, which therefore end with it.
    TunnelStageSubscription subscription(tunnel);
    // The lambdas hold copies of connected, which relies on copies sharing one outcome. Other
    // stages, disconnected included, are ignored and the wait goes on.
    QObject::connect(&subscription, &TunnelStageSubscription::stage, &subscription,
                     [connected](TunnelStage stage) mutable {
                         if (stage == TunnelStage::connected)
                             connected.resolve(true);
                     });
    // Ends the wait with the component's message instead of letting it run to the time limit.
    QObject::connect(&subscription, &TunnelStageSubscription::failed, &subscription,
                     [connected](const QString &message) mutable {
                         connected.reject(TunnelComponentError(message));
                     });
    // A destroyed component can send no further stage, so the wait is ended here with an error.
    QObject::connect(tunnel, &QObject::destroyed, &subscription, [connected]() mutable {
        connected.reject(TunnelComponentError(
            QString::fromUtf8("Le composant tunnel a disparu pendant la connexion.")));
    });

    // Parsed before the start request, so a configuration without a usable endpoint throws while
    // no tunnel has been started.
    const QString serverAddress = serverAddressFromConfig(config);

    co_await tunnel->start(QString::fromLatin1(providerBundleIdentifier), serverAddress, config);

    // The limit counts from here.
    const std::optional<bool> up = co_await awaitWithTimeout(connected, state->timeouts.connected);
    // Empty means the limit ran out, 30 seconds by default. A connected event that came during
    // start has already settled the signal, so the wait then ends at once.
    if (up)
        co_return;
    // The tunnel did not come up in time. Take the half-made tunnel down again before
    // reporting the failure: otherwise it would stay configured while the app shows it
    // disconnected, and a full tunnel would swallow all traffic.
    QPointer<TunnelComponent> component(tunnel);
    if (component) {
        try {
            co_await component->stop();
        } catch (...) {
            // The failure to report is the time-out; a failed stop changes nothing for it.
        }
    }
    throw WireGuardConfigException(notStartedText);
}

// Needs no extension activation, but does initialise first, so a new instance can stop a tunnel
// that another one started.
QCoro::Task<void> WireGuardService::disconnect()
{
    const std::shared_ptr<State> state = m_state;
    co_await initializeState(state);
    co_await state->tunnel()->stop();
}

QCoro::Task<std::optional<QString>> WireGuardService::disconnectOwn()
{
    const std::shared_ptr<State> state = m_state;
    co_await initializeState(state);
    co_return co_await state->tunnel()->stopIfOwn();
}

// Uses the query conversion, so "denied" comes back as denied here, whereas a stage event with
// that code gives disconnected.
QCoro::Task<TunnelStage> WireGuardService::currentStage()
{
    const std::shared_ptr<State> state = m_state;
    co_await initializeState(state);
    const std::optional<QString> code = co_await state->tunnel()->stage();
    co_return tunnelStageFromQuery(code);
}

// Reads the pointer directly instead of through State::tunnel(), which throws: with no component
// the caller gets an inactive subscription.
std::unique_ptr<TunnelStageSubscription> WireGuardService::stageStream() const
{
    TunnelComponent *tunnel = m_state->tunnelGiven ? m_state->givenTunnel.data() : appContext().tunnel;
    return std::make_unique<TunnelStageSubscription>(tunnel);
}

// With no component the answer is false; nothing is initialised or asked of the helper.
bool WireGuardService::trafficBlocked() const
{
    const TunnelComponent *tunnel =
        m_state->tunnelGiven ? m_state->givenTunnel.data() : appContext().tunnel;
    return tunnel && !tunnel->blockedReason().isEmpty();
}

// Falls back to a default TunnelState when there is no component, so callers need no error
// handling.
TunnelState WireGuardService::tunnelState() const
{
    const TunnelComponent *tunnel =
        m_state->tunnelGiven ? m_state->givenTunnel.data() : appContext().tunnel;
    return tunnel ? tunnel->state() : TunnelState();
}

// The first matching line decides, even when a later one also names an endpoint. For example,
// "Endpoint = host:51820" splits into "Endpoint " and " host:51820", and the result is
// "host:51820".
QString WireGuardService::serverAddressFromConfig(const QString &config)
{
    const QStringList lines = config.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        // Trimming also removes the carriage return that splitting on line feeds leaves in a text
        // with Windows line ends.
        const QString line = raw.trimmed();
        if (!line.toLower().startsWith(QLatin1String("endpoint")))
            continue;
        const QStringList pieces = line.split(QLatin1Char('='));
        // A line without "=" gives a single piece, so it is reported as an empty endpoint rather
        // than a missing one.
        if (pieces.size() < 2 || pieces.last().trimmed().isEmpty())
            throw WireGuardConfigException(emptyEndpointText);
        // Joining the pieces again keeps any "=" inside the value: "Endpoint = a=b" gives "a=b".
        return pieces.mid(1).join(QLatin1Char('=')).trimmed();
    }
    throw WireGuardConfigException(missingEndpointText);
}

} // namespace merlon
