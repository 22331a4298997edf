/*
 * Builds rtnetlink requests as byte arrays, sends each on a socket opened for it alone, and turns
 * the kernel's answer into an errno or parsed data. A request starts from headerBytes(), gains
 * attributes through appendAttr() and is closed by finish(), which needs the complete body to fill
 * in the length. transact() and dump() both go through exchange(), which picks out answers by
 * sequence number. Route messages saved by routesTo() come back through restoreRoute(),
 * routeHasGateway() and routeInterface(), which have asRoute() check their shape first.
 * interfaceDriver() stands apart and asks through an ethtool ioctl.
 */
#include "rtnetlink.h"

#include <QJsonValue>
#include <QMap>

#include <cerrno>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tunneld {

namespace {

// Copies the data in behind an rtattr header and pads with zeros to the next 4-byte boundary,
// where the next attribute must start. rta_len leaves the padding out: a 5-byte payload gives
// rta_len 9 and 3 bytes of padding, 12 bytes in all.
void appendAttr(QByteArray &msg, uint16_t type, const void *data, size_t len)
{
    rtattr attr{};
    attr.rta_type = type;
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    msg.append(reinterpret_cast<const char *>(&attr), sizeof attr);
    msg.append(static_cast<const char *>(data), static_cast<qsizetype>(len));
    msg.append(QByteArray(static_cast<qsizetype>(RTA_ALIGN(len) - len), '\0'));
}

// A request's fixed header, padded to where its attributes start.
template <typename Header> QByteArray headerBytes(const Header &header)
{
    QByteArray body(reinterpret_cast<const char *>(&header), sizeof header);
    // Adds nothing for the headers used here (8, 12 and 16 bytes); it keeps the attributes aligned
    // if one of another size is passed.
    body.append(QByteArray(static_cast<qsizetype>(NLMSG_ALIGN(sizeof header) - sizeof header), '\0'));
    return body;
}

void appendU32(QByteArray &msg, uint16_t type, uint32_t value)
{
    appendAttr(msg, type, &value, sizeof value);
}

// nlmsg_len covers header and body, so a rule with only a priority and a table is 16 + 12 + 8 + 8
// = 44 bytes. NLM_F_ACK is set on each request because exchange() reads until it gets an end
// message; routesTo() clears it again for its dump.
QByteArray finish(uint16_t type, uint16_t flags, uint32_t sequence, const QByteArray &body)
{
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    h.nlmsg_seq = sequence;
    QByteArray out(reinterpret_cast<const char *>(&h), sizeof h);
    out.append(QByteArray(static_cast<qsizetype>(NLMSG_HDRLEN - sizeof h), '\0'));
    out.append(body);
    return out;
}

// Sends one request and reads the kernel's answer until its end: the acknowledgement of a
// change, or the end of a dump, whose every message goes to each(header) first. 0 or errno.
// One call at a time (the helper has one thread), so the buffer can be a static one.
template <typename Each>
int exchange(const QByteArray &message, Each each)
{
    // With a new socket per request, a late answer to an earlier request that timed out cannot
    // turn up here.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    // The kernel answers at once; the time-out only guards against a bug.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl kernel{};
    // nl_pid stays 0, which addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message.constData(), message.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        // Kept before close(), which may change errno.
        const int e = errno;
        ::close(fd);
        return e;
    }
    const uint32_t seq = reinterpret_cast<const nlmsghdr *>(message.constData())->nlmsg_seq;
    alignas(nlmsghdr) static char buf[65536];
    for (;;) {
        const ssize_t len = ::recv(fd, buf, sizeof buf, 0);
        if (len < 0 && errno == EINTR)
            continue;
        if (len <= 0) {
            // A time-out comes out as EAGAIN. A read of zero bytes sets no errno, so it is
            // reported as EPROTO.
            const int e = len < 0 ? errno : EPROTO;
            ::close(fd);
            return e;
        }
        int remaining = static_cast<int>(len);
        // One datagram can hold several messages and a dump can span several datagrams: this loop
        // walks one datagram, the outer loop fetches the next.
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                // The kernel sends errors negated, so -17 becomes 17 (EEXIST). An acknowledgement
                // is an NLMSG_ERROR whose error is 0, which makes success the same path.
                const int e = h->nlmsg_type == NLMSG_ERROR ? -static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error : 0;
                ::close(fd);
                return e;
            }
            // h points into buf, which the next recv() overwrites: the callback must copy whatever
            // it keeps.
            each(h);
        }
    }
}

