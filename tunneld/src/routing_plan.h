// What the helper changes in the routing of its network namespace for one
// tunnel, worked out in advance as data so it is applied in one go and can be
// checked by tests without touching the system.
//
// Addresses, MTU, link state and routes are set over netlink from the
// helper itself, a request each (the plan also says them as `ip -batch`
// text). A full tunnel (0.0.0.0/0 or ::/0) is routed the way wg-quick does it, per family: the default route
// goes into table kTable, the device marks its own packets with kFwmark, one
// rule sends unmarked traffic to kTable and one lets the main table win for
// everything but its default route. The rules carry fixed priorities so the
// helper can later remove exactly these rules and never a look-alike.
//
// A route replaced by the batch may belong to someone else (the LAN's own
// route, a static route, another tunnel's default in kTable): the plan names
// every destination it writes to, so those routes can be saved before and put
// back after.
#pragma once

#include "rtnetlink.h"
#include "tunnel_config.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tunneld {

struct RoutingPlan {
    static constexpr uint32_t kFwmark = 51820;
    static constexpr uint32_t kTable = 51820;
    static constexpr uint32_t kSuppressPriority = 32764;
    static constexpr uint32_t kTunnelPriority = 32765;

    // What the device gets, in this order: its addresses, its MTU, up, then a route to each
    // of `destinations`. ipBatch says the same as `ip -batch` text, a line per step (what an
    // error names); applyRouting() sends it as netlink requests.
    QList<IpPrefix> addresses;
    std::optional<int> mtu;
    QByteArray ipBatch;
    QList<PolicyRule> rules;  // to add after the batch, in this order
    // Where the batch puts routes: a route of someone else's there is
    // overwritten, so it is saved first and put back at teardown.
    QList<RouteDestination> destinations;
    bool fullTunnel = false;  // rules route by kFwmark, IPv4 needs src_valid_mark
    bool fullTunnelV4 = false;
};

[[nodiscard]] RoutingPlan planRouting(const TunnelConfig &config, const QString &ifname);

// Gives the device with that index the plan's addresses, MTU, link state and routes (not the
// rules): one netlink request each, answered at once; no program runs. Empty on success, else
// the step that failed and why.
[[nodiscard]] QString applyRouting(const RoutingPlan &plan, int ifindex);

} // namespace tunneld
