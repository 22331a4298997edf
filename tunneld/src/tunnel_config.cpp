/*
 * Turns configuration text into a checked TunnelConfig and turns that into the text of a control
 * request. Parsing is one pass over the lines: headings switch the current section, keys are
 * matched against that section's list, and values go through small strict parsers that return
 * nothing on bad input, which the caller turns into an error with a line number. Peers are
 * collected as drafts and move into the result only after the last line, when missing keys and
 * duplicates can be judged. The request builder relies on that validation and checks nothing
 * again; the reply readers at the end work on raw text alone.
 */
#include "tunnel_config.h"

#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>

#include <algorithm>

namespace tunneld {

namespace {

QString lineError(int line, const QString &what)
{
    // The number is filled in first, so a percent sign inside what is not mistaken for a place
    // marker.
    return QStringLiteral("line %1: %2").arg(line).arg(what);
}

[[noreturn]] void fail(int line, const QString &what)
{
    throw TunnelConfigError(lineError(line, what));
}

// Accepts ASCII digits only; QChar::isDigit() would also let digits of other scripts through.
// Empty text is refused.
bool isDigits(const QString &s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// Parses a decimal integer within [min, max]; no sign, no blanks.
std::optional<int> parseBoundedInt(const QString &s, int min, int max)
{
    // Six digits at most keeps toInt() far from overflow (999999 at worst). Leading zeros are
    // allowed within that length: "000024" gives 24, "0000024" is refused.
    if (!isDigits(s) || s.size() > 6)
        return std::nullopt;
    const int v = s.toInt();
    if (v < min || v > max)
        return std::nullopt;
    return v;
}

// A key is 32 bytes in padded standard base64, i.e. exactly 44 characters.
std::optional<QByteArray> parseKey(const QString &s)
{
    // 32 bytes make ten full groups of three plus two left over, so eleven groups of four
    // characters, the last ending in one padding sign: 44.
    if (s.size() != 44)
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(s.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    // Reject non-canonical encodings (stray low bits in the last character).
    if (decoded.decoded.toBase64() != s.toLatin1())
        return std::nullopt;
    return decoded.decoded;
}

bool isValidHostName(const QString &host)
{
    // One to 63 characters per label: a first and a last alphanumeric with up to 61 between them,
    // so a hyphen cannot stand at either end.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (host.isEmpty() || host.size() > 253)
        return false;
    // split() keeps empty parts, so "a..b" and a name with a trailing dot yield an empty label and
    // are refused.
    const QStringList labels = host.split(u'.');
    for (const QString &l : labels)
        if (!label.match(l).hasMatch())
            return false;
    // An all-numeric name is a malformed IPv4 address, not a host name.
    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
    return !numeric.match(host).hasMatch();
}

std::optional<Endpoint> parseEndpoint(const QString &s)
{
    Endpoint ep;
    QString portText;
    if (s.startsWith(u'[')) {
        // For "[fd00::1]:51820" the closing bracket is at index 8: the host is the 7 characters
        // from index 1, and the port text starts at index 10.
        const qsizetype close = s.indexOf(u']');
        if (close < 0 || close + 1 >= s.size() || s.at(close + 1) != u':')
            return std::nullopt;
        ep.host = s.mid(1, close - 1);
        portText = s.mid(close + 2);
        const auto ip = parseIpPrefix(ep.host);
        // parseIpPrefix() also accepts "address/length", which makes no sense in an endpoint, so a
        // slash is ruled out separately.
        if (!ip || !ip->v6 || ep.host.contains(u'/'))
            return std::nullopt;
        ep.hostIsIp = true;
        ep.hostIsV6 = true;
    } else {
        // The port follows the last colon. Several colons mean an IPv6
        // literal written without brackets (as the configuration text writes
        // them), which must then be a valid address on its own.
        const qsizetype colon = s.lastIndexOf(u':');
        // Covers both a missing colon (-1) and an empty host (0).
        if (colon <= 0)
            return std::nullopt;
        ep.host = s.left(colon);
        portText = s.mid(colon + 1);
        if (ep.host.contains(u'/') || ep.host.contains(u'[') || ep.host.contains(u']'))
            return std::nullopt;
        // "fd00::1:51820" splits into host "fd00::1" and port 51820. Without brackets the last
        // group is taken as the port, even if the whole text would also be a valid address.
        const auto ip = parseIpPrefix(ep.host);
        if (ip) {
            ep.hostIsIp = true;
            ep.hostIsV6 = ip->v6;
        } else if (ep.host.contains(u':') || !isValidHostName(ep.host)) {
            return std::nullopt;
        }
    }
    const auto port = parseBoundedInt(portText, 1, 65535);
    if (!port)
        return std::nullopt;
    ep.port = static_cast<uint16_t>(*port);
    return ep;
}

QStringList splitList(int line, const QString &key, const QString &value)
{
    QStringList items;
    // Empty parts are kept by split(), so "a,,b" and a trailing comma are reported instead of
    // silently dropped.
    for (const QString &part : value.split(u',')) {
        const QString item = part.trimmed();
        if (item.isEmpty())
            fail(line, QStringLiteral("%1 has an empty entry").arg(key));
        items << item;
    }
    return items;
}

enum class Section { None, Interface, Peer };

// A peer while its section is still being read. The heading's line number is kept for errors that
// show only at the end, and the flags record which required keys came. seen holds canonical key
// names for this peer alone, so two peers may each have an Endpoint.
struct PeerDraft {
    int line = 0;
    PeerConfig peer;
    bool hasPublicKey = false;
    bool hasEndpoint = false;
    QStringList seen;
};

} // namespace

QString IpPrefix::addressString() const
{
    char buf[INET6_ADDRSTRLEN] = {};
    // inet_ntop() writes the normalized form, so "fd00:0:0::1" comes back as "fd00::1". It reads
    // only the first four bytes for IPv4.
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return QString::fromLatin1(buf);
}

QString IpPrefix::toString() const
{
    return addressString() + u'/' + QString::number(prefix);
}

QString IpPrefix::networkString() const
{
    IpPrefix net = *this;
    const int total = v6 ? 16 : 4;
    for (int i = 0; i < total; ++i) {
        const int bitsInByte = std::clamp(prefix - i * 8, 0, 8);
        net.bytes[i] &= static_cast<uint8_t>(0xff << (8 - bitsInByte));
    }
    return net.toString();
}

QString Endpoint::toString() const
{
    // An IPv6 host needs brackets, or its own colons would run into the one before the port.
    return (hostIsV6 ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

bool TunnelConfig::fullTunnelV4() const
{
    for (const auto &p : peers)
        for (const auto &ip : p.allowedIps)
            if (!ip.v6 && ip.prefix == 0)
                return true;
    return false;
}

bool TunnelConfig::fullTunnelV6() const
{
    for (const auto &p : peers)
        for (const auto &ip : p.allowedIps)
            if (ip.v6 && ip.prefix == 0)
                return true;
    return false;
}

std::optional<IpPrefix> parseIpPrefix(const QString &text, bool prefixRequired)
{
    const qsizetype slash = text.indexOf(u'/');
    const QString addr = slash < 0 ? text : text.left(slash);
    IpPrefix out;
    const QByteArray latin = addr.toLatin1();
    // inet_pton() stops at the first NUL, so an embedded one would hide whatever follows it.
    if (addr.isEmpty() || latin.size() != addr.size() || latin.contains('\0'))
        return std::nullopt;
    // IPv4 fills the first four bytes and leaves the other twelve at zero, which lets the
    // defaulted operator== compare whole arrays.
    if (inet_pton(AF_INET, latin.constData(), out.bytes.data()) == 1) {
        out.v6 = false;
    } else if (inet_pton(AF_INET6, latin.constData(), out.bytes.data()) == 1) {
        out.v6 = true;
    } else {
        return std::nullopt;
    }
    const int maxPrefix = out.v6 ? 128 : 32;
    if (slash < 0) {
        if (prefixRequired)
            return std::nullopt;
        out.prefix = maxPrefix;
    } else {
        // The range depends on the family: "/33" fails for IPv4 but passes for IPv6. An empty
        // length or a second slash fails the digit test.
        const auto p = parseBoundedInt(text.mid(slash + 1), 0, maxPrefix);
        if (!p)
            return std::nullopt;
        out.prefix = *p;
    }
    return out;
}

bool isValidInterfaceName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_=+.-]{1,15}$"));
    // The pattern allows dots, so it would match "." and ".." too; they have to be excluded by
    // name.
    return re.match(name).hasMatch() && name != u"." && name != u"..";
}

TunnelConfig parseTunnelConfig(const QString &text)
{
    TunnelConfig cfg;
    // Section and peers move together: Peer is set only after a draft was appended, so
    // peers.last() is valid whenever that section is current.
    Section section = Section::None;
    int interfaceLine = 0;
    QStringList interfaceSeen;
    QList<PeerDraft> peers;

    static const QStringList hookKeys = {QStringLiteral("PreUp"), QStringLiteral("PostUp"), QStringLiteral("PreDown"), QStringLiteral("PostDown"),
                                         QStringLiteral("SaveConfig"), QStringLiteral("Table"), QStringLiteral("FwMark")};
    static const QStringList interfaceKeys = {QStringLiteral("PrivateKey"), QStringLiteral("Address"), QStringLiteral("DNS"), QStringLiteral("MTU"),
                                              QStringLiteral("ListenPort")};
    static const QStringList peerKeys = {QStringLiteral("PublicKey"), QStringLiteral("PresharedKey"), QStringLiteral("Endpoint"),
                                         QStringLiteral("AllowedIPs"), QStringLiteral("PersistentKeepalive")};
    // Repeats of these keys add to the list already read. Other keys may occur once per section,
    // since a second value would replace the first.
    static const QStringList repeatable = {QStringLiteral("Address"), QStringLiteral("DNS"), QStringLiteral("AllowedIPs")};
    // Only names that cannot be a secret are echoed back in messages.
    static const QRegularExpression safeName(QStringLiteral("^[A-Za-z]{1,24}$"));

    qsizetype allowedIpCount = 0;
    const QStringList lines = text.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        QString line = lines.at(i);
        const qsizetype hash = line.indexOf(u'#');
        // A comment may follow a value on the same line; base64 has no hash sign, so no valid key
        // is cut short.
        if (hash >= 0)
            line.truncate(hash);
        // Also strips the carriage return of CRLF text, which the control character check below
        // would otherwise refuse.
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // A NUL or line break inside a value would reach wireguard-go's
        // line-based control protocol, or cut a value short in C calls.
        for (QChar c : std::as_const(line))
            if (c != u'\t' && (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format))
                fail(lineNo, QStringLiteral("control characters are not accepted"));

        if (line.startsWith(u'[')) {
            if (line.compare(u"[Interface]", Qt::CaseInsensitive) == 0) {
                // A second [Interface] is refused, but a [Peer] section may come before the first
                // one.
                if (interfaceLine != 0)
                    fail(lineNo, QStringLiteral("a second [Interface] section (the first is at line %1)").arg(interfaceLine));
                interfaceLine = lineNo;
                section = Section::Interface;
            } else if (line.compare(u"[Peer]", Qt::CaseInsensitive) == 0) {
                peers.append(PeerDraft{lineNo, {}, false, false, {}});
                if (peers.size() > kMaxPeers)
                    fail(lineNo, QStringLiteral("more than %1 peers").arg(kMaxPeers));
                section = Section::Peer;
            } else {
                fail(lineNo, QStringLiteral("unknown section (only [Interface] and [Peer] are accepted)"));
            }
            continue;
        }

        // The first equals sign is the separator, so the padding at the end of a base64 key stays
        // in the value.
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            fail(lineNo, QStringLiteral("expected a key, an equals sign and a value"));
        const QString rawKey = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        const QString shownKey = safeName.match(rawKey).hasMatch() ? rawKey : QStringLiteral("(unreadable key)");

        // Comes before the section and unknown-key checks, so these keys get their specific
        // message wherever they appear.
        for (const QString &hook : hookKeys)
            if (rawKey.compare(hook, Qt::CaseInsensitive) == 0)
                fail(lineNo, QStringLiteral("%1 is not accepted: the helper never runs hooks or changes routing settings on request").arg(hook));

        if (section == Section::None)
            fail(lineNo, QStringLiteral("%1 appears before any [Interface] or [Peer] section").arg(shownKey));

        const QStringList &known = section == Section::Interface ? interfaceKeys : peerKeys;
        QString key;
        for (const QString &k : known)
            if (rawKey.compare(k, Qt::CaseInsensitive) == 0)
                key = k;
        if (key.isEmpty())
            fail(lineNo, QStringLiteral("unknown key %1 in [%2]")
                             .arg(shownKey, section == Section::Interface ? QStringLiteral("Interface") : QStringLiteral("Peer")));
        if (value.isEmpty())
            fail(lineNo, QStringLiteral("%1 has no value").arg(key));

        // A reference, so the key recorded below lands in the list of the current section or peer.
        QStringList &seen = section == Section::Interface ? interfaceSeen : peers.last().seen;
        if (!repeatable.contains(key) && seen.contains(key))
            fail(lineNo, QStringLiteral("%1 is given twice").arg(key));
        seen << key;

        if (section == Section::Interface) {
            if (key == u"PrivateKey") {
                const auto k = parseKey(value);
                if (!k)
                    fail(lineNo, QStringLiteral("PrivateKey is not a valid key (32 bytes in base64 expected)"));
                cfg.privateKey = *k;
            } else if (key == u"Address") {
                for (const QString &item : splitList(lineNo, key, value)) {
                    const auto ip = parseIpPrefix(item);
                    if (!ip)
                        fail(lineNo, QStringLiteral("Address has an entry that is not a valid IP address with prefix length"));
                    cfg.addresses << *ip;
                    if (cfg.addresses.size() > kMaxAddresses)
                        fail(lineNo, QStringLiteral("more than %1 addresses").arg(kMaxAddresses));
                }
            } else if (key == u"DNS") {
                for (const QString &item : splitList(lineNo, key, value)) {
                    const auto ip = parseIpPrefix(item);
                    // Servers and search domains share one limit. The test runs before the append,
                    // so >= lets 32 entries in and stops at the 33rd.
                    if (cfg.dnsServers.size() + cfg.dnsSearch.size() >= kMaxDnsEntries)
                        fail(lineNo, QStringLiteral("more than %1 DNS entries").arg(kMaxDnsEntries));
                    if (ip && !item.contains(u'/'))
                        cfg.dnsServers << ip->addressString();
                    else if (isValidHostName(item))
                        cfg.dnsSearch << item;
                    else
                        fail(lineNo, QStringLiteral("DNS has an entry that is neither an IP address nor a domain name"));
                }
            } else if (key == u"MTU") {
                const auto mtu = parseBoundedInt(value, 576, 65535);
                if (!mtu)
                    fail(lineNo, QStringLiteral("MTU must be a whole number from 576 to 65535"));
                cfg.mtu = *mtu;
            } else if (key == u"ListenPort") {
                // An explicit 0 is stored and later sent, unlike an absent key, which leaves
                // listenPort empty and produces no line in the request.
                const auto port = parseBoundedInt(value, 0, 65535);
                if (!port)
                    fail(lineNo, QStringLiteral("ListenPort must be a whole number from 0 to 65535"));
                cfg.listenPort = static_cast<uint16_t>(*port);
            }
        } else {
            PeerDraft &draft = peers.last();
            if (key == u"PublicKey" || key == u"PresharedKey") {
                const auto k = parseKey(value);
                if (!k)
                    fail(lineNo, QStringLiteral("%1 is not a valid key (32 bytes in base64 expected)").arg(key));
                if (key == u"PublicKey") {
                    draft.peer.publicKey = *k;
                    draft.hasPublicKey = true;
                } else {
                    draft.peer.presharedKey = *k;
                }
            } else if (key == u"Endpoint") {
                const auto ep = parseEndpoint(value);
                if (!ep)
                    fail(lineNo, QStringLiteral("Endpoint is not host:port (an IP address or host name, then a port from 1 to 65535)"));
                draft.peer.endpoint = *ep;
                draft.hasEndpoint = true;
            } else if (key == u"AllowedIPs") {
                for (const QString &item : splitList(lineNo, key, value)) {
                    const auto ip = parseIpPrefix(item);
                    if (!ip)
                        fail(lineNo, QStringLiteral("AllowedIPs has an entry that is not a valid IP address or network"));
                    draft.peer.allowedIps << *ip;
                    // The count runs across peers and lines, so reading stops at entry 4097
                    // however the entries are spread.
                    if (++allowedIpCount > kMaxAllowedIps)
                        fail(lineNo, QStringLiteral("more than %1 AllowedIPs entries in all").arg(kMaxAllowedIps));
                }
            } else if (key == u"PersistentKeepalive") {
                // "off" and 0 end up as the same stored value, which is also the default when the
                // key is absent.
                if (value.compare(u"off", Qt::CaseInsensitive) == 0) {
                    draft.peer.persistentKeepalive = 0;
                } else {
                    const auto ka = parseBoundedInt(value, 0, 65535);
                    if (!ka)
                        fail(lineNo, QStringLiteral("PersistentKeepalive must be “off” or a whole number from 0 to 65535"));
                    draft.peer.persistentKeepalive = static_cast<uint16_t>(*ka);
                }
            }
        }
    }

    // What is missing can be known only after the last line. Errors about an incomplete section
    // point to its heading; a section that never appeared has no line to name.
    if (interfaceLine == 0)
        throw TunnelConfigError(QStringLiteral("the configuration has no [Interface] section"));
    if (cfg.privateKey.isEmpty())
        fail(interfaceLine, QStringLiteral("[Interface] has no PrivateKey"));
    if (cfg.addresses.isEmpty())
        fail(interfaceLine, QStringLiteral("[Interface] has no Address"));
    if (peers.isEmpty())
        throw TunnelConfigError(QStringLiteral("the configuration has no [Peer] section"));
    for (const PeerDraft &d : peers) {
        if (!d.hasPublicKey)
            fail(d.line, QStringLiteral("[Peer] has no PublicKey"));
        if (!d.hasEndpoint)
            fail(d.line, QStringLiteral("[Peer] has no Endpoint"));
        // The protocol identifies a peer by its public key, so a repeat would alter the earlier
        // peer instead of adding one. With 256 peers this makes at most 32640 comparisons.
        for (const PeerConfig &other : cfg.peers)
            if (other.publicKey == d.peer.publicKey)
                fail(d.line, QStringLiteral("[Peer] repeats the PublicKey of an earlier peer"));
        cfg.peers << d.peer;
    }
    return cfg;
}

QByteArray toHexKey(const QByteArray &raw)
{
    return raw.toHex();
}

QByteArray uapiSetRequest(const TunnelConfig &config, const QList<QString> &resolvedEndpoints,
                          std::optional<uint32_t> fwmark)
{
    // Order matters in this protocol: device settings come first, then each public_key line opens
    // a peer to which the following lines belong.
    QByteArray out = "set=1\n";
    out += "private_key=" + toHexKey(config.privateKey) + '\n';
    if (config.listenPort)
        out += "listen_port=" + QByteArray::number(*config.listenPort) + '\n';
    // Sent even when no mark is given: the value is then 0, which clears a mark set earlier.
    out += "fwmark=" + QByteArray::number(fwmark.value_or(0)) + '\n';
    // Peers already on the device are dropped, so the result is this configuration and not a merge
    // with the previous one.
    out += "replace_peers=true\n";
    for (qsizetype i = 0; i < config.peers.size(); ++i) {
        const PeerConfig &p = config.peers.at(i);
        out += "public_key=" + toHexKey(p.publicKey) + '\n';
        if (p.presharedKey)
            out += "preshared_key=" + toHexKey(*p.presharedKey) + '\n';
        // resolvedEndpoints must run parallel to config.peers. value(i) gives an empty string past
        // the end of the list instead of failing, so a short list shows up as an empty endpoint
        // line.
        out += "endpoint=" + resolvedEndpoints.value(i).toLatin1() + '\n';
        out += "replace_allowed_ips=true\n";
        for (const IpPrefix &ip : p.allowedIps)
            out += "allowed_ip=" + ip.networkString().toLatin1() + '\n';
    }
    // The blank line ends the request; without it the receiver would keep waiting for more lines.
    out += '\n';
    return out;
}

bool uapiHasHandshake(const QByteArray &getReply)
{
    for (const QByteArray &line : getReply.split('\n')) {
        // 24 is the length of the name with its equals sign. One peer with a nonzero time is
        // enough, and a reply without such lines gives false.
        if (line.startsWith("last_handshake_time_sec=") && line.mid(24).trimmed() != "0")
            return true;
    }
    return false;
}

std::optional<int> uapiErrno(const QByteArray &reply)
{
    for (const QByteArray &line : reply.split('\n')) {
        if (line.startsWith("errno=")) {
            bool ok = false;
            // "errno=0" returns 0, which callers can tell apart from a reply with no errno line. A
            // value that is not a number is passed over and the search goes on.
            const int v = line.mid(6).trimmed().toInt(&ok);
            if (ok)
                return v;
        }
    }
    return std::nullopt;
}

} // namespace tunneld
