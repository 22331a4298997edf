// The leak protection of a tunnel kept for the next start, put in force while the helper starts
// and before it tells its service manager it is ready. At boot the service is ordered before
// network-pre.target, so no interface has an address yet: once this has returned, the first
// address any interface gets is already held to the tunnel, and services that start with the
// network cannot talk in the clear before the tunnel is up.
//
// The table is the one the tunnel's own start puts in place, with WireGuard's UDP let out to the
// endpoints that are IP literals; an endpoint given by name is held until the start has resolved
// it, which replaces this table in one transaction. A table already in force (a restart, an
// upgrade: the kernel kept the earlier run's) is left as it is, since it may let out more of
// what the tunnel needs.
#pragma once

#include <QString>

namespace tunneld {

struct TunnelConfig;

// Waits for nftables (bounded by the firewall's own time-out). Returns the error, empty on success.
[[nodiscard]] QString guardKeptTunnel(const QString &nftables, const TunnelConfig &config,
                                      const QString &interfaceName, uint32_t fwmark);

} // namespace tunneld
