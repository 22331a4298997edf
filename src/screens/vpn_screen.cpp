#include "vpn_screen.h"

#include "app_context.h"
#include "async.h"
#include "device_identity_service.h"
#include "errors.h"
#include "log_categories.h"
#include "merlon_api.h"
#include "navigator.h"
#include "vpn_settings_service.h"
#include "vpn_connection_service.h"

namespace merlon {

namespace {

VpnScreen::ServicesFactory &servicesFactory()
{
    static VpnScreen::ServicesFactory factory;
    return factory;
}

VpnScreen::PagePusher &pagePusher()
{
    static VpnScreen::PagePusher pusher;
    return pusher;
}

VpnScreen::Services defaultServices()
{
    if (servicesFactory())
        return servicesFactory()();
    VpnScreen::Services services;
    services.api = std::make_unique<MerlonApi>();
    if (SecureStore *store = appContext().secureStore)
        services.identity = std::make_unique<DeviceIdentityService>(store);
    services.wireGuard = std::make_unique<WireGuardService>();
    services.vpnSettings = std::make_unique<VpnSettingsService>();
    services.auth = AuthClient::instance();
    return services;
}

// Whether this process's first screen has yet to decide about connecting at start-up.
bool &startupConnectionPending()
{
    static bool pending = true;
    return pending;
}

} // namespace

VpnScreen::Services::Services() = default;
VpnScreen::Services::Services(Services &&) noexcept = default;
VpnScreen::Services::~Services() = default;

VpnScreen::VpnScreen(QObject *parent) : VpnScreen(defaultServices(), parent) {}

VpnScreen::VpnScreen(Services services, QObject *parent)
    : QObject(parent), m_services(std::make_shared<Services>(std::move(services)))
{
    if (!m_services->wireGuard)
        m_services->wireGuard = std::make_unique<WireGuardService>();
}

VpnScreen::~VpnScreen()
{
    // Unregister first, so the tray's toggle item is disabled, then stop following the stage.
    if (m_trayHandler)
        DesktopTrayService::unregisterVpnToggleHandler(m_trayHandler);
    if (m_stageSubscription)
        m_stageSubscription->cancel();
}

void VpnScreen::setServicesFactory(ServicesFactory factory) { servicesFactory() = std::move(factory); }

void VpnScreen::setPagePusher(PagePusher pusher) { pagePusher() = std::move(pusher); }

void VpnScreen::start()
{
    if (m_started)
        return;
    m_started = true;

    // The tray's toggle item reaches this screen while it lives.
    const QPointer<VpnScreen> self(this);
    m_trayHandler = std::make_shared<std::function<void()>>([self] {
        if (self)
            self->toggleFromTray();
    });
    DesktopTrayService::registerVpnToggleHandler(m_trayHandler);

    // Every stage event from now on.
    m_stageSubscription = m_services->wireGuard->stageStream();
    QObject::connect(m_stageSubscription.get(), &TunnelStageSubscription::stage, this,
                     [this](TunnelStage stage) {
                         setStage(stage);
                         syncTrayMenu();
                     });
    // The helper went away: no tunnel is known to be up any more (its WireGuard process goes
    // with it), so the screen and the tray stop claiming one until the helper reports again.
    QObject::connect(m_stageSubscription.get(), &TunnelStageSubscription::failed, this,
                     [this](const QString &) {
                         qCWarning(lcTunnel, "VPN screen: the tunnel's stage events failed");
                         setStage(TunnelStage::noConnection);
                         syncTrayMenu();
                     });
    QObject::connect(m_stageSubscription.get(), &TunnelStageSubscription::state, this,
                     [this](const TunnelState &state) {
                         setTunnelState(state);
                         syncTrayMenu();
                     });

    // The stage now, without waiting for it.
    spawn(loadInitialStage());

    // Not connected, not in transition yet.
    syncTrayMenu();
}

QVariant VpnScreen::session() const
{
    return m_session ? QVariant::fromValue(*m_session) : QVariant();
}

void VpnScreen::setSession(const QVariant &session)
{
    if (session.canConvert<AuthSession>() && session.metaType() == QMetaType::fromType<AuthSession>())
        setSession(std::optional<AuthSession>(session.value<AuthSession>()));
    else
        setSession(std::optional<AuthSession>());
}

void VpnScreen::setSession(const std::optional<AuthSession> &session)
{
    if (m_session == session)
        return;
    m_session = session;
    Q_EMIT sessionChanged();
}

bool VpnScreen::isTransitioning() const
{
    if (m_busy)
        return true;
    // A block is no transition, whatever stage the helper last reported: a tunnel that never
    // reached its server stays "connecting" for the helper, and the user must be able to stop it.
    if (trafficBlocked())
        return false;
    switch (m_stage) {
    case TunnelStage::connecting:
    case TunnelStage::authenticating:
    case TunnelStage::preparing:
    case TunnelStage::disconnecting:
        return true;
    default:
        return false;
    }
}

bool VpnScreen::messageIsSuccess() const
{
    return m_message && m_message->toLower().contains(QStringLiteral("est s\u00e9curis\u00e9e"));
}

QString VpnScreen::deviceName() const
{
    return m_provisioning ? m_provisioning->device.name : QString();
}

QString VpnScreen::assignedIp() const
{
    return m_provisioning ? m_provisioning->device.assignedIp : QString();
}

void VpnScreen::setStage(TunnelStage stage)
{
    if (m_stage == stage)
        return;
    const bool wasTransitioning = isTransitioning();
    m_stage = stage;
    Q_EMIT stageChanged();
    if (wasTransitioning != isTransitioning())
        Q_EMIT transitioningChanged();
    dropStaleMessage();
}

void VpnScreen::setTunnelState(const TunnelState &state)
{
    if (m_tunnelState == state)
        return;
    const TunnelStatus before = status();
    const bool wasTransitioning = isTransitioning();
    m_tunnelState = state;
    // The properties QML reads are the status': a state that changes none of them says nothing.
    if (status() != before)
        Q_EMIT stageChanged();
    if (wasTransitioning != isTransitioning())
        Q_EMIT transitioningChanged();
    dropStaleMessage();
}

QString VpnScreen::shownKey() const
{
    // What a flow's outcome is about: the label, whether traffic is held and why, and whether the
    // helper answers. Not whether the protection guards the tunnel: the helper may tell that
    // just after the flow ended, and the outcome holds either way.
    const TunnelStatus shown = status();
    QString key = shown.label;
    if (shown.trafficBlocked)
        key += QLatin1String("|blocked|") + m_tunnelState.reason;
    if (!m_tunnelState.helperAnswers())
        key += QLatin1String("|no-helper");
    return key;
}

void VpnScreen::dropStaleMessage()
{
    if (m_message && shownKey() != m_messageKey)
        setMessage(std::nullopt);
}

void VpnScreen::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    const bool wasTransitioning = isTransitioning();
    m_busy = busy;
    Q_EMIT busyChanged();
    if (wasTransitioning != isTransitioning())
        Q_EMIT transitioningChanged();
}

