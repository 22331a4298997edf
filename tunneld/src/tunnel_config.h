// The WireGuard configuration text as the tunnel helper accepts it.
//
// parseTunnelConfig() is a pure function: it reads the text of a wg-quick style
// configuration and either returns a fully validated TunnelConfig or throws
// TunnelConfigError whose message names the offending line. Only the keys the
// helper knows how to apply are accepted; hook keys (PreUp, PostUp, ...) and any
// other key are refused, because the text comes from the network and the helper
// runs as root.
//
// Error messages never contain a value from the text (a private or preshared key
// could be sitting on any line): only line numbers, key names and fixed words.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tunneld {

class TunnelConfigError : public std::runtime_error {
public:
    explicit TunnelConfigError(const QString &message)
        : std::runtime_error(message.toStdString()) {}
    [[nodiscard]] QString message() const { return QString::fromStdString(what()); }
};

// An IPv4 or IPv6 address with a prefix length. `bytes` holds 4 or 16 bytes in
// network order.
struct IpPrefix {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;

    // Address as written, e.g. "10.66.0.2/32" (host bits kept).
    [[nodiscard]] QString toString() const;
    // Network form with the host bits cleared, e.g. "10.66.0.0/24".
    [[nodiscard]] QString networkString() const;
    [[nodiscard]] QString addressString() const;
    bool operator==(const IpPrefix &) const = default;
};

struct Endpoint {
    // Written "host:port", "[IPv6]:port" or, as configuration files write
    // IPv6, "IPv6:port" (split at the last colon, as the WireGuard tools do).
    QString host;          // IP literal (without brackets) or a host name
    bool hostIsIp = false; // true when host is an IPv4/IPv6 literal
    bool hostIsV6 = false;
    uint16_t port = 0;
    // "1.2.3.4:51820" or "[fd00::1]:51820" when hostIsIp.
    [[nodiscard]] QString toString() const;
};

struct PeerConfig {
    QByteArray publicKey;                   // 32 raw bytes
    std::optional<QByteArray> presharedKey; // 32 raw bytes
    Endpoint endpoint;
    QList<IpPrefix> allowedIps;
    uint16_t persistentKeepalive = 0; // seconds; 0 means off
};

struct TunnelConfig {
    QByteArray privateKey; // 32 raw bytes; never log
    QList<IpPrefix> addresses;
    QList<QString> dnsServers; // IP literals
    QList<QString> dnsSearch;  // search domains
    std::optional<int> mtu;
    std::optional<uint16_t> listenPort;
    QList<PeerConfig> peers;

    // True when some peer routes everything of that family (prefix 0).
    [[nodiscard]] bool fullTunnelV4() const;
    [[nodiscard]] bool fullTunnelV6() const;
};

// Bounds on what one configuration may ask for: generous for real use, small
// enough that no client can make the helper spend long on a start.
inline constexpr int kMaxPeers = 256;
inline constexpr int kMaxAllowedIps = 4096; // over all peers; each becomes a route
inline constexpr int kMaxAddresses = 64;
inline constexpr int kMaxDnsEntries = 32;

// Throws TunnelConfigError on the first problem found. Refuses control
// characters anywhere in a key or value.
[[nodiscard]] TunnelConfig parseTunnelConfig(const QString &text);

// Parses "a.b.c.d", "a.b.c.d/len", "x::y" or "x::y/len" strictly. Returns nothing
// on any syntax error. Without a prefix the host prefix (32 or 128) is used.
[[nodiscard]] std::optional<IpPrefix> parseIpPrefix(const QString &text, bool prefixRequired = false);

// Checks an interface name the way the kernel does (1-15 bytes, no '/', no
// white space, not "." or ".."), restricted to [A-Za-z0-9_=+.-].
[[nodiscard]] bool isValidInterfaceName(const QString &name);

// The UAPI "set" request for the device: private key, listen port, fwmark (when
// given), and every peer with its keys, endpoint and allowed IPs. Persistent
// keepalive is left out: the helper sets it once the routes are in place.
// `resolvedEndpoints` gives one "ip:port" endpoint per peer (host names already
// resolved). Contains the private key: never log it.
[[nodiscard]] QByteArray uapiSetRequest(const TunnelConfig &config,
                                        const QList<QString> &resolvedEndpoints,
                                        std::optional<uint32_t> fwmark);

// Lower-case hex of raw key bytes, as UAPI expects.
[[nodiscard]] QByteArray toHexKey(const QByteArray &raw);

// Reads the replies of a UAPI "get" request: true when any peer has
// last_handshake_time_sec different from 0.
[[nodiscard]] bool uapiHasHandshake(const QByteArray &getReply);

// The errno value of a UAPI reply ("errno=N" line), or nothing if absent.
[[nodiscard]] std::optional<int> uapiErrno(const QByteArray &reply);

} // namespace tunneld
