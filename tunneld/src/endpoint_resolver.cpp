/*
 * Resolves a list of endpoints in parallel and reports them together. resolve() fills in literals
 * at once and starts a lookup for each name; onLookedUp() stores each answer under its endpoint's
 * index, so order of arrival does not matter, and emits finished() when m_pending reaches zero. A
 * name without addresses, or the time-out, cancels the rest and emits failed().
 */
#include "endpoint_resolver.h"

#include <QHostAddress>
#include <QTimer>

#include <algorithm>

namespace tunneld {

EndpointResolver::EndpointResolver(QObject *parent) : QObject(parent), m_timeout(new QTimer(this))
{
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this] {
        QString host;
        // An empty result marks a lookup still unanswered; the first such host is named in the
        // message.
        for (qsizetype i = 0; i < m_results.size(); ++i)
            if (m_results.at(i).isEmpty()) {
                host = m_endpoints.at(i).host;
                break;
            }
        cancel();
        Q_EMIT failed(QStringLiteral("the endpoint host %1 could not be resolved in time").arg(host));
    });
}

EndpointResolver::~EndpointResolver()
{
    cancel();
}

void EndpointResolver::cancel()
{
    // Callbacks compare the round they captured with this one, so an answer that still arrives
    // after a cancel is ignored.
    ++m_round;
    for (int id : std::as_const(m_lookupIds))
        QHostInfo::abortHostLookup(id);
    m_lookupIds.clear();
    m_pending = 0;
    m_timeout->stop();
}

void EndpointResolver::resolve(const QList<Endpoint> &endpoints, int timeoutMs)
{
    cancel();
    m_endpoints = endpoints;
    m_results = QStringList(endpoints.size(), QString());
    const int round = m_round;
    for (qsizetype i = 0; i < endpoints.size(); ++i) {
        const Endpoint &ep = endpoints.at(i);
        if (ep.hostIsIp) {
            m_results[i] = ep.toString();
            continue;
        }
        ++m_pending;
        m_lookupIds << QHostInfo::lookupHost(ep.host, this, [this, round, i](const QHostInfo &info) {
            if (round == m_round)
                onLookedUp(static_cast<int>(i), info);
        });
    }
    if (m_pending == 0) {
        // Answer on the loop like a lookup would, so callers see one behaviour.
        QTimer::singleShot(0, this, [this, round] {
            if (round == m_round)
                Q_EMIT finished(m_results);
        });
        return;
    }
    m_timeout->start(timeoutMs);
}

void EndpointResolver::onLookedUp(int index, const QHostInfo &info)
{
    QList<QHostAddress> addrs = info.addresses();
    // Stable, so addresses keep the lookup's order within each family: v6a, v4a, v4b becomes v4a,
    // v4b, v6a.
    std::stable_sort(addrs.begin(), addrs.end(), [](const QHostAddress &a, const QHostAddress &b) {
        return a.protocol() == QAbstractSocket::IPv4Protocol && b.protocol() != QAbstractSocket::IPv4Protocol;
    });
    const Endpoint &ep = m_endpoints.at(index);
    if (addrs.isEmpty()) {
        // Cancelled before the signal, so a new resolve() started by a slot is not undone here.
        cancel();
        Q_EMIT failed(QStringLiteral("cannot resolve the endpoint host %1").arg(ep.host));
        return;
    }
    const QHostAddress &a = addrs.first();
    // Brackets separate an IPv6 address from the port: 2001:db8::1 with port 51820 becomes
    // "[2001:db8::1]:51820".
    const QString host = a.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + a.toString() + u']' : a.toString();
    m_results[index] = host + u':' + QString::number(ep.port);
    if (--m_pending == 0) {
        // Left running, the timer would emit failed() after finished().
        m_timeout->stop();
        m_lookupIds.clear();
        Q_EMIT finished(m_results);
    }
}

} // namespace tunneld
