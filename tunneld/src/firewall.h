// Leak protection: one nftables table of the helper's own ("inet merlon") that
// keeps traffic from leaving outside the tunnel.
//
// buildRuleset() is pure: it turns a FirewallPlan into nftables' own ruleset
// text. That text replaces the whole table in one transaction, so there is
// never a moment without protection when the plan changes. Firewall hands it
// to libnftables in the helper's own process (NftablesSession: no `nft`
// program runs), reads the table back to check the change took, and removes
// the table. The library runs on a thread of the Firewall's own, one call
// after another, so the event loop never waits for it while a tunnel comes up;
// a removal cancels a change under way first, so it always has the last word.
// The library is loaded for a change and unloaded half a second after the
// last one.
//
// The table lives in the kernel, not in this process: it stays after the
// helper dies (kill -9, crash), and a helper started later finds it and leaves
// it in place (adopted) until a client starts or stops a tunnel. Rules match the
// tunnel by interface name, never by index, so they keep holding while the
// interface is gone and again once a new one of that name is up.
//
// Firewall never touches any other table.
#pragma once

#include "nftables_session.h"
#include "tunnel_config.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tunneld {

struct FirewallPlan {
    struct Endpoint {
        QHostAddress address;
        uint16_t port = 0;
    };

    QString tunnelInterface;
    // Full tunnel: everything outside the tunnel is blocked except what the
    // tunnel itself needs. Otherwise (split tunnel) only DNS and the guarded
    // networks are held to the tunnel and the rest flows as usual.
    bool full = false;
    // The mark WireGuard puts on its own UDP packets: the one way out to the
    // endpoint, and what tells them apart from anything else sent there (a
    // server on port 53 is not a DNS query).
    std::optional<uint32_t> fwmark;
    QList<Endpoint> endpoints;
    // The tunnel's DNS servers. When any is given, DNS (UDP and TCP port 53)
    // may go to these and nowhere else.
    QList<QHostAddress> resolvers;
    // Split tunnel: networks that may be reached only through the tunnel.
    QList<IpPrefix> guarded;
    // Full plans: the local network (private and link-local ranges, the
    // multicast of local discovery) stays reachable outside the tunnel. DNS
    // never does: it goes through the tunnel or is refused.
    bool allowLan = false;
    // Hosts reachable over TCP outside any tunnel (what signing in and
    // registering the device need while traffic is blocked for want of one).
    QList<Endpoint> pinnedHosts;

    // True when the plan protects anything at all (a split tunnel without DNS
    // servers and without networks needs no table).
    [[nodiscard]] bool needsTable() const { return full || !resolvers.isEmpty() || !guarded.isEmpty(); }
};

// What the machine's owner chose about traffic outside the tunnel (see
// helper_settings.h), as the leak protection applies it.
struct TrafficPolicy {
    bool allowLan = false;
    // Block whenever no tunnel is up, except these hosts (TCP) and the link's needs.
    bool alwaysRequire = false;
    QList<FirewallPlan::Endpoint> pinnedHosts;
};

// The plan for a tunnel: full when some peer routes a whole address family
// (then both families are held, so IPv6 cannot leak beside an IPv4-only tunnel).
// `endpoints` are the peers' endpoints already resolved, as "1.2.3.4:51820" or
// "[2001:db8::1]:51820".
[[nodiscard]] FirewallPlan firewallPlanFor(const TunnelConfig &config, const QString &interfaceName,
                                           const QStringList &endpoints, std::optional<uint32_t> fwmark);

// The plan that blocks everything while no tunnel is up (the "always require
// the VPN" choice): no tunnel interface, only the link's own needs, the pinned
// hosts and, when allowed, the local network.
[[nodiscard]] FirewallPlan blockingPlan(bool allowLan, const QList<FirewallPlan::Endpoint> &pinnedHosts);

// The ruleset text (as `nft -f` reads it) that replaces the table with the one the plan describes.
// `tag` goes into the table's comment so a read-back can tell this version apart.
[[nodiscard]] QString buildRuleset(const FirewallPlan &plan, const QString &tag);

// The ruleset text that removes the table (and succeeds when there is none).
[[nodiscard]] QString removalRuleset();

// Drops networks covered by another one in the list and exact repeats (nft
// refuses overlapping elements in one set).
[[nodiscard]] QList<IpPrefix> withoutCoveredNetworks(const QList<IpPrefix> &networks);

class SerialWorker;

class Firewall {
public:
    static constexpr const char *kFamily = "inet";
    static constexpr const char *kTable = "merlon";

    // `library`: libnftables as the dynamic loader finds it (tests give a path).
    explicit Firewall(QString library = QString::fromLatin1(NftablesSession::kLibrary),
                      int timeoutMs = 10000);
    ~Firewall();
    Firewall(const Firewall &) = delete;
    Firewall &operator=(const Firewall &) = delete;

    [[nodiscard]] QString library() const { return m_library; }
    // True when libnftables can be loaded.
    [[nodiscard]] bool available() const;
    // True when the table exists in this network namespace.
    [[nodiscard]] bool present() const;

    // Puts the plan in force (replacing any earlier table atomically) or, for a
    // plan that needs no table, removes it, and returns at once. `done` gets an
    // empty text once it is in force, else why not: nftables refused the text,
    // the table read back is not the one written, the library did not finish in
    // time, or libnftables cannot be loaded for a full tunnel (a split tunnel
    // then goes on unguarded, with a warning: it never promised to hold
    // everything). `done` runs on the calling thread's loop, and never when
    // remove() or the Firewall's end comes first.
    void apply(const FirewallPlan &plan, std::function<void(const QString &error)> done);
    // Cancels a change under way, then removes the table (waiting for the
    // library, at most 5 s); does nothing when there is none. Throws SystemError
    // when nftables fails or does not finish in time.
    void remove();
    // Cancels a change under way, then puts the plan in force and waits for
    // nft (at most 5 s), for the moment the helper exits and no loop runs any
    // more. Throws SystemError when nft fails or is missing.
    void applyNow(const FirewallPlan &plan);

private:
    struct Loaded;
    static void unloadLater(const std::shared_ptr<QObject> &loop, const std::weak_ptr<SerialWorker> &worker,
                            const std::shared_ptr<Loaded> &loaded, quint64 uses);

    QString m_library;
    int m_timeoutMs;
    int m_applied = 0;
    // Bumped by remove(): an outcome of an earlier change is no longer told.
    std::shared_ptr<std::atomic<int>> m_epoch;
    // Outcomes are handed back to the loop through this object, which a job under way
    // keeps alive; once the Firewall is gone (m_alive false) they are dropped.
    std::shared_ptr<QObject> m_loop;
    std::shared_ptr<bool> m_alive;
    std::shared_ptr<Loaded> m_loaded; // the library while in use, on the worker only
    std::shared_ptr<SerialWorker> m_worker;
};

} // namespace tunneld
