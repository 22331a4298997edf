// Requests to the hosted services while "always require the VPN" blocks traffic.
//
// The helper's blocking table then lets out TCP to the addresses it pinned for the sign-in and
// provisioning hosts, and no DNS at all: a request by name would fail at its lookup. Such a
// request is sent to a pinned address instead, with the name kept wherever HTTP and TLS use it
// (the Host header, the TLS server name and the name the certificate is checked against), so the
// server sees the same request and the certificate is verified exactly as it is by name.
//
// Nothing changes otherwise: another state of the tunnel (no block, a block for another reason),
// a URL that is already an address, a host the helper has no addresses for, or a helper that
// cannot say.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>

namespace merlon {

class TunnelComponent;

// `request` sent to each of its host's addresses in `pinnedHosts` ("host:port" → its addresses
// as "address:port", as the helper gives them), in the helper's order; empty when it has none.
[[nodiscard]] QList<QNetworkRequest> pinnedRequests(const QNetworkRequest &request,
                                                    const QMap<QString, QStringList> &pinnedHosts);

// The requests to try, in order, for `request` given the tunnel's state: one per pinned address
// while "always require" blocks (the next one is for when the previous could not connect: a
// host with an IPv6 address on a machine without an IPv6 route), otherwise `request` alone,
// unchanged. Uses the app's tunnel component when `tunnel` is null; never raises.
[[nodiscard]] QCoro::Task<QList<QNetworkRequest>> routedRequests(QNetworkRequest request,
                                                                 TunnelComponent *tunnel = nullptr);

} // namespace merlon
