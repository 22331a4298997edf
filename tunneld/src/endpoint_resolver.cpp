/*
 * Pairs each endpoint with the addresses found for its host and formats one text per endpoint.
 * resolve() stores the list and starts the lookups; onLookedUp() walks that stored list by index,
 * so both must keep the same order and length.
 */
#include "endpoint_resolver.h"

#include <algorithm>

namespace tunneld {

EndpointResolver::EndpointResolver(QObject *parent)
    : QObject(parent), m_lookups(new HostLookups(this))
{
    connect(m_lookups, &HostLookups::finished, this, &EndpointResolver::onLookedUp);
    connect(m_lookups, &HostLookups::failed, this, [this](const QString &host, bool timedOut) {
        Q_EMIT failed(
            timedOut
                ? QStringLiteral("the endpoint host %1 could not be resolved in time").arg(host)
                : QStringLiteral("cannot resolve the endpoint host %1").arg(host));
    });
}

EndpointResolver::~EndpointResolver() = default;

void EndpointResolver::cancel()
{
    m_lookups->cancel();
}

void EndpointResolver::resolve(const QList<Endpoint> &endpoints, int timeoutMs)
{
    m_endpoints = endpoints;
    QStringList hosts;
    // Literal addresses are passed along too, which keeps index i the same endpoint in the answer.
    for (const Endpoint &ep : endpoints)
        hosts << ep.host;
    m_lookups->lookUp(hosts, timeoutMs);
}

void EndpointResolver::onLookedUp(const QList<QList<QHostAddress>> &addresses)
{
    QStringList results;
    for (qsizetype i = 0; i < m_endpoints.size(); ++i) {
        const Endpoint &ep = m_endpoints.at(i);
        if (ep.hostIsIp) {
            results << ep.toString();
            continue;
        }
        QList<QHostAddress> addrs = addresses.at(i);
        // Stable, so the resolver's order survives within each family: v6a, v4a, v4b becomes v4a,
        // v4b, v6a, and v4a is used. The list must not be empty, as first() needs an entry.
        std::stable_sort(addrs.begin(), addrs.end(),
                         [](const QHostAddress &a, const QHostAddress &b) {
                             return a.protocol() == QAbstractSocket::IPv4Protocol &&
                                    b.protocol() != QAbstractSocket::IPv4Protocol;
                         });
        const QHostAddress &a = addrs.first();
        // Brackets keep the port apart from the address's own colons: ::1 with port 53 gives
        // [::1]:53.
        const QString host = a.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + a.toString() + u']'
                                 : a.toString();
        results << host + u':' + QString::number(ep.port);
    }
    Q_EMIT finished(results);
}

} // namespace tunneld
