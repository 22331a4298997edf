/*
 * Joins the kernel's link notification group on a netlink socket and turns interface deletions
 * into the linkRemoved signal. The constructor opens the socket and attaches a read notifier; from
 * then on the event loop calls readMessages() whenever data waits. If setup fails, m_fd is -1 and
 * there is no notifier, so the object stays silent.
 */
#include "link_watcher.h"

#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunneld {

LinkWatcher::LinkWatcher(QObject *parent) : QObject(parent)
{
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_fd < 0) {
        qWarning("cannot open a netlink socket; a lost interface is noticed through wireguard-go only");
        return;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        qWarning("cannot bind the netlink socket; a lost interface is noticed through wireguard-go only");
        ::close(m_fd);
        // Back to -1, so that isActive() says false and the destructor does not close the same
        // descriptor twice.
        m_fd = -1;
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LinkWatcher::readMessages);
}

LinkWatcher::~LinkWatcher()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void LinkWatcher::readMessages()
{
    alignas(nlmsghdr) char buf[16384];
    // The socket is non-blocking, so the loop ends once recv() finds nothing more.
    for (;;) {
        const ssize_t len = ::recv(m_fd, buf, sizeof buf, 0);
        if (len <= 0) {
            // EAGAIN: drained. ENOBUFS: the kernel dropped messages; nothing to
            // recover here, the process watch still covers us.
            return;
        }
        int remaining = static_cast<int>(len);
        // One read may carry several messages; NLMSG_NEXT also lowers remaining, which NLMSG_OK
        // checks.
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type == RTM_DELLINK) {
                const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
                Q_EMIT linkRemoved(info->ifi_index);
            }
        }
    }
}

} // namespace tunneld
