#include "host_pinner.h"

#include <QHostAddress>
#include <QTimer>

namespace tunneld {

HostPinner::HostPinner(QObject *parent) : QObject(parent), m_timeout(new QTimer(this))
{
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this] {
        QString host;
        for (qsizetype i = 0; i < m_results.size() && host.isEmpty(); ++i)
            if (m_results.at(i).isEmpty())
                host = m_hosts.at(i).host;
        cancel();
        Q_EMIT failed(QStringLiteral("%1 could not be resolved in time").arg(host));
    });
}

HostPinner::~HostPinner()
{
    cancel();
}

void HostPinner::cancel()
{
    ++m_round;
    for (int id : std::as_const(m_lookupIds))
        QHostInfo::abortHostLookup(id);
    m_lookupIds.clear();
    m_pending = 0;
    m_timeout->stop();
}

void HostPinner::pin(const QList<AllowedHost> &hosts, int timeoutMs)
{
    cancel();
    m_hosts = hosts;
    m_results = QList<QList<PinnedAddress>>(hosts.size());
    const int round = m_round;
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        const QHostAddress literal(hosts.at(i).host);
        if (!literal.isNull()) {
            m_results[i] << PinnedAddress{literal, hosts.at(i).port};
            continue;
        }
        ++m_pending;
        m_lookupIds << QHostInfo::lookupHost(hosts.at(i).host, this,
                                             [this, round, i](const QHostInfo &info) {
                                                 if (round == m_round)
                                                     onLookedUp(i, info);
                                             });
    }
    if (m_pending == 0) {
        // Answered on the loop like a lookup would be, so callers see one behaviour.
        QTimer::singleShot(0, this, [this, round] {
            if (round == m_round)
                finishIfDone();
        });
        return;
    }
    m_timeout->start(timeoutMs);
}

void HostPinner::onLookedUp(qsizetype index, const QHostInfo &info)
{
    const AllowedHost &host = m_hosts.at(index);
    for (const QHostAddress &a : info.addresses()) {
        if (m_results[index].size() >= HelperSettings::kMaxAddressesPerHost)
            break;
        const PinnedAddress pinned{a, host.port};
        if (!m_results[index].contains(pinned))
            m_results[index] << pinned;
    }
    if (m_results[index].isEmpty()) {
        cancel();
        Q_EMIT failed(QStringLiteral("cannot resolve %1").arg(host.host));
        return;
    }
    if (--m_pending == 0) {
        m_timeout->stop();
        m_lookupIds.clear();
        finishIfDone();
    }
}

void HostPinner::finishIfDone()
{
    QList<PinnedAddress> all;
    QMap<QString, QList<PinnedAddress>> byHost;
    for (qsizetype i = 0; i < m_results.size(); ++i) {
        byHost.insert(m_hosts.at(i).toString(), m_results.at(i));
        for (const PinnedAddress &p : m_results.at(i))
            if (!all.contains(p))
                all << p;
    }
    Q_EMIT finished(all, byHost);
}

} // namespace tunneld