// Sends one request and returns 0 or the errno of the kernel's answer.
int transact(const QByteArray &message)
{
    return exchange(message, [](const nlmsghdr *) {});
}

uint32_t nextSequence()
{
    static uint32_t seq = 1;
    return ++seq;
}

// Sends one dump request and calls each(header) for every message of the
// answer. 0 or errno.
template <typename Each>
int dump(const QByteArray &message, Each each)
{
    return exchange(message, each);
}

// The attributes of a route message, by type (the last of each wins).
QMap<int, QByteArray> routeAttributes(const nlmsghdr *h)
{
    QMap<int, QByteArray> out;
    const auto *rtm = static_cast<const rtmsg *>(NLMSG_DATA(h));
    // What is left after the rtmsg header. RTA_OK ends the walk at an attribute that claims more
    // bytes than remain, so a cut-off one is not read.
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *rtm));
    for (auto *a = RTM_RTA(rtm); RTA_OK(a, len); a = RTA_NEXT(a, len))
        out.insert(a->rta_type, QByteArray(static_cast<const char *>(RTA_DATA(a)), static_cast<qsizetype>(RTA_PAYLOAD(a))));
    return out;
}

// The message as a well-formed single route message, or nothing.
const nlmsghdr *asRoute(const QByteArray &message)
{
    // The lower bound (28 bytes: 16 of nlmsghdr, 12 of rtmsg) must be checked before the cast,
    // since the fields are read right after it.
    if (message.size() < static_cast<qsizetype>(NLMSG_LENGTH(sizeof(rtmsg))) || message.size() > 8192)
        return nullptr;
    const auto *h = reinterpret_cast<const nlmsghdr *>(message.constData());
    // routeAttributes() relies on nlmsg_len for its bounds, so a length beyond the array would
    // make it read past the end. Requiring equality also refuses a second message appended to the
    // first.
    if (h->nlmsg_len != static_cast<uint32_t>(message.size()) || h->nlmsg_type != RTM_NEWROUTE)
        return nullptr;
    return h;
}

} // namespace

QString PolicyRule::toString() const
{
    QString s = v6 ? QStringLiteral("-6 rule pref ") : QStringLiteral("-4 rule pref ");
    s += QString::number(priority);
    if (invert)
        s += QStringLiteral(" not");
    if (fwmark)
        s += QStringLiteral(" fwmark ") + QString::number(*fwmark);
    s += QStringLiteral(" table ") + (table == RT_TABLE_MAIN ? QStringLiteral("main") : QString::number(table));
    if (suppressPrefixLength)
        s += QStringLiteral(" suppress_prefixlength ") + QString::number(*suppressPrefixLength);
    return s;
}

// Optional fields that are unset are left out rather than written as 0, because 0 is a value of
// its own; fromJson() then reads them back as unset.
QJsonObject PolicyRule::toJson() const
{
    QJsonObject o{{QStringLiteral("family"), v6 ? 6 : 4},
                  {QStringLiteral("priority"), qint64(priority)},
                  {QStringLiteral("table"), qint64(table)},
                  {QStringLiteral("invert"), invert}};
    if (fwmark)
        o.insert(QStringLiteral("fwmark"), qint64(*fwmark));
    if (suppressPrefixLength)
        o.insert(QStringLiteral("suppress_prefixlength"), qint64(*suppressPrefixLength));
    return o;
}

std::optional<PolicyRule> PolicyRule::fromJson(const QJsonObject &json)
{
    auto u32 = [&](const char *key) -> std::optional<uint32_t> {
        const QJsonValue v = json.value(QLatin1String(key));
        // The range check comes before the cast, so a negative or larger number is refused instead
        // of wrapping into some other table or priority.
        if (!v.isDouble() || v.toDouble() < 0 || v.toDouble() > 4294967295.0)
            return std::nullopt;
        return static_cast<uint32_t>(v.toInteger());
    };
    // A missing family reads as 0 and is refused below along with a missing priority or table.
    const int family = json.value(u"family").toInt();
    const auto priority = u32("priority");
    const auto table = u32("table");
    if ((family != 4 && family != 6) || !priority || !table)
        return std::nullopt;
    PolicyRule r;
    r.v6 = family == 6;
    r.priority = *priority;
    r.table = *table;
    r.invert = json.value(u"invert").toBool();
    r.fwmark = u32("fwmark");
    r.suppressPrefixLength = u32("suppress_prefixlength");
    return r;
}

