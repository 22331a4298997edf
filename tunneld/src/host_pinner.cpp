/*
 * Turns a list of hosts into address and port pairs. pin() keeps the hosts and passes their names
 * to HostLookups in the same order, so onLookedUp() can match answers to hosts by index. It builds
 * a flat list without duplicates and a map by host, while lookup failures become message texts.
 */
#include "host_pinner.h"

#include <QMap>

namespace tunneld {

HostPinner::HostPinner(QObject *parent) : QObject(parent), m_lookups(new HostLookups(this))
{
    connect(m_lookups, &HostLookups::finished, this, &HostPinner::onLookedUp);
    connect(m_lookups, &HostLookups::failed, this, [this](const QString &host, bool timedOut) {
        Q_EMIT failed(timedOut ? QStringLiteral("%1 could not be resolved in time").arg(host)
                               : QStringLiteral("cannot resolve %1").arg(host));
    });
}

HostPinner::~HostPinner() = default;

void HostPinner::cancel()
{
    m_lookups->cancel();
}

void HostPinner::pin(const QList<AllowedHost> &hosts, int timeoutMs)
{
    m_hosts = hosts;
    QStringList names;
    for (const AllowedHost &host : hosts)
        names << host.host;
    m_lookups->lookUp(names, timeoutMs);
}

void HostPinner::onLookedUp(const QList<QList<QHostAddress>> &addresses)
{
    QList<PinnedAddress> all;
    QMap<QString, QList<PinnedAddress>> byHost;
    for (qsizetype i = 0; i < m_hosts.size(); ++i) {
        QList<PinnedAddress> pinned;
        for (const QHostAddress &a : addresses.at(i)) {
            if (pinned.size() >= HelperSettings::kMaxAddressesPerHost)
                break;
            const PinnedAddress p{a, m_hosts.at(i).port};
            // The port counts in the comparison: one address on ports 443 and 8443 makes two
            // entries.
            if (!pinned.contains(p))
                pinned << p;
        }
        byHost.insert(m_hosts.at(i).toString(), pinned);
        // Two hosts sharing an address and port both keep it in byHost, but it enters the flat
        // list once.
        for (const PinnedAddress &p : std::as_const(pinned))
            if (!all.contains(p))
                all << p;
    }
    Q_EMIT finished(all, byHost);
}

} // namespace tunneld
