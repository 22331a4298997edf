// The tunnel's DNS through NetworkManager, on a machine where NetworkManager writes
// /etc/resolv.conf itself (a default desktop without systemd-resolved or resolvconf).
//
// NetworkManager rewrites that file on every DHCP renewal or roam, by rename, from the
// connections it manages; our tunnel is not one of them. Rather than fight it over the file,
// the tunnel's resolvers are handed to NetworkManager as its global DNS configuration
// (org.freedesktop.NetworkManager.GlobalDnsConfiguration: "searches" and the "*" domain's
// "servers"), which NetworkManager puts in force over every connection's own DNS and writes
// into the file itself each time it rewrites it. Per-device DNS would need NetworkManager to
// manage the tunnel's interface, which it must not (the helper owns the link), and a
// connection's DNS only ranks among the others. The helper never writes the file in this mode,
// so the service's read-only /etc does not matter.
//
// What the global configuration held before is read first and recorded (through the
// recorder, into the state store) before ours replaces it; revert and a later helper's
// forget put exactly that back (nothing, or someone's own global configuration), unless
// someone has changed the global configuration since, which then stays theirs.
//
// NetworkManager refuses the change when its configuration files set a global DNS already,
// or to a caller polkit does not allow; the error says so and the caller falls back to the
// next backend. Every call is asynchronous and bounded by timeoutMs, and never starts
// NetworkManager through bus activation.
#pragma once

#include "dns_backend.h"

#include <QDBusConnection>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>

namespace tunneld {

// What NetworkManager's DNS manager says about this machine.
struct NetworkManagerDns {
    bool running = false; // owns its name on the bus and answered
    QString mode;         // "default", "dnsmasq", "systemd-resolved", "none", ...
    QString rcManager;    // "symlink", "file", "resolvconf", "unmanaged", ...
    // It writes resolv.conf (or has it written) from what it knows, global DNS included.
    [[nodiscard]] bool managesResolvConf() const
    {
        return running && mode != u"none" && rcManager != u"unmanaged";
    }
    // The file names the servers themselves (not a local cache of NetworkManager's).
    [[nodiscard]] bool writesServers() const { return managesResolvConf() && mode == u"default"; }
};

// Asks NetworkManager on `bus` how it handles DNS; `done` runs once, from the event loop, with
// running false when nothing answers within timeoutMs.
void probeNetworkManager(QDBusConnection bus, int timeoutMs, QObject *context,
                         std::function<void(const NetworkManagerDns &)> done);

// True when the resolver file's text names only `servers` (and at least one).
[[nodiscard]] bool resolverFileNamesOnly(const QByteArray &text, const QStringList &servers);

class NetworkManagerBackend : public DnsBackend {
public:
    // Called with the state record to keep before NetworkManager's configuration is changed.
    using Recorder = std::function<void(const QJsonObject &record)>;

    NetworkManagerBackend(QDBusConnection bus, int timeoutMs);
    ~NetworkManagerBackend() override;
    [[nodiscard]] QString name() const override { return QStringLiteral("NetworkManager"); }
    void setRecorder(Recorder recorder) { m_recorder = std::move(recorder); }
    // Calls wait for their answer (bounded) before returning: for a helper undoing an earlier
    // run's work before it serves anyone.
    void setBlocking(bool blocking) { m_blocking = blocking; }
    // The record of an earlier tunnel whose configuration could not be taken back (NetworkManager
    // was gone or silent at its stop, or at the recovery after a crash). While the servers it names
    // are still the ones in force, what it calls the original is the original: the next apply
    // records that one, never the earlier tunnel's own servers.
    void setEarlierRecord(const QJsonObject &record) { m_earlier = record; }
    // An apply that failed for want of an answer (NetworkManager silent past the time-out) may
    // still be carried out by NetworkManager later, and could not be undone meanwhile: its record
    // stays applied, and revert() (or a later helper, from appliedRecord()) undoes it.
    [[nodiscard]] bool mayHaveApplied() const { return !m_applied->isEmpty(); }
    [[nodiscard]] QJsonObject appliedRecord() const { return *m_applied; }

    void apply(const DnsSettings &settings, DnsDone done) override;
    void revert(DnsDone done) override;
    void forget(const QString &interfaceName, DnsDone done) override;
    // Undoes what a record of an earlier run says was applied.
    void forgetRecord(const QJsonObject &record, DnsDone done);
    // Has NetworkManager write resolv.conf anew (after someone else replaced it).
    void rewriteResolvConf(DnsDone done);

    // The record's "backend" name.
    static constexpr auto kRecordName = "networkmanager";

private:
    void call(const QDBusMessage &message, std::function<void(const QDBusMessage &reply)> then);

    QDBusConnection m_bus;
    int m_timeoutMs;
    bool m_blocking = false;
    Recorder m_recorder;
    QJsonObject m_earlier;
    // The record of what is in force (empty when nothing is), shared with the calls under way.
    std::shared_ptr<QJsonObject> m_applied = std::make_shared<QJsonObject>();
    std::shared_ptr<bool> m_stopped = std::make_shared<bool>(false);
    std::shared_ptr<void> m_steps; // the calls in order (see the source)
};

} // namespace tunneld
