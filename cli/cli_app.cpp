/*
 * Runs one command of the command-line client and turns its outcome into an exit status. The
 * constructor builds the secret store, the messenger and the tunnel client and publishes them in
 * the shared AppContext, which the destructor clears; run() then awaits the coroutine of the
 * parsed command. Commands that work with the account call openAuth(), which fills m_auth,
 * directly or through requireSession(). Exceptions from the services are caught in the command,
 * shown as text and mapped to a status from exit_codes.h. The watch mode of the status command is
 * the one that stays on the event loop, until a signal or a failed stage stream ends it.
 */
#include "cli_app.h"

#include "auth_client.h"
#include "autostart_command.h"
#include "console.h"
#include "consent_notice.h"
#include "deferred.h"
#include "device_identity_service.h"
#include "exit_codes.h"
#include "host_plugins.h"
#include "chosen_secure_store.h"
#include "merlon_api.h"
#include "method_channel.h"
#include "system_extension_channel.h"
#include "tunnel_client.h"
#include "tunnel_helper_messages.h"
#include "tunnel_status.h"
#include "vpn_connection_service.h"
#include "vpn_consent_service.h"
#include "vpn_settings_service.h"
#include "wireguard_service.h"

#include "app_context.h"
#include "errors.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace merlon::cli {