void VpnScreen::setMessage(std::optional<QString> message)
{
    m_messageKey = shownKey();
    if (m_message == message)
        return;
    m_message = std::move(message);
    Q_EMIT messageChanged();
}

void VpnScreen::toggle(bool wanted)
{
    // With the helper stopped under a block, neither flow can reach it: the notice says what helps.
    if (isTransitioning() || !toggleAvailable())
        return;
    spawn(wanted ? connectVpn() : disconnectVpn());
}

void VpnScreen::toggleFromTray() { toggle(!holdsTunnel()); }

void VpnScreen::unblock()
{
    if (!isTransitioning() && offersUnblock())
        spawn(disconnectVpn());
}

void VpnScreen::syncTrayMenu()
{
    const TunnelStatus shown = status();
    spawn(DesktopTrayService::updateConnectionState(shown.holdsTunnel, isTransitioning(),
                                                    {shown.trayNoticeKey, shown.trayNotice, shown.toggleAvailable}));
}

QCoro::Task<void> VpnScreen::connectVpn()
{
    if (m_busy)
        co_return;
    // Busy from the click on, in the window and the tray alike.
    setBusy(true);
    setMessage(std::nullopt);
    syncTrayMenu();

    // The services stay alive until this flow ends, even when the screen goes first.
    const std::shared_ptr<Services> services = m_services;
    const QPointer<VpnScreen> self(this);
    std::optional<Provisioning> provisioning;
    std::exception_ptr failure;
    try {
        VpnConnectionService flow(services->identity.get(), services->api.get(),
                                  services->wireGuard.get(), services->auth);
        // The held session's token serves a screen made without a client (in tests). Named, not
        // a temporary of the co_await: what the awaited call takes must outlive its suspension.
        const VpnConnectionService::TokenSource heldToken = [self] {
            return self && self->m_session ? self->m_session->accessToken : QString();
        };
        provisioning = co_await flow.connect(heldToken);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!self)
        co_return; // the screen has ended: the result is dropped
    if (provisioning) {
        m_provisioning = std::move(provisioning);
        Q_EMIT provisioningChanged();
        setStage(TunnelStage::connected);
        setMessage(connectedMessage);
    } else {
        setStage(TunnelStage::disconnected);
        setMessage(errorText(failure));
    }
    setBusy(false);
    syncTrayMenu();
}

