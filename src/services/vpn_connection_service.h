// The connect flow of this device, the same from the VPN screen and from the command line.
//
// connect runs the whole chain every time: the device identity (made on first use), the
// registration of the device with the fixed device name and a token good now (registerDevice:
// refreshed when due, and once more when the service refuses it), the WireGuard
// configuration built with the private key (which never leaves this machine), then the tunnel
// service's connect, which returns once the tunnel is up. prepare and bringUp are its two
// halves, for a caller that tells the user which side failed (the service's or the tunnel's);
// connect is prepare then bringUp. disconnect asks the tunnel service to stop and returns once
// the helper has torn the tunnel down.
//
// The service owns none of its collaborators; they must outlive every operation that runs on
// it. Failures reach the caller as the services raised them (their text is the user's); nothing
// is retried or undone here.
#pragma once

#include "provisioning.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>

namespace merlon {

class AuthClient;
class DeviceIdentityService;
class MerlonApi;
class WireGuardService;

class VpnConnectionService {
public:
    // What a registration gave: the server and addresses, and the configuration to start.
    struct Prepared {
        Provisioning provisioning;
        QString config;
    };

    // Gives the token to send when there is no client, asked at the moment of the registration.
    using TokenSource = std::function<QString()>;

    // The outcome of a connect and of a disconnect, as the screen and the command line show it.
    static inline const QString connectedMessage =
        QStringLiteral("Votre connection est s\u00e9curis\u00e9e et non censur\u00e9e");
    static inline const QString disconnectedMessage =
        QStringLiteral("Votre connection n'est pas s\u00e9curis\u00e9e");
    // A connect where no secure store was given (a program set up without one).
    static inline const QString storeUnavailable =
        QStringLiteral("Le stockage s\u00e9curis\u00e9 n'est pas disponible.");

    // `identity` and `api` may be null: the flow then fails with storeUnavailable
    // before it touches anything. Without `auth`, prepare sends the token its source gives as it
    // stands.
    VpnConnectionService(DeviceIdentityService *identity, MerlonApi *api,
                         WireGuardService *wireGuard, QPointer<AuthClient> auth);

    // Identity, registration (with the client's token, or `fallbackToken`'s without a client)
    // and configuration. Raises the identity store's, the client's or the provisioning API's
    // error.
    [[nodiscard]] QCoro::Task<Prepared> prepare(TokenSource fallbackToken = {});
    // Starts the tunnel with the prepared configuration; raises the tunnel service's error.
    [[nodiscard]] QCoro::Task<void> bringUp(QString config);
    // prepare, then bringUp; gives the registration's answer.
    [[nodiscard]] QCoro::Task<Provisioning> connect(TokenSource fallbackToken = {});
    [[nodiscard]] QCoro::Task<void> disconnect();

private:
    DeviceIdentityService *m_identity;
    MerlonApi *m_api;
    WireGuardService *m_wireGuard;
    QPointer<AuthClient> m_auth;
};

} // namespace merlon