namespace {

const QString notSignedInText = QStringLiteral(
    "Vous n'êtes pas connecté. Connectez-vous avec\u00a0: merlon-vpn-cli login EMAIL");
const QString noConsentText = QStringLiteral(
    "Vous n'avez pas encore accepté l'utilisation des données VPN. Lisez la notice et "
    "acceptez-la avec\u00a0: merlon-vpn-cli consent");
const QString regenerateTitle = QStringLiteral("Regénerer les clefs");
const QString regenerateText = QStringLiteral(
    "Vos clefs de sécurité vont être regénérées. Cela peut être nécessaire si vous pensez que vos "
    "clefs ont été compromises ou si vous voulez simplement repartir sur une configuration propre.");

// Shared by the commands that report a store failure directly and by failureText(), so the user
// reads one wording for both.
QString keychainErrorText(const QString &reason)
{
    return QStringLiteral("Trousseau inaccessible\u00a0: %1").arg(reason);
}

QString fileStoreWarning(const QString &path)
{
    return QStringLiteral(
               "Attention\u00a0: avec le stockage dans un fichier, la session et la clé privée WireGuard "
               "restent sur le disque NON chiffrées, dans %1 (lisible par vous seul, mode 0600), "
               "comme les fichiers de configuration de WireGuard. Ce fichier ne sert que lorsqu'aucun "
               "trousseau (Secret Service) ne répond.")
        .arg(path);
}

// An absent text becomes an explicit JSON null, so its key stays in the object and a script can
// tell "no value" from "no such field".
QJsonValue textOrNull(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// An account without an email is shown by its id, so the messages built on this still name
// somebody.
QString accountText(const AuthUser &user) { return user.email.value_or(user.id); }

// The compact form has no line breaks, which lets watchStages() print one object per line.
QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// SIGINT and SIGTERM become a byte on a pipe, read on the event loop.
int g_interruptPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed: write() is one, while Qt
// calls and memory allocation are not. The byte's value carries nothing; what counts is that the
// pipe becomes readable.
extern "C" void onInterrupt(int)
{
    const char byte = 1;
    // The result can be dropped: the pipe is non-blocking, and if it is full it already holds
    // bytes that will wake the reader.
    [[maybe_unused]] const ssize_t n = ::write(g_interruptPipe[1], &byte, 1);
}

} // namespace

// The socket path is read from m_options because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so m_options has to stay declared
// before m_tunnel.
CliApp::CliApp(CliOptions options)
    : m_options(std::move(options)),
      m_store(std::make_unique<ChosenSecureStore>()),
      m_messenger(std::make_unique<engine::BinaryMessenger>()),
      m_tunnel(std::make_unique<TunnelClient>(m_options.tunnelSocket))
{
    // The host's own answer to "activate": the helper must answer on its socket.
    installSystemExtensionChannel(m_messenger.get(), HostPluginOptions{m_options.tunnelSocket});
    // Notices go through Console::err, apart from Console::out, which carries the results and the
    // JSON objects.
    m_store->setNoticeHandler([](const QString &notice) { Console::err(notice); });
    // The context gets non-owning pointers; the unique_ptr members keep the ownership, so this
    // object has to outlive every use of the context's three services.
    AppContext &context = appContext();
    context.secureStore = m_store.get();
    context.tunnel = m_tunnel.get();
    context.messenger = m_messenger.get();
}

// A destructor's body runs before the members are destroyed, so the context is emptied while the
// three objects still exist and is never left with a dangling pointer.
CliApp::~CliApp()
{
    AppContext &context = appContext();
    context.secureStore = nullptr;
    context.tunnel = nullptr;
    context.messenger = nullptr;
}

// The commands are member coroutines that use this object after each suspension, so the CliApp
// must stay alive until the returned task has finished.
QCoro::Task<int> CliApp::run()
{
    // There is no default branch, so a compiler that checks enum switches can point out a Command
    // added without a case. The return after the switch serves values that match no case.
    switch (m_options.command) {
    case Command::login: co_return co_await login();
    case Command::logout: co_return co_await logout();
    case Command::consent: co_return co_await consent();
    case Command::connect: co_return co_await connect();
    case Command::disconnect: co_return co_await disconnect();
    case Command::status: co_return co_await status();
    case Command::regenerateKeys: co_return co_await regenerateKeys();
    case Command::device: co_return co_await device();
    case Command::store: co_return co_await store();
    // A plain function call, with nothing to await: the autostart entry needs neither the store
    // nor the tunnel built by the constructor.
    case Command::autostart: co_return runAutostart(m_options.autostartOn);
    case Command::settings: co_return co_await settings();
    }
    co_return exitUsage;
}

// Each call gives a new service over the same tunnel client and messenger, which it borrows.
// Separate calls in status() and watchStages() therefore still speak to one tunnel.
std::unique_ptr<WireGuardService> CliApp::makeWireGuard()
{
    return std::make_unique<WireGuardService>(m_tunnel.get(), m_messenger.get());
}

// Adds the keychain prefix only if the reason is exactly the store's own text for being
// unavailable. If that text is "X", a failure "X" becomes "Trousseau inaccessible : X", while a
// failure "Y" is shown unchanged. The empty check keeps an empty reason from matching a store that
// has nothing to report.
QString CliApp::failureText(const QString &reason) const
{
    const QString advice = m_store->unavailableReason();
    return !advice.isEmpty() && reason == advice ? keychainErrorText(reason) : reason;
}

// Prepares m_auth and returns nothing on success, or the store's error text. The order matters:
// the store is tried first, the helper is asked before the services are contacted by name, and the
// session is refreshed only after the client is initialised. On a store error m_auth is not set,
// so a caller has to return without using it.
QCoro::Task<std::optional<QString>> CliApp::openAuth()
{
    // The client treats an unreadable kept session as none; say why instead of "not signed in".
    std::optional<QString> storeError;
    // The value is dropped; this read is made only to see whether it throws.
    try {
        (void)co_await m_store->read(AuthClient::sessionStorageKey());
    } catch (const std::exception &e) {
        // Kept past the handler, because the function goes on to a common check after the try
        // block.
        storeError = errorText(e);
    }
    if (storeError)
        co_return storeError;
    // Whether "always require the VPN" blocks decides how the services' names are reached
    // (pinned_route.h), and a command has not heard the helper yet: ask it once. Services
    // addressed by IP are reached as they are.
    const auto byName = [](const QUrl &url) { return QHostAddress(url.host()).isNull(); };
    if (byName(m_options.backendUrl) || byName(m_options.apiUrl)) {
        try {
            (void)co_await m_tunnel->stage();
        } catch (const std::exception &) {
            // The state is then the helper's marker, or none: the names are looked up as usual.
        }
    }
    m_auth = std::make_unique<AuthClient>(m_store.get());
    co_await m_auth->initialize(m_options.backendUrl, m_options.anonKey);
    // A command runs once and ends: it needs a session that is good now, not one refreshed in
    // the background after it has gone.
    co_await m_auth->refreshIfDue();
    co_return std::nullopt;
}

// Returns the session, or prints the reason itself and sets exitCode, so that a caller only has to
// pass the code on. On success exitCode is left alone, which is why callers start it at
// exitSuccess. It is a reference held across suspensions: the caller's variable must live until
// the task ends, as it does when the call is awaited at once.
QCoro::Task<std::optional<AuthSession>> CliApp::requireSession(int &exitCode)
{
    if (const auto storeError = co_await openAuth()) {
        Console::err(keychainErrorText(*storeError));
        exitCode = exitServiceError;
        co_return std::nullopt;
    }
    const std::optional<AuthSession> session = m_auth->currentSession();
    if (!session) {
        Console::err(notSignedInText);
        exitCode = exitNotSignedIn;
    }
    co_return session;
}

// Signs in with the email from the options and a password read from the console. The store is
// opened before the prompt, so a user with an unreadable keychain is told so before typing
// anything.
QCoro::Task<int> CliApp::login()
{
    if (const auto storeError = co_await openAuth()) {
        Console::err(keychainErrorText(*storeError));
        co_return exitServiceError;
    }
    // No input and an empty password end the same way, as a usage error, before any request to
    // sign in is made.
    const std::optional<QString> password = Console::readSecret(QStringLiteral("Mot de passe\u00a0: "));
    if (!password || password->isEmpty()) {
        Console::err(QStringLiteral("Aucun mot de passe lu."));
        co_return exitUsage;
    }

    // A session that cannot be kept in the keychain is reported on the stream, not raised: for
    // a command that ends at once, that is a failed sign-in.
    std::optional<QString> keepFailure;
    // The listener captures locals by reference, which works because they sit in this coroutine's
    // frame and outlive the awaited sign-in.
    QObject context;
    bool listening = false;
    // Errors count only while the flag is up. An item delivered during listen() itself would
    // arrive before the flag is set and is not taken for a failure of this sign-in.
    m_auth->listen(&context, [&](const AuthStreamItem &item) {
        if (listening && item.error)
            keepFailure = item.error;
    });
    listening = true;

    std::optional<QString> failure;
    AuthSession session;
    try {
        session = co_await m_auth->signInWithPassword(m_options.email, *password);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    // Lowered before the result is judged: the awaits further down may let more items through, and
    // those no longer concern the sign-in.
    listening = false;
    // The exception is looked at before keepFailure, so a refused sign-in is reported as such and
    // not as a session that could not be saved.
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    if (keepFailure) {
        Console::err(QStringLiteral("La session n'a pas pu être enregistrée dans le trousseau\u00a0: %1")
                         .arg(*keepFailure));
        co_return exitServiceError;
    }
    Console::out(QStringLiteral("Connecté\u00a0: %1").arg(accountText(session.user)));
    // The warning depends on the store really in use, not on the one chosen: with a keychain
    // answering, nothing is written here.
    if (co_await m_store->open() == SecureStoreKind::file)
        Console::err(fileStoreWarning(m_store->fileStore()->filePath()));

    // Starts as true so that a failed read prints no hint. Only a definite "no" from the store
    // leads to the message below.
    bool consented = true;
    try {
        consented = co_await VpnConsentService(m_store.get()).hasConsented(session.user.id);
    } catch (const std::exception &) {
        // Only a hint below; connect reads the flag again and reports a failure there.
    }
    if (!consented)
        Console::err(QStringLiteral("Avant la première connexion VPN, acceptez l'utilisation des "
                                    "données VPN\u00a0: merlon-vpn-cli consent"));
    co_return exitSuccess;
}

// Stops the user's tunnel, then signs out. The tunnel's outcome is only reported; the exit status
// depends on the session and on signOut().
QCoro::Task<int> CliApp::logout()
{
    int exitCode = exitSuccess;
    const std::optional<AuthSession> session = co_await requireSession(exitCode);
    if (!session)
        co_return exitCode;

    // Like the settings screen: stop the tunnel first; its failure never blocks the sign-out.
    // Only this user's own tunnel: the machine's tunnel may be another user's.
    std::optional<QString> stopFailure;
    // Holds the name to show when stopIfOwn() left somebody else's tunnel up, and stays empty
    // otherwise.
    std::optional<QString> othersTunnel;
    try {
        othersTunnel = co_await m_tunnel->stopIfOwn();
    } catch (const std::exception &e) {
        stopFailure = errorText(e);
    }
    if (stopFailure)
        Console::err(QStringLiteral("Le tunnel n'a pas pu être arrêté\u00a0: %1").arg(*stopFailure));
    if (othersTunnel)
        Console::out(QStringLiteral("Le tunnel VPN démarré par %1 reste connecté.").arg(*othersTunnel));

    std::optional<QString> failure;
    try {
        co_await m_auth->signOut();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    // The tunnel may already be down at this point, and a failed sign-out does not bring it back
    // up.
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    // The session was copied before signOut(), so the account can still be named here.
    Console::out(QStringLiteral("Déconnecté\u00a0: %1").arg(accountText(session->user)));
    co_return exitSuccess;
}

// Consent is looked up and stored by user id, so a second account on the same machine has to
// answer for itself. An account that has already accepted ends with success and does not see the
// notice again.
QCoro::Task<int> CliApp::consent()
{
    int exitCode = exitSuccess;
    const std::optional<AuthSession> session = co_await requireSession(exitCode);
    if (!session)
        co_return exitCode;
    VpnConsentService consentService(m_store.get());

    std::optional<QString> failure;
    bool consented = false;
    try {
        consented = co_await consentService.hasConsented(session->user.id);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    if (consented) {
        Console::out(QStringLiteral("Vous avez déjà accepté l'utilisation des données VPN."));
        co_return exitSuccess;
    }

    Console::out(consentNoticeForTerminal());
    // The accept option short-circuits the prompt but not the notice, which has been printed by
    // then. Without the option, anything but a confirmation stores nothing.
    if (!m_options.accept && !Console::confirm(QStringLiteral("Accepter et continuer\u202f?"))) {
        Console::err(QStringLiteral("Consentement non donné\u00a0: le VPN reste indisponible."));
        co_return exitNoConsent;
    }
    // The variable `failure` can be reused: it is empty here, since a failed read has already
    // returned.
    try {
        co_await consentService.accept(session->user.id);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    Console::out(QStringLiteral("Consentement enregistré."));
    co_return exitSuccess;
}

// The checks run in a fixed order: access to the helper, session, consent, then identity and
// registration, and last the tunnel. The exit status tells a script where it stopped:
// exitTunnelError for the first and last, exitNoConsent for missing consent, exitServiceError for
// the store or the preparation, and the code set by requireSession() for the session.
QCoro::Task<int> CliApp::connect()
{
    // A user the helper will never let in hears that first: signing in, consenting or a working
    // keychain cannot help them, joining the group can.
    if (tunnelHelperSocketClosedToUs(m_options.tunnelSocket)) {
        Console::err(tunnelHelperProblemText(TunnelHelperProblem::notAllowed));
        co_return exitTunnelError;
    }
    int exitCode = exitSuccess;
    const std::optional<AuthSession> session = co_await requireSession(exitCode);
    if (!session)
        co_return exitCode;

    std::optional<QString> failure;
    // Starts as false, the opposite of the hint in login(): here the answer decides whether the
    // tunnel may be started.
    bool consented = false;
    try {
        consented = co_await VpnConsentService(m_store.get()).hasConsented(session->user.id);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    if (!consented) {
        Console::err(noConsentText);
        co_return exitNoConsent;
    }

    // Progress goes to Console::err; Console::out gets a stage label only once the tunnel is up.
    Console::err(TunnelStatus::labelFor(TunnelStage::connecting));
    // The VPN screen's flow, told apart in two halves: identity, registration and configuration
    // fail as the services do, the tunnel as the helper does.
    DeviceIdentityService identityService(m_store.get());
    MerlonApi api(m_options.apiUrl);
    const std::unique_ptr<WireGuardService> wireGuard = makeWireGuard();
    // The flow borrows these objects by plain pointer. They are declared before it, so they are
    // destroyed after it, locals going in reverse order.
    VpnConnectionService flow(&identityService, &api, wireGuard.get(), m_auth.get());
    VpnConnectionService::Prepared prepared;
    try {
        prepared = co_await flow.prepare();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    // Returns before bringUp(), so a failed preparation never leads to a request for a tunnel with
    // an empty configuration.
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    try {
        co_await flow.bringUp(prepared.config);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::err(failureText(*failure));
        // Comes after the failure's own text: the user reads first what went wrong, then why the
        // network may be silent.
        tellTrafficHeldWithoutHelper();
        co_return exitTunnelError;
    }
    const Provisioning &provisioning = prepared.provisioning;

    // Read back by status(), which shows the address from it. The user id lets status() set aside
    // a record made under another account.
    LastConnection last;
    last.userId = session->user.id;
    last.deviceName = provisioning.device.name;
    last.assignedIp = provisioning.device.assignedIp;
    last.assignedIpv6 = provisioning.device.assignedIpv6;
    last.connectedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    try {
        // The tunnel is already up, so a record that cannot be saved is reported and the command
        // still succeeds.
        m_state.setLastConnection(last);
    } catch (const std::exception &e) {
        Console::err(errorText(e));
    }
    Console::out(TunnelStatus::labelFor(TunnelStage::connected));
    Console::out(VpnConnectionService::connectedMessage);
    Console::out(QStringLiteral("IP assignee: ") + provisioning.device.assignedIp);
    co_return exitSuccess;
}

// Called after a failed request in connect() and disconnect(). It prints nothing unless the
// tunnel's state says that traffic is held with no helper to answer.
void CliApp::tellTrafficHeldWithoutHelper() const
{
    // A helper that stopped under a tunnel left its protection holding every packet: a failed
    // request says so, and that only starting the service lifts it, as the window does.
    if (m_tunnel && m_tunnel->state().blockedWithoutHelper())
        Console::err(TunnelStatus::from(TunnelStage::disconnected, m_tunnel->state()).notice);
}

// Asks for neither a session nor consent, so being signed out does not stop a user from asking for
// the tunnel to go down.
QCoro::Task<int> CliApp::disconnect()
{
    std::optional<QString> failure;
    try {
        // The temporary service lives until the end of the full expression, and so across the
        // suspension of this co_await. Splitting the line needs a named variable to keep the
        // service alive.
        co_await makeWireGuard()->disconnect();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::err(failureText(*failure));
        tellTrafficHeldWithoutHelper();
        co_return exitTunnelError;
    }
    Console::out(TunnelStatus::labelFor(TunnelStage::disconnected));
    Console::out(VpnConnectionService::disconnectedMessage);
    co_return exitSuccess;
}

// Gathers everything first and prints afterwards, so the text and the JSON come from the same
// values. Being signed out is a state to report here and not an error. A store failure ends the
// command before any output, while a failing helper is shown as part of the status.
QCoro::Task<int> CliApp::status()
{
    if (const auto storeError = co_await openAuth()) {
        Console::err(keychainErrorText(*storeError));
        co_return exitServiceError;
    }
    // A copy, so it stays valid after m_auth is reset just below.
    const std::optional<AuthSession> session = m_auth->currentSession();
    // The status reads; it refreshes nothing while it watches.
    m_auth.reset();

    // Has three states: empty when nobody is signed in, which gives JSON null and no line of text,
    // and otherwise the stored yes or no.
    std::optional<bool> consented;
    std::optional<QString> deviceId;
    std::optional<QString> storeFailure;
    // Both reads share one try block, so a store that fails on the second leaves no half-filled
    // status: the command returns with the error.
    try {
        if (session)
            consented = co_await VpnConsentService(m_store.get()).hasConsented(session->user.id);
        // Read only: unlike `device`, a status never creates an identity.
        deviceId = co_await m_store->read(DeviceIdentityService::deviceIdKey);
        // An empty id counts as none, so the JSON shows null and the text shows a dash instead of
        // a blank.
        if (deviceId && deviceId->isEmpty())
            deviceId.reset();
    } catch (const std::exception &e) {
        storeFailure = errorText(e);
    }
    if (storeFailure) {
        Console::err(keychainErrorText(*storeFailure));
        co_return exitServiceError;
    }

    // Like the VPN screen: a stage query that fails counts as disconnected.
    TunnelStage stage = TunnelStage::disconnected;
    std::optional<QString> tunnelError;
    try {
        stage = co_await makeWireGuard()->currentStage();
    } catch (const std::exception &e) {
        // The stage keeps its starting value after an exception; the text is held for the output
        // and for the watch mode, which needs a working helper.
        tunnelError = errorText(e);
    }

    // The tunnel's one state, from the helper or, when it does not answer, from the marker it
    // left: a helper stopped under a tunnel leaves its protection holding every packet, and the
    // status says so and what lifts it, as the window and the tray do.
    const TunnelState tunnelState = m_tunnel->state();
    const TunnelStatus shown = TunnelStatus::from(stage, tunnelState);
    // Left empty unless traffic is blocked, so a reason without a block is never shown; the JSON
    // then has null.
    const QString blockedReason = shown.trafficBlocked ? m_tunnel->blockedReason() : QString();
    const bool trafficBlocked = shown.trafficBlocked;

    std::optional<LastConnection> last = m_state.lastConnection();
    // The record is dropped when nobody is signed in or when another account made it, so one
    // user's address does not appear in another's status.
    if (last && (!session || last->userId != session->user.id))
        last.reset();

    if (m_options.json) {
        // Unknown values are written as null, which is what a default QJsonValue() holds, and no
        // key is left out. "connected" needs both the connected stage and a status that holds the
        // tunnel, so the stage alone does not make it true.
        QJsonObject object{
            {QStringLiteral("signed_in"), bool(session)},
            {QStringLiteral("email"), session ? textOrNull(session->user.email) : QJsonValue()},
            {QStringLiteral("user_id"), session ? QJsonValue(session->user.id) : QJsonValue()},
            {QStringLiteral("consent"), consented ? QJsonValue(*consented) : QJsonValue()},
            {QStringLiteral("device_id"), textOrNull(deviceId)},
            {QStringLiteral("stage"), tunnelStageCode(stage)},
            {QStringLiteral("stage_label"), shown.label},
            {QStringLiteral("connected"), stage == TunnelStage::connected && shown.holdsTunnel},
            {QStringLiteral("traffic_blocked"), trafficBlocked},
            {QStringLiteral("blocked_reason"), textOrNull(blockedReason.isEmpty() ? std::nullopt
                                                                                  : std::optional(blockedReason))},
            {QStringLiteral("notice"), textOrNull(shown.notice.isEmpty() ? std::nullopt : std::optional(shown.notice))},
            {QStringLiteral("protection"), TunnelState::protectionCode(tunnelState.protection)},
            {QStringLiteral("reason"), textOrNull(tunnelState.reason.isEmpty() ? std::nullopt
                                                                               : std::optional(tunnelState.reason))},
            {QStringLiteral("lift"), QJsonArray::fromStringList(tunnelState.lift)},
            {QStringLiteral("helper_running"), tunnelState.helperAnswers()},
            {QStringLiteral("assigned_ip"), last ? QJsonValue(last->assignedIp) : QJsonValue()},
            {QStringLiteral("assigned_ipv6"), last ? textOrNull(last->assignedIpv6) : QJsonValue()},
            {QStringLiteral("tunnel_error"), textOrNull(tunnelError)},
        };
        Console::out(compactJson(object));
    } else {
        Console::out(QStringLiteral("Compte\u00a0: ")
                     + (session ? accountText(session->user) : QStringLiteral("non connecté")));
        // Tests whether an answer exists, not whether it is yes: the stored value is read inside,
        // through the dereference.
        if (consented)
            Console::out(QStringLiteral("Consentement\u00a0: ")
                         + (*consented ? QStringLiteral("accepté") : QStringLiteral("non accepté")));
        Console::out(QStringLiteral("Device ID: ") + deviceId.value_or(QStringLiteral("-")));
        Console::out(QStringLiteral("État\u00a0: ") + shown.label);
        if (!shown.notice.isEmpty())
            Console::out(shown.notice);
        // The hint needs a running helper that lists this switch among the ways to lift the block.
        // The command it names is carried out by the helper, so without one it would lead nowhere.
        if (shown.trafficBlocked && tunnelState.helperAnswers()
            && tunnelState.liftedBy(TunnelState::liftDisableAlwaysRequire))
            Console::out(QStringLiteral("Pour désactiver ce réglage\u00a0: «\u00a0merlon-vpn-cli settings "
                                        "always-require off\u00a0»."));
        if (!blockedReason.isEmpty() && tunnelState.helperAnswers())
            Console::out(QStringLiteral("Assistant tunnel\u00a0: ") + blockedReason);
        // The address is the tunnel's: once it is down, it is nobody's to show.
        const bool tunnelUp = stage == TunnelStage::connected || stage == TunnelStage::connecting
            || stage == TunnelStage::reconnect || stage == TunnelStage::preparing;
        // With a kept record, a stage of "reconnect" shows the address and a stage of
        // "disconnected" leaves the line out.
        if (last && tunnelUp)
            Console::out(QStringLiteral("IP assignee: ") + last->assignedIp);
        // The service's absence is the notice's subject when it left traffic blocked.
        if (tunnelError && !tunnelState.blockedWithoutHelper())
            Console::out(QStringLiteral("Assistant tunnel\u00a0: ") + *tunnelError);
    }

    // Without the watch option a failed stage query has been shown above as information, and the
    // command still ends with success.
    if (!m_options.watch)
        co_return exitSuccess;
    // Following the stages needs a helper that answers, so the failed query ends the command here,
    // after the status has been printed once.
    if (tunnelError)
        co_return exitTunnelError;
    co_return co_await watchStages();
}

// An empty setting name reads the settings, a given one changes that setting. Both branches fill
// `current` from the service's answer, so what is printed is what the service returned and not
// what the user asked for.
QCoro::Task<int> CliApp::settings()
{
    // The helper's settings are the machine's, not the account's: no session is needed.
    VpnSettingsService service(m_tunnel.get(), VpnSettingsService::hostsOf({m_options.backendUrl, m_options.apiUrl}));
    TunnelSettings current;
    try {
        if (m_options.settingName.isEmpty()) {
            current = co_await service.load();
        } else {
            // Only the named field is set. For `always-require off`, alwaysRequire becomes false
            // and the other two fields stay as constructed. The last branch takes every name not
            // matched before it, so a new setting needs its own test above that branch.
            TunnelSettingsChange change;
            if (m_options.settingName == QLatin1String("local-network"))
                change.allowLan = m_options.settingOn;
            else if (m_options.settingName == QLatin1String("always-require"))
                change.alwaysRequire = m_options.settingOn;
            else
                change.connectAtStartup = m_options.settingOn;
            current = co_await service.change(change);
        }
    } catch (const std::exception &e) {
        Console::err(errorText(e));
        co_return exitTunnelError;
    }
    // The JSON keys are fixed identifiers for scripts, while the text below uses the labels of
    // VpnSettingsService.
    if (m_options.json) {
        Console::out(compactJson(QJsonObject{{QStringLiteral("local_network"), current.allowLan},
                                             {QStringLiteral("always_require"), current.alwaysRequire},
                                             {QStringLiteral("connect_at_startup"), current.connectAtStartup}}));
        co_return exitSuccess;
    }
    const auto line = [](const QString &label, bool on) {
        Console::out(label + QStringLiteral("\u00a0: ") + (on ? QStringLiteral("activé") : QStringLiteral("désactivé")));
    };
    line(VpnSettingsService::allowLanLabel, current.allowLan);
    line(VpnSettingsService::alwaysRequireLabel, current.alwaysRequire);
    line(VpnSettingsService::connectAtStartupLabel, current.connectAtStartup);
    co_return exitSuccess;
}

// Prints a line for each visible change until the stage stream fails, which gives exitTunnelError,
// or SIGINT or SIGTERM arrives, which gives exitSuccess. The signal handlers are process-wide, as
// is the pipe they write to, so two watches must not run at once.
QCoro::Task<int> CliApp::watchStages()
{
    // The lambdas below capture it by copy; resolving one of those copies is what wakes the
    // co_await further down.
    Deferred<int> finished;
    auto wireGuard = makeWireGuard();
    // Has to stay in this frame during the wait: the connections below hang on the subscription
    // and end when it is destroyed.
    std::unique_ptr<TunnelStageSubscription> subscription = wireGuard->stageStream();
    const bool json = m_options.json;
    // One line per change of what the user reads: the stage, or the state under it. What is
    // compared is what would be printed: two stages with one label ("prepare" and "connecting"
    // both read "Connexion en cours") are one line of text but two lines of JSON, whichever
    // order the stage and the state under it arrive in.
    auto last = std::make_shared<std::optional<QString>>();
    // Shared, because print is copied into two lambdas. With plain captured values each copy would
    // keep its own stage and its own last text, and a repeated line would get through.
    auto stage = std::make_shared<TunnelStage>(TunnelStage::disconnected);
    // A QPointer turns null if the tunnel client is destroyed, and print then falls back to a
    // default state instead of following a dead pointer.
    const QPointer<TunnelComponent> tunnel(m_tunnel.get());
    auto print = [json, last, stage, tunnel] {
        const TunnelState state = tunnel ? tunnel->state() : TunnelState();
        const TunnelStatus shown = TunnelStatus::from(*stage, state);
        QString text;
        if (json)
            text = compactJson(
                QJsonObject{{QStringLiteral("stage"), tunnelStageCode(*stage)},
                            {QStringLiteral("stage_label"), shown.label},
                            {QStringLiteral("connected"), *stage == TunnelStage::connected && shown.holdsTunnel},
                            {QStringLiteral("traffic_blocked"), shown.trafficBlocked},
                            {QStringLiteral("protection"), TunnelState::protectionCode(state.protection)},
                            {QStringLiteral("reason"), state.reason.isEmpty() ? QJsonValue() : QJsonValue(state.reason)},
                            {QStringLiteral("lift"), QJsonArray::fromStringList(state.lift)}});
        else
            text = QStringLiteral("État\u00a0: ") + shown.label
                   + (shown.notice.isEmpty() ? QString() : QLatin1Char('\n') + shown.notice);
        // The last text starts out empty as an optional, which equals no string, so the first text
        // is printed in any case. If a stage signal and a state signal then give the same text,
        // the second one returns here.
        if (*last == text)
            return;
        *last = text;
        Console::out(text);
    };
    QObject::connect(subscription.get(), &TunnelStageSubscription::stage, [stage, print](TunnelStage value) {
        *stage = value;
        // The stage is stored first because print takes no argument and reads it from the shared
        // variable.
        print();
    });
    // The state passed by the signal is ignored: print asks the tunnel client for its state, so
    // both signals go through the same path.
    QObject::connect(subscription.get(), &TunnelStageSubscription::state, [print](const TunnelState &) { print(); });
    QObject::connect(subscription.get(), &TunnelStageSubscription::failed,
                     [finished](const QString &message) mutable {
                         Console::err(QStringLiteral("Assistant tunnel\u00a0: ") + message);
                         finished.resolve(exitTunnelError);
                     });

    // The pipe must exist before the handlers are installed, as they write to its second end.
    // O_NONBLOCK keeps the handler from blocking and lets the draining loop end; O_CLOEXEC keeps
    // the descriptors out of programs started from here.
    if (::pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Console::err(QStringLiteral("Impossible de suivre les signaux."));
        co_return exitServiceError;
    }
    QSocketNotifier notifier(g_interruptPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [finished]() mutable {
        char buffer[16];
        // Empties the pipe so the notifier does not fire again for old bytes. Two quick signals
        // leave two bytes, taken by one read; the next read finds nothing, returns -1 and ends the
        // loop.
        while (::read(g_interruptPipe[0], buffer, sizeof buffer) > 0) {
        }
        // An interrupt is the normal way to leave the watch, hence the success status.
        finished.resolve(exitSuccess);
    });
    // Zeroed, so sa_flags is 0: the handler stays installed after the first signal, and no option
    // is set by leftover memory.
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // The earlier dispositions are kept so that both signals act as before once the watch is over.
    struct sigaction previousInt, previousTerm;
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);

    // The event loop runs while this waits, delivering the stage signals and the pipe's bytes.
    const int code = co_await finished;

    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    // The order of the clean-up counts. The old handlers are back first, so no signal writes to a
    // closed pipe, and the notifier is off before the descriptor it watches is closed.
    notifier.setEnabled(false);
    ::close(g_interruptPipe[0]);
    ::close(g_interruptPipe[1]);
    // Descriptor numbers are reused by the system; -1 keeps a later write from landing in an
    // unrelated file.
    g_interruptPipe[0] = g_interruptPipe[1] = -1;
    co_return code;
}

// Replaces the device's keys and prints the new identity. It asks for no session, and everything
// up to the service call can be cancelled without a change.
QCoro::Task<int> CliApp::regenerateKeys()
{
    // The yes option skips the explanation together with the question, which suits scripts;
    // otherwise both texts are shown before the prompt.
    if (!m_options.yes) {
        Console::err(regenerateTitle);
        Console::err(regenerateText);
        if (!Console::confirm(QStringLiteral("Regénerer\u202f?"))) {
            Console::err(QStringLiteral("Annulé\u00a0: les clefs n'ont pas changé."));
            co_return exitCancelled;
        }
    }
    DeviceIdentityService identityService(m_store.get());
    std::optional<QString> failure;
    DeviceIdentity identity;
    try {
        identity = co_await identityService.regenerateKeys();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    Console::out(QStringLiteral("Clefs WireGuard regenerees"));
    Console::out(QStringLiteral("Device ID: ") + identity.deviceId);
    // Only the public key and the device id are printed; the private key stays out of the output.
    Console::out(QStringLiteral("Clé publique\u00a0: ") + identity.publicKey);
    co_return exitSuccess;
}

// Works without a session, since the identity belongs to the device and not to the account.
QCoro::Task<int> CliApp::device()
{
    // Like opening the settings screen: an identity is created when none is stored.
    DeviceIdentityService identityService(m_store.get());
    std::optional<QString> failure;
    DeviceIdentity identity;
    try {
        identity = co_await identityService.getOrCreate();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::err(failureText(*failure));
        co_return exitServiceError;
    }
    if (m_options.json) {
        Console::out(compactJson(QJsonObject{{QStringLiteral("device_id"), identity.deviceId},
                                             {QStringLiteral("public_key"), identity.publicKey}}));
    } else {
        Console::out(QStringLiteral("Device ID: ") + identity.deviceId);
        Console::out(QStringLiteral("Clé publique\u00a0: ") + identity.publicKey);
    }
    co_return exitSuccess;
}

// Works in two parts: the first saves or reads the choice, the second opens the store to tell
// which one is in service. The two can differ, as when the file is chosen and a keychain answers.
// A choice that cannot be saved returns before the second part.
QCoro::Task<int> CliApp::store()
{
    FileSecureStore *file = m_store->fileStore();
    // The choice is read and written by static functions that take this folder, so both use the
    // same place as the file store itself.
    const QString folder = file->folder();
    std::optional<QString> failure;

    if (m_options.storeChoice == QLatin1String("file")) {
        try {
            ChosenSecureStore::chooseFileStore(folder, true);
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        if (failure) {
            Console::err(*failure);
            co_return exitServiceError;
        }
        Console::out(QStringLiteral("Stockage choisi\u00a0: fichier %1").arg(file->filePath()));
        Console::err(fileStoreWarning(file->filePath()));
    } else if (m_options.storeChoice == QLatin1String("keychain")) {
        // The file's entries must reach the keychain first; open() moves them when it answers.
        SecureStoreKind kind = SecureStoreKind::file;
        // The kind starts as "file", so a switch with entries to move goes on only if open()
        // reports the keychain. With an empty file open() is not called here, and the false flag
        // lets the switch through.
        bool fileHoldsEntries = false;
        try {
            fileHoldsEntries = !file->entries().isEmpty();
            if (fileHoldsEntries)
                kind = co_await m_store->open();
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        // Entries and an answering keychain pass, and so does an empty file. Entries with only the
        // file store open, or an exception, stop here, and the choice is left as it was.
        if (failure || (fileHoldsEntries && kind == SecureStoreKind::file)) {
            Console::err(QStringLiteral("Aucun trousseau ne répond\u00a0: les secrets gardés dans %1 n'ont "
                                        "nulle part où aller. Le stockage dans un fichier reste choisi.")
                             .arg(file->filePath()));
            if (failure)
                Console::err(*failure);
            co_return exitServiceError;
        }
        try {
            // Comes last: if the choice were withdrawn before the entries had moved, they would
            // stay behind in a file that is no longer chosen.
            ChosenSecureStore::chooseFileStore(folder, false);
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        if (failure) {
            Console::err(*failure);
            co_return exitServiceError;
        }
        Console::out(QStringLiteral("Stockage choisi\u00a0: trousseau (Secret Service)"));
    } else {
        // No choice was given, so this only reads the one in force and changes nothing.
        Console::out(ChosenSecureStore::fileStoreChosen(folder)
                         ? QStringLiteral("Stockage choisi\u00a0: fichier %1 quand aucun trousseau ne répond")
                               .arg(file->filePath())
                         : QStringLiteral("Stockage choisi\u00a0: trousseau (Secret Service)"));
    }

    // `failure` is empty again at this point, because each branch above returns when it is set.
    SecureStoreKind kind = SecureStoreKind::keychain;
    try {
        kind = co_await m_store->open();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        Console::out(QStringLiteral("En service\u00a0: aucun"));
        Console::err(failureText(*failure));
        // When a choice was given, it has been saved, and a store that does not open is only
        // reported. When none was given, the question was which store works, so the same failure
        // is an error.
        co_return m_options.storeChoice.isEmpty() ? exitServiceError : exitSuccess;
    }
    if (kind == SecureStoreKind::file) {
        Console::out(QStringLiteral("En service\u00a0: fichier %1").arg(file->filePath()));
    } else {
        Console::out(QStringLiteral("En service\u00a0: trousseau (Secret Service)"));
        // Explains why the two lines above disagree: the file was chosen, yet the keychain is the
        // one in service.
        if (m_options.storeChoice == QLatin1String("file"))
            Console::err(QStringLiteral(
                "Un trousseau répond ici\u00a0: il reste en service tant qu'il répond, et le fichier ne sert "
                "que sans lui. Les entrées du trousseau ne sont pas copiées dans le fichier\u00a0: là où "
                "aucun trousseau ne répond, connectez-vous de nouveau (merlon-vpn-cli login EMAIL)."));
    }
    co_return exitSuccess;
}

} // namespace merlon::cli
