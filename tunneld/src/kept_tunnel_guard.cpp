/*
 * Applies the firewall plan of a kept tunnel and waits for the result, turning an asynchronous
 * call into a blocking one. It returns early with no error when a table is present or the plan
 * needs none. A SystemError while planning becomes the returned text.
 */
#include "kept_tunnel_guard.h"

#include "firewall.h"
#include "system_tools.h"
#include "tunnel_config.h"

#include <QEventLoop>
#include <QtDebug>

#include <optional>

namespace tunneld {

QString guardKeptTunnel(const QString &nftables, const TunnelConfig &config,
                        const QString &interfaceName, uint32_t fwmark)
{
    Firewall firewall(nftables);
    if (firewall.present())
        return {};
    QStringList endpoints;
    for (const PeerConfig &peer : config.peers)
        if (peer.endpoint.hostIsIp)
            endpoints << peer.endpoint.toString();
    FirewallPlan plan;
    try {
        plan = firewallPlanFor(config, interfaceName, endpoints, fwmark);
    } catch (const SystemError &e) {
        return e.message();
    }
    if (!plan.needsTable())
        return {};
    QEventLoop loop;
    std::optional<QString> outcome;
    firewall.apply(plan, [&](const QString &error) {
        outcome = error;
        loop.quit();
    });
    // The callback may already have run inside apply(); its quit() would then precede exec(), and
    // the loop would wait with nothing left to end it.
    if (!outcome)
        loop.exec();
    if (outcome->isEmpty())
        qInfo().noquote() << "leak protection of the kept tunnel in force before the network is "
                             "configured";
    return *outcome;
}

} // namespace tunneld
