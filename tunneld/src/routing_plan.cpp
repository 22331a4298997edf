/*
 * Turns a tunnel configuration into a routing plan and carries out its interface part.
 * planRouting() records each step twice, as a line of ip batch text and as structured data;
 * applyRouting() acts on the data and uses the text only to name the step that failed. Both must
 * therefore keep the same order: addresses, MTU, link up, routes. The policy rules are only
 * planned here, not applied.
 */
#include "routing_plan.h"

#include <linux/rtnetlink.h>

#include <QSet>

#include <algorithm>
#include <cstring>

namespace tunneld {

RoutingPlan planRouting(const TunnelConfig &config, const QString &ifname)
{
    RoutingPlan plan;
    const QByteArray dev = ifname.toLatin1();
    QByteArray &b = plan.ipBatch;
    plan.addresses = config.addresses;
    if (config.mtu)
        plan.mtu = int(*config.mtu);
    for (const IpPrefix &a : config.addresses)
        b += "address add " + a.toString().toLatin1() + " dev " + dev + '\n';
    if (config.mtu)
        b += "link set dev " + dev + " mtu " + QByteArray::number(*config.mtu) + '\n';
    // The link must be up before the routes, since the kernel refuses routes through a device that
    // is down.
    b += "link set dev " + dev + " up\n";

    QList<IpPrefix> routes;
    for (const PeerConfig &p : config.peers)
        routes << p.allowedIps;
    // Most specific first, as wg-quick does; the same network listed twice is
    // routed once ("replace" would accept it, but there is no point).
    std::stable_sort(routes.begin(), routes.end(), [](const IpPrefix &x, const IpPrefix &y) { return x.prefix > y.prefix; });
    QSet<QString> seen;
    bool full[2] = {false, false};
    for (const IpPrefix &r : routes) {
        const QString net = r.networkString();
        if (seen.contains(net))
            continue;
        seen << net;
        RouteDestination dest;
        dest.v6 = r.v6;
        dest.prefix = r.prefix;
        // A default route goes into the tunnel's own table, so the one in the main table isn't
        // replaced.
        dest.table = r.prefix != 0 ? uint32_t(RT_TABLE_MAIN) : RoutingPlan::kTable;
        // Copies only the leading prefix bits, leaving out host bits: for a /20, a third byte of
        // 0xAB contributes 0xA0.
        for (int bit = 0; bit < r.prefix; ++bit)
            if (r.bytes[bit / 8] & (0x80u >> (bit % 8)))
                dest.network[bit / 8] |= uint8_t(0x80u >> (bit % 8));
        plan.destinations << dest;
        if (r.prefix != 0) {
            b += "route replace " + net.toLatin1() + " dev " + dev + '\n';
            continue;
        }
        full[r.v6] = true;
        b += "route replace " + net.toLatin1() + " dev " + dev + " table " + QByteArray::number(RoutingPlan::kTable) + '\n';
    }
    for (const bool v6 : {false, true}) {
        if (!full[v6])
            continue;
        // Consults the main table but disregards results of prefix length 0, so specific routes
        // such as the local network's still apply while its default route doesn't.
        PolicyRule suppress;
        suppress.v6 = v6;
        suppress.priority = RoutingPlan::kSuppressPriority;
        suppress.table = RT_TABLE_MAIN;
        suppress.suppressPrefixLength = 0;
        // Inverted match: packets without the mark use the tunnel's table, and marked ones pass
        // this rule by.
        PolicyRule tunnel;
        tunnel.v6 = v6;
        tunnel.priority = RoutingPlan::kTunnelPriority;
        tunnel.table = RoutingPlan::kTable;
        tunnel.fwmark = RoutingPlan::kFwmark;
        tunnel.invert = true;
        plan.rules << tunnel << suppress;
    }
    plan.fullTunnel = full[0] || full[1];
    plan.fullTunnelV4 = full[0];
    return plan;
}

// Stops at the first failure and returns its text, leaving earlier steps in place; an empty string
// means success.
QString applyRouting(const RoutingPlan &plan, int ifindex)
{
    const QList<QByteArray> steps = plan.ipBatch.split('\n');
    // Index of the batch line for the current step. It advances only after success, so failed()
    // quotes the line that went wrong; a step added to one function needs its counterpart in the
    // other.
    qsizetype step = 0;
    const auto failed = [&](int err) {
        return QStringLiteral("“%1”: %2")
            .arg(QString::fromLatin1(steps.value(step)), QString::fromLocal8Bit(std::strerror(err)));
    };
    for (const IpPrefix &address : plan.addresses) {
        if (const int err = addAddress(ifindex, address); err != 0)
            return failed(err);
        ++step;
    }
    if (plan.mtu) {
        if (const int err = setLinkMtu(ifindex, *plan.mtu); err != 0)
            return failed(err);
        ++step;
    }
    if (const int err = setLinkUp(ifindex); err != 0)
        return failed(err);
    ++step;
    for (const RouteDestination &dest : plan.destinations) {
        if (const int err = replaceDeviceRoute(ifindex, dest); err != 0)
            return failed(err);
        ++step;
    }
    return {};
}

} // namespace tunneld