QCoro::Task<void> VpnScreen::disconnectVpn()
{
    if (m_busy)
        co_return;
    setBusy(true);
    setMessage(std::nullopt);
    syncTrayMenu();

    const std::shared_ptr<Services> services = m_services;
    const QPointer<VpnScreen> self(this);
    std::exception_ptr failure;
    try {
        VpnConnectionService flow(services->identity.get(), services->api.get(),
                                  services->wireGuard.get(), services->auth);
        co_await flow.disconnect();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!self)
        co_return;
    if (!failure) {
        setStage(TunnelStage::disconnected);
        setMessage(disconnectedMessage);
    } else {
        // The stage stays as it was.
        setMessage(errorText(failure));
    }
    setBusy(false);
    syncTrayMenu();
}

QCoro::Task<void> VpnScreen::loadInitialStage()
{
    const std::shared_ptr<Services> services = m_services;
    const QPointer<VpnScreen> self(this);
    TunnelStage stage = TunnelStage::disconnected;
    try {
        stage = co_await services->wireGuard->currentStage();
    } catch (...) {
        stage = TunnelStage::disconnected; // shown as disconnected, without a message
    }
    if (!self)
        co_return;
    setStage(stage);
    // The state may predate this screen, so no event about it would come.
    setTunnelState(services->wireGuard->tunnelState());
    syncTrayMenu();
    m_initialStageLoaded = true;
    Q_EMIT initialStageLoadedChanged();

    if (!services->vpnSettings || !startupConnectionPending())
        co_return;
    startupConnectionPending() = false;
    std::optional<TunnelSettings> settings;
    try {
        settings = co_await services->vpnSettings->load();
    } catch (...) {
        co_return; // without the helper's settings, nothing happens on its own
    }
    if (!self || !settings || !settings->connectAtStartup || !m_session || m_busy || holdsTunnel()
        || isTransitioning() || !toggleAvailable())
        co_return;
    qCInfo(lcTunnel, "VPN screen: connecting at start-up, as the settings ask");
    co_await connectVpn();
}

void VpnScreen::resetStartupConnection()
{
    startupConnectionPending() = true;
}

void VpnScreen::openSettings()
{
    QVariantMap properties;
    properties.insert(QStringLiteral("user"),
                      m_session ? QVariant::fromValue(m_session->user) : QVariant());
    if (pagePusher())
        pagePusher()(settingsPage, properties);
    else
        Navigator::instance()->push(settingsPage, properties);
}

} // namespace merlon
