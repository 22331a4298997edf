/*
 * Runs the settings page as independent coroutine flows: loading the identity, loading or changing
 * the VPN settings, regenerating keys and signing out. Each flow keeps its own shared hold on the
 * services and a QPointer to the screen, so the services outlive an await and a flow whose screen
 * has gone ends without touching members. Flags set before a flow first waits for a service turn
 * repeated calls away. Errors are caught inside the flows and become text, in one message for the
 * account flows and another for the VPN settings.
 */
#include "settings_screen.h"

#include "app_context.h"
#include "async.h"
#include "errors.h"
#include "login_screen.h"
#include "navigator.h"
#include "vpn_settings_service.h"
#include "wireguard_service.h"

namespace merlon {

namespace {

SettingsScreen::ServicesFactory &servicesFactory()
{
    static SettingsScreen::ServicesFactory factory;
    return factory;
}

SettingsScreen::Services defaultServices()
{
    // A factory that is set supplies the whole bundle, and none of the defaults below are mixed
    // in. An empty std::function tests false and falls through to them.
    if (servicesFactory())
        return servicesFactory()();
    SettingsScreen::Services services;
    // Without a store the identity service stays null; the flows that need it then report
    // storeUnavailableText.
    if (SecureStore *store = appContext().secureStore)
        services.identity = std::make_unique<DeviceIdentityService>(store);
    services.wireGuard = std::make_unique<WireGuardService>();
    services.vpnSettings = std::make_unique<VpnSettingsService>();
    services.auth = AuthClient::instance();
    return services;
}

const QString storeUnavailableText = QStringLiteral("Le stockage s\u00e9curis\u00e9 n'est pas disponible.");
const QString authUnavailableText =
    QStringLiteral("Le service d'authentification n'est pas disponible.");

} // namespace

// Defined here rather than in the header, which forward-declares WireGuardService: destroying a
// unique_ptr needs the complete type.
SettingsScreen::Services::Services() = default;
SettingsScreen::Services::Services(Services &&) noexcept = default;
SettingsScreen::Services::~Services() = default;

SettingsScreen::SettingsScreen(QObject *parent) : SettingsScreen(defaultServices(), parent) {}

SettingsScreen::SettingsScreen(Services services, QObject *parent)
    : QObject(parent), m_services(std::make_shared<Services>(std::move(services)))
{
    // These three are filled in when the caller left them out, so signOutAsync() can use them
    // without a test. The identity, vpnSettings and auth members may stay null and are tested
    // where they are used.
    if (!m_services->wireGuard)
        m_services->wireGuard = std::make_unique<WireGuardService>();
    if (!m_services->noticeAfterSignOut)
        m_services->noticeAfterSignOut = [](std::optional<QString> notice) {
            LoginScreen::setNextMessage(std::move(notice));
        };
    if (!m_services->closeToFirst)
        m_services->closeToFirst = [] { Navigator::instance()->popToFirst(); };
    if (m_services->vpnSettings)
        connect(m_services->vpnSettings.get(), &VpnSettingsService::changed, this,
                [this](const TunnelSettings &settings) {
                    // What someone else changed shows at once; this screen's own change shows
                    // with its answer.
                    if (m_changingVpnSettings || !m_vpnSettingsAvailable || settings == m_vpnSettings)
                        return;
                    m_vpnSettings = settings;
                    // Why an earlier change was refused no longer describes what is shown.
                    m_vpnSettingsMessage.clear();
                    Q_EMIT vpnSettingsChanged();
                });
}

SettingsScreen::~SettingsScreen()
{
    // A dialog still open counts as no; the waiting regeneration then ends without touching
    // anything.
    if (m_confirmation) {
        // Copies of a Deferred share one result, so resolving this copy wakes the flow that waits
        // on its own. The member is emptied first, so no dialog counts as open by the time the
        // flow resumes.
        Deferred<bool> pending = *m_confirmation;
        m_confirmation.reset();
        pending.resolve(false);
    }
}

void SettingsScreen::setServicesFactory(ServicesFactory factory)
{
    servicesFactory() = std::move(factory);
}

void SettingsScreen::start()
{
    if (m_started)
        return;
    m_started = true;
    // The two loads do not wait for each other, and a failure of one leaves the other's result and
    // message alone.
    spawn(loadIdentity());
    spawn(loadVpnSettings());
}

QCoro::Task<void> SettingsScreen::loadVpnSettings()
{
    const std::shared_ptr<Services> services = m_services;
    const QPointer<SettingsScreen> self(this);
    std::optional<TunnelSettings> settings;
    QString failure;
    try {
        // Thrown inside the try, so a missing service ends in the same message line as a failed
        // load.
        if (!services->vpnSettings)
            throw MerlonError(VpnSettingsService::unavailableText);
        settings = co_await services->vpnSettings->load();
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    // Availability follows this load alone: without settings the switches stay disabled, and both
    // the change listener and changeVpnSettings() ignore what reaches them.
    m_vpnSettingsAvailable = settings.has_value();
    if (settings)
        m_vpnSettings = *settings;
    m_vpnSettingsMessage = failure;
    Q_EMIT vpnSettingsChanged();
}

QVariantMap SettingsScreen::vpnSettingsTexts()
{
    return {{QStringLiteral("heading"), vpnSettingsHeading},
            {QStringLiteral("allowLan"), allowLanLabel},
            {QStringLiteral("allowLanDescription"), allowLanDescription},
            {QStringLiteral("alwaysRequire"), alwaysRequireLabel},
            {QStringLiteral("alwaysRequireDescription"), alwaysRequireDescription},
            {QStringLiteral("connectAtStartup"), connectAtStartupLabel},
            {QStringLiteral("connectAtStartupDescription"), connectAtStartupDescription}};
}

void SettingsScreen::setAllowLan(bool on)
{
    // Only the named field is filled in, so each switch asks for its own setting and no other.
    TunnelSettingsChange change;
    change.allowLan = on;
    spawn(changeVpnSettings(change));
}

void SettingsScreen::setAlwaysRequire(bool on)
{
    TunnelSettingsChange change;
    change.alwaysRequire = on;
    spawn(changeVpnSettings(change));
}

void SettingsScreen::setConnectAtStartup(bool on)
{
    TunnelSettingsChange change;
    change.connectAtStartup = on;
    spawn(changeVpnSettings(change));
}

// Sends one change to the helper and shows the settings it answers with, not the value asked for.
// The change is taken by value because the coroutine outlives the caller's local variable.
QCoro::Task<void> SettingsScreen::changeVpnSettings(TunnelSettingsChange change)
{
    if (m_changingVpnSettings || !m_vpnSettingsAvailable || !m_services->vpnSettings)
        co_return;
    // Set before the wait, so a second switch is turned away and the listener made in the
    // constructor leaves the update to this flow's answer.
    m_changingVpnSettings = true;
    m_vpnSettingsMessage.clear();
    Q_EMIT vpnSettingsChanged();
    const std::shared_ptr<Services> services = m_services;
    const QPointer<SettingsScreen> self(this);
    std::optional<TunnelSettings> settings;
    QString failure;
    try {
        settings = co_await services->vpnSettings->change(std::move(change));
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    m_changingVpnSettings = false;
    // A refused change leaves the switch where the helper has it.
    if (settings)
        m_vpnSettings = *settings;
    // Empty after a success, which leaves the line under the switches blank.
    m_vpnSettingsMessage = failure;
    Q_EMIT vpnSettingsChanged();
}

void SettingsScreen::setUser(const QVariant &user)
{
    // The type must match exactly, without conversion. Anything else, an invalid QVariant
    // included, resets the screen to an empty user.
    if (user.metaType() == QMetaType::fromType<AuthUser>())
        setUser(user.value<AuthUser>());
    else
        setUser(AuthUser());
}

void SettingsScreen::setUser(const AuthUser &user)
{
    if (m_user == user)
        return;
    m_user = user;
    Q_EMIT userChanged();
}

QString SettingsScreen::emailText() const
{
    // An absent address and an empty one both show as "-".
    return m_user.email && !m_user.email->isEmpty() ? *m_user.email : missingText;
}

QString SettingsScreen::lastSignInText() const
{
    return m_user.lastSignInAt && !m_user.lastSignInAt->isEmpty() ? *m_user.lastSignInAt : missingText;
}

QString SettingsScreen::deviceIdText() const
{
    // Tested first, so the dash appears only once loading has ended without an identity.
    if (m_loading)
        return loadingText;
    return m_identity ? m_identity->deviceId : missingText;
}

void SettingsScreen::setMessage(std::optional<QString> message)
{
    if (m_message == message)
        return;
    m_message = std::move(message);
    Q_EMIT messageChanged();
}

void SettingsScreen::setRegenerating(bool value)
{
    if (m_regenerating == value)
        return;
    m_regenerating = value;
    // The same signal serves canRegenerate and canSignOut, which are computed from these flags.
    Q_EMIT flagsChanged();
}

void SettingsScreen::setSigningOut(bool value)
{
    if (m_signingOut == value)
        return;
    m_signingOut = value;
    Q_EMIT flagsChanged();
}

QCoro::Task<void> SettingsScreen::loadIdentity()
{
    const std::shared_ptr<Services> services = m_services;
    const QPointer<SettingsScreen> self(this);
    std::optional<DeviceIdentity> identity;
    std::exception_ptr failure;
    try {
        if (!services->identity)
            throw MerlonError(storeUnavailableText);
        identity = co_await services->identity->getOrCreate();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Cleared after a failure too; otherwise the identifier would read "Chargement..." for good.
    m_loading = false;
    if (identity)
        m_identity = std::move(identity);
    Q_EMIT identityChanged();
    if (failure)
        setMessage(errorText(failure));
}

void SettingsScreen::regenerateKeys() { spawn(regenerateKeysAsync()); }

void SettingsScreen::answerConfirmation(bool yes)
{
    if (!m_confirmation)
        return;
    // Taken out before resolving, so a second answer to the same dialog finds nothing to resolve.
    Deferred<bool> pending = *m_confirmation;
    m_confirmation.reset();
    pending.resolve(yes);
}

QCoro::Task<void> SettingsScreen::regenerateKeysAsync()
{
    // One flow at a time; a dialog already open counts as a flow under way.
    if (m_regenerating || m_signingOut || m_confirmation)
        co_return;

    // Nothing changes until the user confirms in the dialog.
    const Deferred<bool> answer;
    // Stored before the signal, so that a view answering straight from its handler finds a
    // question to answer.
    m_confirmation = answer;
    const QPointer<SettingsScreen> self(this);
    Q_EMIT confirmationRequested();
    const bool yes = co_await answer;
    // The no is tested first because the destructor sends one while the object is being torn down.
    // The flags are tested again since a sign-out may have started while the dialog was open.
    if (!yes || !self || m_regenerating || m_signingOut)
        co_return;

    setRegenerating(true);
    setMessage(std::nullopt);

    const std::shared_ptr<Services> services = m_services;
    std::optional<DeviceIdentity> identity;
    std::exception_ptr failure;
    try {
        if (!services->identity)
            throw MerlonError(storeUnavailableText);
        identity = co_await services->identity->regenerateKeys();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // After a failure the identity shown before stays in place, and only the message changes.
    if (identity) {
        m_identity = std::move(identity);
        Q_EMIT identityChanged();
        setMessage(regeneratedMessage);
    } else {
        setMessage(errorText(failure));
    }
    setRegenerating(false);
}

void SettingsScreen::signOut() { spawn(signOutAsync()); }

// Stops the user's own tunnel, then signs out, and closes the pages only if the sign-out worked.
// An open confirmation does not hold it back; a later yes there finds signingOut set and does
// nothing.
QCoro::Task<void> SettingsScreen::signOutAsync()
{
    if (m_signingOut)
        co_return;
    setSigningOut(true);
    setMessage(std::nullopt);

    const std::shared_ptr<Services> services = m_services;
    const QPointer<SettingsScreen> self(this);

    // Only this user's own tunnel stops: the machine's tunnel may be another user's, and it is
    // theirs to end. A tunnel that cannot be stopped never blocks the sign-out.
    std::optional<QString> othersTunnel;
    try {
        // A value here is the owner of a tunnel left running. If the call throws, it stays empty
        // and no notice is given.
        othersTunnel = co_await services->wireGuard->disconnectOwn();
    } catch (...) {
    }
    // Handed over before the sign-out: the gate may show the login screen while it completes.
    if (othersTunnel)
        services->noticeAfterSignOut(othersTunnelText(*othersTunnel));

    std::exception_ptr failure;
    try {
        // Read only now, after the wait, because a QPointer turns null if the client was destroyed
        // meanwhile.
        AuthClient *auth = services->auth.data();
        if (!auth)
            throw MerlonError(authUnavailableText);
        co_await auth->signOut();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (othersTunnel)
        setMessage(othersTunnelText(*othersTunnel));
    if (!failure) {
        // This page goes away with the others; signing out stays set.
        services->closeToFirst();
        // Leaves before the failure handling below, so the flag keeps both buttons disabled while
        // the page closes.
        co_return;
    }
    // Still signed in: no login screen is coming, and this page says it all.
    if (othersTunnel)
        services->noticeAfterSignOut(std::nullopt);
    setSigningOut(false);
    // With the error "Hors ligne" and the owner Anne, the line reads "Hors ligne Le tunnel VPN
    // démarré par Anne reste connecté." Both texts go into one arg() call, so a %2 inside the
    // error text is not replaced.
    setMessage(othersTunnel ? QStringLiteral("%1 %2").arg(errorText(failure), othersTunnelText(*othersTunnel))
                            : errorText(failure));
}

QString SettingsScreen::othersTunnelText(const QString &owner)
{
    return QStringLiteral("Le tunnel VPN d\u00e9marr\u00e9 par %1 reste connect\u00e9.").arg(owner);
}

} // namespace merlon
