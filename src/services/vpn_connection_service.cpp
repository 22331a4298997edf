#include "vpn_connection_service.h"

#include "auth_client.h"
#include "device_identity_service.h"
#include "device_name.h"
#include "device_registration.h"
#include "errors.h"
#include "merlon_api.h"
#include "wireguard_service.h"

namespace merlon {

VpnConnectionService::VpnConnectionService(DeviceIdentityService *identity, MerlonApi *api,
                                           WireGuardService *wireGuard, QPointer<AuthClient> auth)
    : m_identity(identity), m_api(api), m_wireGuard(wireGuard), m_auth(std::move(auth))
{
}

QCoro::Task<VpnConnectionService::Prepared> VpnConnectionService::prepare(TokenSource fallbackToken)
{
    if (!m_identity || !m_api)
        throw MerlonError(storeUnavailable);
    // This device's identity, made on first use.
    const DeviceIdentity identity = co_await m_identity->getOrCreate();
    // Register the device and learn its tunnel addresses and server, with a token good now:
    // the client refreshes first when it is due (after a suspend, Qt's timers have not caught
    // up yet), and once more when the service refuses the token all the same.
    const QString heldToken = !m_auth && fallbackToken ? fallbackToken() : QString();
    Prepared prepared;
    prepared.provisioning =
        co_await registerDevice(*m_api, m_auth.data(), heldToken, identity.deviceId,
                                buildDefaultDeviceName(), identity.publicKey);
    // The configuration text, with the private key that never left this machine.
    prepared.config = prepared.provisioning.wireGuardConfig(identity.privateKey);
    co_return prepared;
}

QCoro::Task<void> VpnConnectionService::bringUp(QString config)
{
    // The helper brings the tunnel up; this returns once it is connected.
    co_await m_wireGuard->connect(std::move(config));
}

QCoro::Task<Provisioning> VpnConnectionService::connect(TokenSource fallbackToken)
{
    Prepared prepared = co_await prepare(std::move(fallbackToken));
    co_await bringUp(std::move(prepared.config));
    co_return std::move(prepared.provisioning);
}

QCoro::Task<void> VpnConnectionService::disconnect()
{
    // Returns once the helper has torn the tunnel down.
    co_await m_wireGuard->disconnect();
}

} // namespace merlon
