// HostLookups looks up several host names at once without ever blocking the
// event loop: the names go to Qt's resolver threads in parallel, all bounded by
// one time-out; an address literal needs no lookup. The endpoint resolver and
// the pinning of "always require" hosts are two readings of its answer.
//
// finished() comes once per lookUp(), on the loop (also when nothing needed a
// lookup), with each host's addresses in the order the hosts were given.
// failed() names the first host left without an address: no answer within the
// time-out (timedOut) or an answer with none. A new lookUp() or cancel() drops
// the one under way without a signal.
#pragma once

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QObject>
#include <QStringList>

class QTimer;

namespace tunneld {

class HostLookups : public QObject {
    Q_OBJECT
public:
    explicit HostLookups(QObject *parent = nullptr);
    ~HostLookups() override;

    void lookUp(const QStringList &hosts, int timeoutMs);
    void cancel();

Q_SIGNALS:
    void finished(const QList<QList<QHostAddress>> &addresses);
    void failed(const QString &host, bool timedOut);

private:
    void onLookedUp(qsizetype index, const QHostInfo &info);

    QStringList m_hosts;
    QList<QList<QHostAddress>> m_results;
    QList<int> m_lookupIds;
    int m_pending = 0;
    int m_round = 0;
    QTimer *m_timeout;
};

} // namespace tunneld
