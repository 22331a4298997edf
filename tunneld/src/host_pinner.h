// HostPinner looks up the hosts "always require the VPN" keeps reachable and
// gives the addresses they have now, which the blocking table then allows
// (pinned: later answers of the DNS do not matter, as no DNS goes out while it
// blocks). Lookups run in Qt's resolver threads, all of them bounded by one
// time-out, so the event loop never waits; addresses need no lookup.
//
// finished() comes once per pin(), on the loop, with every address of every
// host (at most HelperSettings::kMaxAddressesPerHost each), and the same by host
// (keyed by AllowedHost::toString()), or failed() naming
// the first host that has none. A new pin() or cancel() drops the one under way.
#pragma once

#include "helper_settings.h"
#include "host_lookups.h"

#include <QList>
#include <QObject>

namespace tunneld {

class HostPinner : public QObject {
    Q_OBJECT
public:
    explicit HostPinner(QObject *parent = nullptr);
    ~HostPinner() override;

    void pin(const QList<AllowedHost> &hosts, int timeoutMs);
    void cancel();

Q_SIGNALS:
    void finished(const QList<PinnedAddress> &pinned,
                  const QMap<QString, QList<PinnedAddress>> &byHost);
    void failed(const QString &message);

private:
    void onLookedUp(const QList<QList<QHostAddress>> &addresses);

    QList<AllowedHost> m_hosts;
    HostLookups *m_lookups;
};

} // namespace tunneld
