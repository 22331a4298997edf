/*
 * Subscribes to the kernel's link, address and route messages on a non-blocking netlink socket and
 * filters them down to those that may give the tunnel a new way out. A notifier on the event loop
 * calls readMessages(), which drains the socket and starts the settle timer; the timer's timeout
 * is the changed() signal. resumeHandshakes() shares no state with the watcher: it builds up to
 * three settings requests in a fixed order and passes each to the caller's send function.
 */
#include "network_change_watcher.h"

#include "system_tools.h"

#include <QSocketNotifier>
#include <QtDebug>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunneld {

NetworkChangeWatcher::NetworkChangeWatcher(std::function<bool(int)> ignore, QObject *parent)
    : QObject(parent), m_ignore(std::move(ignore))
{
    // Starting a running QTimer begins its interval anew, so a steady stream of relevant messages
    // keeps postponing changed().
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &NetworkChangeWatcher::changed);

    // readMessages() reads until recv() has nothing left, so without SOCK_NONBLOCK its last call
    // would block the event loop.
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        qWarning("cannot listen for network changes; after one the tunnel resumes at its next keepalive or packet");
        if (m_fd >= 0)
            ::close(m_fd);
        // With -1 isActive() reports false and the destructor closes nothing; the object stays
        // valid but never emits changed().
        m_fd = -1;
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NetworkChangeWatcher::readMessages);
}

NetworkChangeWatcher::~NetworkChangeWatcher()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void NetworkChangeWatcher::readMessages()
{
    alignas(nlmsghdr) char buf[16384];
    bool relevant = false;
    for (;;) {
        const ssize_t len = ::recv(m_fd, buf, sizeof buf, 0);
        if (len < 0 && errno == ENOBUFS) {
            // The kernel dropped messages: something changed, we cannot say what.
            relevant = true;
            continue;
        }
        if (len <= 0)
            break;
        int remaining = static_cast<int>(len);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type == RTM_NEWLINK) {
                const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
                // RTM_NEWLINK also reports links going down, so both flags are required: enabled
                // (IFF_UP) and with carrier (IFF_LOWER_UP). An enabled port without a cable
                // doesn't count.
                const unsigned up = IFF_UP | IFF_LOWER_UP;
                if ((info->ifi_flags & up) == up && !(info->ifi_flags & IFF_LOOPBACK) && !m_ignore(info->ifi_index))
                    relevant = true;
            } else if (h->nlmsg_type == RTM_NEWADDR) {
                const auto *info = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
                if (!m_ignore(static_cast<int>(info->ifa_index)))
                    relevant = true;
            } else if (h->nlmsg_type == RTM_NEWROUTE) {
                // Only a new way out counts: a default route in the main table.
                // The tunnel's own routes live in its table or on its interface.
                const auto *info = static_cast<const rtmsg *>(NLMSG_DATA(h));
                if (info->rtm_table == RT_TABLE_MAIN && info->rtm_dst_len == 0)
                    relevant = true;
            }
        }
    }
    if (relevant)
        m_settle.start();
}

void resumeHandshakes(const std::function<QByteArray(const QByteArray &)> &send, const QList<PeerConfig> &peers,
                      const QStringList &endpoints, int connectingKeepalive)
{
    // True for the first request only; the lambda clears it, so later requests change just the
    // keepalive.
    bool withEndpoints = true;
    auto request = [&](auto intervalFor) {
        QByteArray req = "set=1\n";
        bool any = false;
        for (qsizetype i = 0; i < peers.size(); ++i) {
            const PeerConfig &p = peers[i];
            // An empty optional leaves the peer out of this request; if all peers are left out,
            // nothing is sent.
            const std::optional<int> interval = intervalFor(p);
            if (!interval)
                continue;
            req += "public_key=" + toHexKey(p.publicKey) + '\n';
            if (withEndpoints && i < endpoints.size())
                req += "endpoint=" + endpoints[i].toLatin1() + '\n';
            req += "persistent_keepalive_interval=" + QByteArray::number(*interval) + '\n';
            any = true;
        }
        withEndpoints = false;
        if (!any)
            return;
        // The added newline makes the blank line that ends a UAPI request.
        const QByteArray reply = send(req + '\n');
        // A reply without a readable errno becomes -1 and so counts as a refusal.
        if (uapiErrno(reply).value_or(-1) != 0)
            throw SystemError(QStringLiteral("wireguard-go refused the keepalive setting"));
    };
    const int fallback = connectingKeepalive > 0 ? connectingKeepalive : 25;
    request([](const PeerConfig &) { return std::optional<int>(0); });
    request([&](const PeerConfig &p) { return std::optional<int>(p.persistentKeepalive ? p.persistentKeepalive : fallback); });
    // Takes the temporary fallback away again. With connectingKeepalive 0, a peer without its own
    // keepalive gets 0, 25, 0, while one configured with 15 gets 0, 15 and is left out here.
    request([&](const PeerConfig &p) {
        return p.persistentKeepalive || connectingKeepalive > 0 ? std::nullopt : std::optional<int>(0);
    });
}

} // namespace tunneld
