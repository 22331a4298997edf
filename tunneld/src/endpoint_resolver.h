// EndpointResolver turns the peers' endpoints into "ip:port" text for
// WireGuard without ever blocking the event loop: host names are looked up in
// parallel in Qt's resolver threads, bounded by one time-out for the whole
// set. IP literals need no lookup. An IPv4 address is preferred when a name
// has both, as the server's IPv4 path is the one the app expects.
//
// finished() is emitted once per resolve(), with one endpoint per peer in the
// peers' order, or failed() with a message naming the host. cancel() (or a new
// resolve()) drops any lookup under way without a signal.
#pragma once

#include "host_lookups.h"
#include "tunnel_config.h"

#include <QList>
#include <QObject>
#include <QStringList>

namespace tunneld {

class EndpointResolver : public QObject {
    Q_OBJECT
public:
    explicit EndpointResolver(QObject *parent = nullptr);
    ~EndpointResolver() override;

    void resolve(const QList<Endpoint> &endpoints, int timeoutMs);
    void cancel();

Q_SIGNALS:
    void finished(const QStringList &endpoints);
    void failed(const QString &message);

private:
    void onLookedUp(const QList<QList<QHostAddress>> &addresses);

    QList<Endpoint> m_endpoints;
    HostLookups *m_lookups;
};

} // namespace tunneld
