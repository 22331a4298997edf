/*
 * Looks up a list of hosts in rounds numbered by m_round. lookUp() gives each host a result slot,
 * fills literals at once and counts the others in m_pending; onLookedUp() fills those slots in
 * whatever order answers come and emits finished() when the count reaches zero. cancel() raises
 * the number, so a callback left over from an earlier round finds a mismatch and does nothing.
 */
#include "host_lookups.h"

#include <QTimer>

namespace tunneld {

HostLookups::HostLookups(QObject *parent) : QObject(parent), m_timeout(new QTimer(this))
{
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this] {
        QString host;
        // A slot still empty here has had no answer yet, because an answer without addresses ends
        // the round in onLookedUp().
        for (qsizetype i = 0; i < m_results.size() && host.isEmpty(); ++i)
            if (m_results.at(i).isEmpty())
                host = m_hosts.at(i);
        // Ending the round before the signal lets a receiver call lookUp() from its slot without
        // that new round being cancelled here.
        cancel();
        Q_EMIT failed(host, true);
    });
}

HostLookups::~HostLookups()
{
    cancel();
}

void HostLookups::cancel()
{
    ++m_round;
    for (int id : std::as_const(m_lookupIds))
        QHostInfo::abortHostLookup(id);
    m_lookupIds.clear();
    m_pending = 0;
    m_timeout->stop();
}

void HostLookups::lookUp(const QStringList &hosts, int timeoutMs)
{
    cancel();
    m_hosts = hosts;
    m_results = QList<QList<QHostAddress>>(hosts.size());
    const int round = m_round;
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        const QHostAddress literal(hosts.at(i));
        if (!literal.isNull()) {
            m_results[i] << literal;
            continue;
        }
        ++m_pending;
        m_lookupIds << QHostInfo::lookupHost(hosts.at(i), this,
                                             [this, round, i](const QHostInfo &info) {
                                                 if (round == m_round)
                                                     onLookedUp(i, info);
                                             });
    }
    if (m_pending == 0) {
        // Answered on the loop like a lookup would be, so callers see one behaviour.
        QTimer::singleShot(0, this, [this, round] {
            if (round == m_round)
                Q_EMIT finished(m_results);
        });
        return;
    }
    m_timeout->start(timeoutMs);
}

void HostLookups::onLookedUp(qsizetype index, const QHostInfo &info)
{
    m_results[index] = info.addresses();
    if (m_results.at(index).isEmpty()) {
        const QString host = m_hosts.at(index);
        cancel();
        Q_EMIT failed(host, false);
        return;
    }
    if (--m_pending == 0) {
        m_timeout->stop();
        m_lookupIds.clear();
        Q_EMIT finished(m_results);
    }
}

} // namespace tunneld
