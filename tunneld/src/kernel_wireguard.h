// The kernel's WireGuard, driven with the same UAPI text the helper sends to
// wireguard-go, so the tunnel logic does not care which one runs.
//
// When `ip link add NAME type wireguard` works (createLink() over netlink), the
// helper uses the kernel device and talks to it through `wg`: a UAPI "set"
// request becomes `wg setconf NAME /dev/stdin` (or `wg addconf` for a change
// that does not replace the peers) with the equivalent configuration text on
// standard input, never in a file; a UAPI "get" becomes `wg show NAME dump`,
// translated back into UAPI reply lines. Otherwise the helper falls back to
// wireguard-go. The translations are pure functions so tests can check what
// the kernel path would send on machines without the module.
#pragma once

#include <QByteArray>
#include <QString>

namespace tunneld {

// What `wg` would be given for a UAPI "set" request: the command ("setconf"
// when the request replaces the peers, else "addconf") and the configuration
// text (holds the private key: never log it). An empty command means the
// request cannot be expressed (unknown key); nothing must then be sent.
struct WgConfCommand {
    QByteArray command;
    QByteArray text;
};
[[nodiscard]] WgConfCommand wgConfFromUapiSet(const QByteArray &uapiSet);

// `wg show NAME dump` output as the lines of a UAPI "get" reply, ending with
// "errno=0" and a blank line (or "errno=-5" when the dump cannot be read).
[[nodiscard]] QByteArray uapiReplyFromWgDump(const QByteArray &dump);

// Sends one UAPI request to the kernel device NAME through the `wg` program
// at wgTool and returns the UAPI-style reply. Never throws; a failure gives a
// reply with a negative errno.
[[nodiscard]] QByteArray kernelWireGuardRequest(const QString &wgTool, const QString &ifname, const QByteArray &uapiRequest);

} // namespace tunneld