QByteArray ruleMessage(const PolicyRule &rule, bool add, uint32_t sequence)
{
    fib_rule_hdr frh{};
    frh.family = rule.v6 ? AF_INET6 : AF_INET;
    frh.action = FR_ACT_TO_TBL;
    // The header's table field has only 8 bits: 254 (main) fits, 51820 does not and is sent as
    // RT_TABLE_UNSPEC. FRA_TABLE below carries the full number in both cases.
    frh.table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : uint8_t(RT_TABLE_UNSPEC);
    if (rule.invert)
        frh.flags |= FIB_RULE_INVERT;
    QByteArray body = headerBytes(frh);
    appendU32(body, FRA_PRIORITY, rule.priority);
    appendU32(body, FRA_TABLE, rule.table);
    if (rule.fwmark)
        appendU32(body, FRA_FWMARK, *rule.fwmark);
    if (rule.suppressPrefixLength)
        appendU32(body, FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
    // NLM_F_EXCL is what makes the kernel refuse an identical rule; without it a second copy would
    // be added, and one deletion would leave the other behind.
    return finish(add ? RTM_NEWRULE : RTM_DELRULE, add ? uint16_t(NLM_F_CREATE | NLM_F_EXCL) : uint16_t(0), sequence,
                  body);
}

int addRule(const PolicyRule &rule)
{
    return transact(ruleMessage(rule, true, nextSequence()));
}

int deleteRule(const PolicyRule &rule)
{
    return transact(ruleMessage(rule, false, nextSequence()));
}

// Asks for all routes of the family and filters them here by prefix length, table and network. If
// the dump fails midway, what was found so far is dropped, so a partial list is not taken for the
// whole; an empty list with error 0 means there is no such route.
QList<QByteArray> routesTo(const RouteDestination &dest, int *error)
{
    rtmsg rtm{};
    rtm.rtm_family = dest.v6 ? AF_INET6 : AF_INET;
    QByteArray body = headerBytes(rtm);
    QByteArray request = finish(RTM_GETROUTE, NLM_F_DUMP, nextSequence(), body);
    // A dump is not acknowledged: it ends with NLMSG_DONE.
    reinterpret_cast<nlmsghdr *>(request.data())->nlmsg_flags &= ~NLM_F_ACK;
    const int addressSize = dest.v6 ? 16 : 4;
    const QByteArray network(reinterpret_cast<const char *>(dest.network.data()), addressSize);
    QList<QByteArray> found;
    const int err = dump(request, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const auto *r = static_cast<const rtmsg *>(NLMSG_DATA(h));
        // RTM_F_CLONED marks cached entries the kernel derived from another route; they are not
        // routes to save.
        if (r->rtm_family != rtm.rtm_family || r->rtm_dst_len != dest.prefix || (r->rtm_flags & RTM_F_CLONED))
            return;
        const QMap<int, QByteArray> attrs = routeAttributes(h);
        // rtm_table is 8 bits wide, so a table such as 51820 shows only in RTA_TABLE, which wins
        // when present.
        uint32_t table = r->rtm_table;
        if (attrs.value(RTA_TABLE).size() == sizeof(uint32_t))
            std::memcpy(&table, attrs.value(RTA_TABLE).constData(), sizeof table);
        const QByteArray dst = attrs.value(RTA_DST, QByteArray(addressSize, '\0'));
        if (table != dest.table || dst != network)
            return;
        // The message must be copied out of the receive buffer. Its flags, sequence and port id
        // belong to the dump and are cleared; restoreRoute() sets its own.
        QByteArray copy(reinterpret_cast<const char *>(h), static_cast<qsizetype>(h->nlmsg_len));
        auto *ch = reinterpret_cast<nlmsghdr *>(copy.data());
        ch->nlmsg_flags = 0;
        ch->nlmsg_seq = 0;
        ch->nlmsg_pid = 0;
        // A dump describes the link's state too (dead, link down, offloaded);
        // a route is added without those.
        static_cast<rtmsg *>(NLMSG_DATA(ch))->rtm_flags &= RTNH_F_ONLINK;
        found << copy;
    });
    if (error)
        *error = err;
    return err == 0 ? found : QList<QByteArray>{};
}

