// Notices that the machine's network changed under a running tunnel: a link
// came up, an address was added, or a default route appeared in the main table
// (what DHCP or a network manager does after a roam, a cable swap or a resume).
// Listens to rtnetlink on the event loop, without polling.
//
// changed() fires once per burst of such events, a short quiet time after the
// last one, so the many messages of one change lead to one reaction. Events
// about the interface that `ignore` names (the tunnel's own) are left out.
//
// resumeHandshakes() is what the helper does about it: it makes WireGuard send
// to every peer at once, which starts a new handshake when the session has
// lapsed and tells the server the client's new source address when it changed.
#pragma once

#include "tunnel_config.h"

#include <QObject>
#include <QTimer>

#include <functional>

class QSocketNotifier;

namespace tunneld {

class NetworkChangeWatcher : public QObject {
    Q_OBJECT
public:
    // Quiet time that closes a burst of netlink messages into one change.
    static constexpr int kSettleMs = 300;

    explicit NetworkChangeWatcher(std::function<bool(int ifindex)> ignore, QObject *parent = nullptr);
    ~NetworkChangeWatcher() override;

    [[nodiscard]] bool isActive() const { return m_fd >= 0; }

Q_SIGNALS:
    void changed();

private:
    void readMessages();

    std::function<bool(int)> m_ignore;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_settle;
};

// Sends the UAPI requests that make wireguard-go send a keepalive to every peer
// now, from a fresh source address: setting the endpoint again forgets the
// source wireguard-go remembered (the old address fails with "network is
// unreachable" until its own 15 s retry), and switching keepalive off and on
// sends one at once. Then puts each peer's keepalive back: its configured
// value, or `connectingKeepalive` for peers without one while the first
// handshake is still awaited (0 once connected). `endpoints` holds one
// resolved "ip:port" per peer. Throws SystemError when wireguard-go refuses or
// cannot be reached.
// `send` delivers one UAPI request to the device and returns its reply.
void resumeHandshakes(const std::function<QByteArray(const QByteArray &)> &send, const QList<PeerConfig> &peers,
                      const QStringList &endpoints, int connectingKeepalive);

} // namespace tunneld
