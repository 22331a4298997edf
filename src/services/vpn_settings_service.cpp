/*
 * Gives the settings screen and other callers a way to read and change the tunnel's settings
 * through a TunnelComponent they don't own. Each load and change looks the component up again
 * through its guarded pointer, so one destroyed since construction leads to unavailableText. The
 * component's errors are turned into MerlonError here, and its settingsChanged signal is passed on
 * as changed.
 */
#include "vpn_settings_service.h"

#include "app_context.h"
#include "merlon_build_settings.h"

namespace merlon {

VpnSettingsService::VpnSettingsService(TunnelComponent *tunnel,
                                       std::optional<QStringList> signInHosts, QObject *parent)
    : QObject(parent), m_tunnel(tunnel ? tunnel : appContext().tunnel),
      m_tunnelGiven(tunnel != nullptr),
      m_signInHosts(signInHosts ? *signInHosts : defaultSignInHosts())
{
    if (m_tunnel)
        connect(m_tunnel, &TunnelComponent::settingsChanged, this, &VpnSettingsService::changed);
}

TunnelComponent *VpnSettingsService::tunnel() const
{
    return m_tunnel.data();
}

QStringList VpnSettingsService::hostsOf(const QList<QUrl> &urls)
{
    QStringList out;
    for (const QUrl &url : urls) {
        if (!url.isValid() || url.host().isEmpty())
            continue;
        // An explicit port wins over the fallback: an https URL for the host api gives "api:443",
        // and with port 8443 it gives "api:8443".
        const int fallback = url.scheme() == QLatin1String("http") ? 80 : 443;
        // QUrl gives an IPv6 host without brackets; they are put back so the port stays separable,
        // as in "[::1]:443".
        const QString host = url.host().contains(u':') ? u'[' + url.host() + u']' : url.host();
        const QString entry = host + u':' + QString::number(url.port(fallback));
        if (!out.contains(entry))
            out << entry;
    }
    return out;
}

QStringList VpnSettingsService::defaultSignInHosts()
{
    return hostsOf({QUrl(QString::fromUtf8(settings::backendUrl)),
                    QUrl(QString::fromUtf8(settings::apiBaseUrl))});
}

QCoro::Task<TunnelSettings> VpnSettingsService::load()
{
    TunnelComponent *component = tunnel();
    if (!component)
        throw MerlonError(unavailableText);
    try {
        co_return co_await component->settings();
    } catch (const TunnelComponentError &) {
        throw MerlonError(unavailableText);
    }
}

QCoro::Task<TunnelSettings> VpnSettingsService::change(TunnelSettingsChange change)
{
    TunnelComponent *component = tunnel();
    if (!component)
        throw MerlonError(unavailableText);
    // The hosts travel in the same request as the switch, replacing whatever the caller put in
    // alwaysRequireHosts.
    if (change.alwaysRequire)
        change.alwaysRequireHosts = m_signInHosts;
    try {
        co_return co_await component->changeSettings(std::move(change));
    } catch (const TunnelComponentError &e) {
        throw MerlonError(refusedPrefix + e.message());
    }
}

} // namespace merlon