// Sends the saved message back with a new netlink header instead of rebuilding the route, so
// attributes this code does not know, metrics for instance, survive the round trip.
int restoreRoute(const QByteArray &message)
{
    if (!asRoute(message))
        return EINVAL;
    QByteArray request = message;
    auto *h = reinterpret_cast<nlmsghdr *>(request.data());
    // NLM_F_EXCL without NLM_F_REPLACE: a route that now holds the key is left alone and the
    // answer is EEXIST.
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    h->nlmsg_seq = nextSequence();
    h->nlmsg_pid = 0;
    return transact(request);
}

bool routeHasGateway(const QByteArray &message)
{
    const nlmsghdr *h = asRoute(message);
    if (!h)
        return false;
    const QMap<int, QByteArray> attrs = routeAttributes(h);
    // RTA_VIA is a gateway of another address family. RTA_MULTIPATH nests its next hops, which are
    // not looked into: such a route counts as having a gateway even if its hops name only devices.
    return attrs.contains(RTA_GATEWAY) || attrs.contains(RTA_VIA) || attrs.contains(RTA_MULTIPATH);
}

// A multipath route keeps its interfaces inside the nested hops, so it gives 0 here, as does a
// message asRoute() refuses.
int routeInterface(const QByteArray &message)
{
    const nlmsghdr *h = asRoute(message);
    if (!h)
        return 0;
    const QByteArray oif = routeAttributes(h).value(RTA_OIF);
    uint32_t index = 0;
    if (oif.size() == sizeof index)
        std::memcpy(&index, oif.constData(), sizeof index);
    return static_cast<int>(index);
}

int createLink(const QString &name, const QByteArray &kind)
{
    const QByteArray ifname = name.toLatin1();
    // IFNAMSIZ is 16 with the terminating null, so a name has at most 15 characters.
    if (ifname.isEmpty() || ifname.size() >= IFNAMSIZ)
        return EINVAL;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    QByteArray body = headerBytes(ifi);
    // The extra byte is the terminating null that QByteArray keeps behind its data.
    appendAttr(body, IFLA_IFNAME, ifname.constData(), ifname.size() + 1);
    QByteArray info;
    appendAttr(info, IFLA_INFO_KIND, kind.constData(), kind.size());
    // The inner attribute is built first because the outer length depends on it: "wireguard" takes
    // 4 + 9 + 3 = 16 bytes, so the outer rta_len is 20.
    appendAttr(body, IFLA_LINKINFO | NLA_F_NESTED, info.constData(), info.size());
    return transact(finish(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, nextSequence(), body));
}

int deleteLink(int ifindex)
{
    // No interface has an index of 0 or below, so the kernel is not asked; the other calls that
    // take an index do the same.
    if (ifindex <= 0)
        return ENODEV;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    QByteArray body = headerBytes(ifi);
    return transact(finish(RTM_DELLINK, 0, nextSequence(), body));
}

// What `ip address add|del` sends for one address of the interface.
static int changeAddress(int ifindex, const IpPrefix &address, uint16_t type, uint16_t flags)
{
    if (ifindex <= 0)
        return ENODEV;
    ifaddrmsg ifa{};
    ifa.ifa_family = address.v6 ? AF_INET6 : AF_INET;
    ifa.ifa_prefixlen = static_cast<uint8_t>(address.prefix);
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = static_cast<uint32_t>(ifindex);
    QByteArray body = headerBytes(ifa);
    const size_t length = address.v6 ? 16 : 4;
    // On a point-to-point link IFA_LOCAL is the interface's own address and IFA_ADDRESS the
    // peer's; sending the same bytes in both means there is no separate peer.
    appendAttr(body, IFA_LOCAL, address.bytes.data(), length);
    appendAttr(body, IFA_ADDRESS, address.bytes.data(), length);
    return transact(finish(type, flags, nextSequence(), body));
}

int deleteAddress(int ifindex, const IpPrefix &address)
{
    return changeAddress(ifindex, address, RTM_DELADDR, 0);
}

