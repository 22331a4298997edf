// merlon-vpn-cli's commands, on the app's own services, used the way the screens use
// them: AuthClient over the keychain (the GUI's session), VpnConsentService, DeviceIdentityService,
// and for connect the VPN screen's own flow, VpnConnectionService, over the tunnel helper's
// client. The CLI links the services library, never the App library or Qt Quick.
//
// The system extension channel has no host window here: the CLI installs the host's own
// handler (LinuxExtensionManager: "activate" succeeds once the helper answers on its socket) on
// a messenger of its own. Outcome and error texts are the app's; each command ends with one of
// the exit codes of exit_codes.h. Nothing secret is printed: never a token, a password or the
// private key.
#pragma once

#include "cli_options.h"
#include "cli_state.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace merlon {
class AuthClient;
struct AuthSession;
class ChosenSecureStore;
class TunnelClient;
class WireGuardService;
namespace engine {
class BinaryMessenger;
}
} // namespace merlon

namespace merlon::cli {

class CliApp {
public:
    explicit CliApp(CliOptions options);
    ~CliApp();
    CliApp(const CliApp &) = delete;
    CliApp &operator=(const CliApp &) = delete;

    // Runs the command; gives the exit code.
    QCoro::Task<int> run();

private:
    QCoro::Task<int> login();
    QCoro::Task<int> logout();
    QCoro::Task<int> consent();
    QCoro::Task<int> connect();
    QCoro::Task<int> disconnect();
    // After a failed request: the notice of a block the stopped helper left, if it left one.
    void tellTrafficHeldWithoutHelper() const;
    QCoro::Task<int> status();
    QCoro::Task<int> regenerateKeys();
    QCoro::Task<int> device();
    QCoro::Task<int> store();
    QCoro::Task<int> settings();

    // A failure as the user reads it: the store's advice, named as such, when no store can be
    // used on this machine.
    [[nodiscard]] QString failureText(const QString &reason) const;
    // Starts the authentication client on the kept session. Gives the keychain's error text
    // when the kept session cannot be read at all (the client would then look signed out).
    QCoro::Task<std::optional<QString>> openAuth();
    // openAuth, then the session; prints why and sets `exitCode` when there is none.
    QCoro::Task<std::optional<AuthSession>> requireSession(int &exitCode);
    // Follows stage events until SIGINT or SIGTERM (exit 0) or until they fail (exit 6).
    QCoro::Task<int> watchStages();
    [[nodiscard]] std::unique_ptr<WireGuardService> makeWireGuard();

    CliOptions m_options;
    CliState m_state;
    std::unique_ptr<ChosenSecureStore> m_store;
    std::unique_ptr<engine::BinaryMessenger> m_messenger;
    std::unique_ptr<TunnelClient> m_tunnel;
    std::unique_ptr<AuthClient> m_auth;
};

} // namespace merlon::cli
