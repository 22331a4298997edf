// Direct rtnetlink requests for the few changes that must be exact: policy
// rules (added and removed by their full description, priority included, so
// the helper never removes a look-alike rule of someone else) and interfaces
// (created by kind, deleted by index so a renamed or re-created interface of
// the same name is never hit). Each call sends one request in the helper's
// current network namespace and waits for the kernel's acknowledgement, which
// the kernel gives at once; no program is started.
#pragma once

#include "tunnel_config.h"

#include <QJsonObject>
#include <QString>

#include <QByteArray>
#include <QList>

#include <array>
#include <cstdint>
#include <optional>

namespace tunneld {

// One policy routing rule as the helper adds it.
struct PolicyRule {
    bool v6 = false;
    uint32_t priority = 0;
    uint32_t table = 0;
    std::optional<uint32_t> fwmark; // matched with the full mask
    bool invert = false;            // "not": the rule applies when the selector does NOT match
    std::optional<uint32_t> suppressPrefixLength;

    // "-4 rule pref 32764 not fwmark 51820 table 51820", for logs and errors.
    [[nodiscard]] QString toString() const;
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static std::optional<PolicyRule> fromJson(const QJsonObject &json);
    bool operator==(const PolicyRule &) const = default;
};

// The netlink message (header included) that adds or deletes the rule. Pure;
// exposed so tests can check what is sent.
[[nodiscard]] QByteArray ruleMessage(const PolicyRule &rule, bool add, uint32_t sequence);

// 0 on success, else a positive errno value (EEXIST when an identical rule is
// there already, ENOENT when deleting a rule that is not).
[[nodiscard]] int addRule(const PolicyRule &rule);
[[nodiscard]] int deleteRule(const PolicyRule &rule);

// One destination of routes in one routing table: what `route replace`
// overwrites when a route of the same key is there.
struct RouteDestination {
    bool v6 = false;
    std::array<uint8_t, 16> network{}; // host bits cleared
    int prefix = 0;
    uint32_t table = 0;
    bool operator==(const RouteDestination &) const = default;
};

// The routes in dest.table to exactly dest (not covered or covering ones), as
// the kernel describes them: RTM_NEWROUTE messages that restoreRoute() can
// give back. Empty with *error set when the kernel cannot be asked.
[[nodiscard]] QList<QByteArray> routesTo(const RouteDestination &dest, int *error = nullptr);
// Adds the route a routesTo() message describes. 0 or errno: EEXIST when a
// route of the same key is there (it was never displaced, or something else
// took its place since), EINVAL for a message that is not such a route.
[[nodiscard]] int restoreRoute(const QByteArray &message);
// True when the message describes a route through a gateway (put back after
// the routes it may depend on).
[[nodiscard]] bool routeHasGateway(const QByteArray &message);
// The index of the interface the route goes out of, 0 when it names none.
[[nodiscard]] int routeInterface(const QByteArray &message);

// Creates an interface of the given link kind ("wireguard"). 0 or errno;
// EOPNOTSUPP means the kernel does not know that kind.
[[nodiscard]] int createLink(const QString &name, const QByteArray &kind);
// Deletes the interface with that index. 0 or errno (ENODEV when gone).
[[nodiscard]] int deleteLink(int ifindex);
// What `ip address add`, `ip link set mtu`, `ip link set up` and `ip route replace NET dev
// NAME [table T]` send, for the tunnel's own device. 0 or errno (EEXIST for an address that is
// there already).
[[nodiscard]] int addAddress(int ifindex, const IpPrefix &address);
[[nodiscard]] int setLinkMtu(int ifindex, int mtu);
[[nodiscard]] int setLinkUp(int ifindex);
[[nodiscard]] int replaceDeviceRoute(int ifindex, const RouteDestination &dest);
// The message replaceDeviceRoute() sends. Pure; exposed so tests can check what is sent.
[[nodiscard]] QByteArray deviceRouteMessage(int ifindex, const RouteDestination &dest, uint32_t sequence);
// Removes an address (as configured, host bits kept) from the interface, with the local and
// prefix routes the kernel made for it. 0 or errno (EADDRNOTAVAIL when it is not there).
[[nodiscard]] int deleteAddress(int ifindex, const IpPrefix &address);
// Takes the interface with that index down: the kernel drops every route through it at
// once (both families), long before a tun device's own removal is done. 0 or errno.
[[nodiscard]] int setLinkDown(int ifindex);

// An interface's packet counters, as the kernel keeps them (IFLA_STATS64).
struct LinkStatistics {
    quint64 rxPackets = 0;
    quint64 txPackets = 0;
    quint64 txDropped = 0;
    quint64 txErrors = 0;
};
// Nothing when the interface is gone or the kernel cannot be asked.
[[nodiscard]] std::optional<LinkStatistics> linkStatistics(int ifindex);

// The kernel driver behind an interface ("tun", "wireguard", "veth",
// "dummy", ...), empty when it has none or does not exist.
[[nodiscard]] QString interfaceDriver(const QString &name);

} // namespace tunneld