int addAddress(int ifindex, const IpPrefix &address)
{
    return changeAddress(ifindex, address, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
}

int setLinkMtu(int ifindex, int mtu)
{
    if (ifindex <= 0)
        return ENODEV;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    QByteArray body = headerBytes(ifi);
    const uint32_t value = static_cast<uint32_t>(mtu);
    appendAttr(body, IFLA_MTU, &value, sizeof value);
    // Without NLM_F_CREATE, RTM_NEWLINK changes the interface with this index and does not make a
    // new one.
    return transact(finish(RTM_NEWLINK, 0, nextSequence(), body));
}

QByteArray deviceRouteMessage(int ifindex, const RouteDestination &dest, uint32_t sequence)
{
    rtmsg rt{};
    rt.rtm_family = dest.v6 ? AF_INET6 : AF_INET;
    rt.rtm_dst_len = static_cast<uint8_t>(dest.prefix);
    // As `ip route replace NET dev NAME` makes it: an IPv4 route without a gateway reaches
    // the link only; IPv6 routes are always of universe scope.
    rt.rtm_scope = dest.v6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_type = RTN_UNICAST;
    // Same split as in ruleMessage(): a table above 255 is named by RTA_TABLE alone.
    rt.rtm_table = dest.table < 256 ? static_cast<uint8_t>(dest.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    QByteArray body = headerBytes(rt);
    appendAttr(body, RTA_TABLE, &dest.table, sizeof dest.table);
    // A default route is told by a prefix length of 0 and no RTA_DST, the form routesTo() also
    // expects from the kernel.
    if (dest.prefix > 0)
        appendAttr(body, RTA_DST, dest.network.data(), dest.v6 ? 16 : 4);
    const uint32_t oif = static_cast<uint32_t>(ifindex);
    appendAttr(body, RTA_OIF, &oif, sizeof oif);
    // Adds the route or overwrites the one with the same key, so repeating the call does no harm,
    // but a displaced route is lost unless routesTo() saved it before.
    return finish(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, sequence, body);
}

int replaceDeviceRoute(int ifindex, const RouteDestination &dest)
{
    if (ifindex <= 0)
        return ENODEV;
    return transact(deviceRouteMessage(ifindex, dest, nextSequence()));
}

// What `ip link set NAME up|down` sends.
static int setLinkState(int ifindex, bool up)
{
    if (ifindex <= 0)
        return ENODEV;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = up ? IFF_UP : 0;
    // ifi_change is the mask of flags to touch: with IFF_UP alone, the interface's other flags
    // stay as they are.
    ifi.ifi_change = IFF_UP;
    return transact(finish(RTM_NEWLINK, 0, nextSequence(), headerBytes(ifi)));
}

int setLinkUp(int ifindex)
{
    return setLinkState(ifindex, true);
}

int setLinkDown(int ifindex)
{
    return setLinkState(ifindex, false);
}

std::optional<LinkStatistics> linkStatistics(int ifindex)
{
    if (ifindex <= 0)
        return std::nullopt;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    QByteArray body = headerBytes(ifi);
    // Counters only: the kernel leaves out everything else it would describe.
    appendU32(body, IFLA_EXT_MASK, 0);
    std::optional<LinkStatistics> out;
    // With an index and no NLM_F_DUMP the kernel answers with one link message and then the
    // acknowledgement; the lambda sees the first, exchange() ends on the second.
    const int err = exchange(finish(RTM_GETLINK, 0, nextSequence(), body), [&out, ifindex](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        if (info->ifi_index != ifindex)
            return;
        int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
        for (auto *a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            // A longer structure from a newer kernel is accepted and its extra fields ignored; a
            // shorter one is skipped, which leaves the result empty.
            if (a->rta_type != IFLA_STATS64 || RTA_PAYLOAD(a) < sizeof(rtnl_link_stats64))
                continue;
            rtnl_link_stats64 stats{};
            // Copied because attributes are aligned to 4 bytes only, while the counters are
            // 64-bit.
            std::memcpy(&stats, RTA_DATA(a), sizeof stats);
            out = LinkStatistics{stats.rx_packets, stats.tx_packets, stats.tx_dropped, stats.tx_errors};
        }
    });
    if (err != 0)
        return std::nullopt;
    return out;
}

QString interfaceDriver(const QString &name)
{
    const QByteArray ifname = name.toLatin1();
    if (ifname.isEmpty() || ifname.size() >= IFNAMSIZ)
        return {};
    // The socket carries no traffic; it is only the handle the ioctl needs, and the name is looked
    // up in its network namespace.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr{};
    // ifr is zeroed and the name is at most 15 bytes, so it stays null-terminated.
    std::memcpy(ifr.ifr_name, ifname.constData(), ifname.size());
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    const int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
    ::close(fd);
    if (rc != 0)
        return {};
    return QString::fromLatin1(info.driver, static_cast<qsizetype>(strnlen(info.driver, sizeof info.driver)));
}

} // namespace tunneld
