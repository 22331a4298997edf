// Where the tunnel's DNS servers go on a machine: one backend per way the
// machine runs its resolver, behind this small interface, picked at start by
// what the machine actually uses (chooseDnsBackend):
//   - systemd-resolved, when /etc/resolv.conf points at its stub: the servers
//     go on the tunnel's link, with "~." so every name is asked there and the
//     link as the default DNS route (resolved_backend);
//   - NetworkManager, when it writes /etc/resolv.conf itself: the servers become its
//     global DNS configuration, which it writes into every version of the file
//     (networkmanager_backend; asked over D-Bus, so picked by the tunnel manager
//     once NetworkManager has answered);
//   - resolvconf, when installed: a record of the tunnel's own (resolvconf_backend);
//   - otherwise /etc/resolv.conf itself is rewritten (the tunnel manager's
//     resolver file, with the original saved in the state store first).
//
// A backend runs its programs through a CommandRunner, so what it would call
// can be checked without a resolver daemon, and so the helper runs them from a
// CommandQueue without holding up its event loop: apply(), revert() and
// forget() return at once and report through `done`, with an empty text on
// success or what failed. An apply that fails half-way undoes what it had
// done before reporting. revert() also stops an apply under way (its next
// step is never run) and is safe to call more than once. A backend may be
// destroyed with its programs still queued: they run and report all the same.
// The caller records what it is about to apply (systemDnsRecord) before
// calling apply(), so a helper started after a crash can undo it
// (undoSystemDns).
#pragma once

#include "async_command.h"
#include "system_tools.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tunneld {

struct DnsSettings {
    QString interfaceName; // the tunnel's interface
    QStringList servers;   // IP literals
    QStringList searchDomains;
};

// Paths of what the choice looks at; the defaults are the standard places.
struct DnsTools {
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    QString resolvectl = QStringLiteral("/usr/bin/resolvectl");
    QString resolvconf = QStringLiteral("/usr/sbin/resolvconf");
    int busTimeoutMs = 5000; // each call to NetworkManager
};

// Empty on success, else an English message for the client.
using DnsDone = std::function<void(const QString &error)>;

class DnsBackend {
public:
    virtual ~DnsBackend() = default;
    [[nodiscard]] virtual QString name() const = 0;
    virtual void apply(const DnsSettings &settings, DnsDone done) = 0;
    // Undoes the last apply(), also one still under way; nothing when there was none.
    virtual void revert(DnsDone done) = 0;
    // Undoes what an earlier run applied for that interface.
    virtual void forget(const QString &interfaceName, DnsDone done) = 0;
};

enum class DnsBackendKind { Resolved, Resolvconf, File };

// systemd-resolved when tools.resolvConf is (a link to) resolved's stub file or
// names its stub address 127.0.0.53, and resolvectl is there; else resolvconf
// when it is there; else the file itself.
[[nodiscard]] DnsBackendKind chooseDnsBackend(const DnsTools &tools);

// The backend for resolved or resolvconf; nothing for File, which the tunnel
// manager handles with its on-disk copy of the original.
[[nodiscard]] std::unique_ptr<DnsBackend> makeDnsBackend(DnsBackendKind kind, const DnsTools &tools,
                                                         CommandRunner runner);

// Applies the settings with the backend of that kind (not File) and returns
// it for the later revert; `done` tells how the apply went.
[[nodiscard]] std::unique_ptr<DnsBackend> applySystemDns(DnsBackendKind kind, const DnsTools &tools,
                                                         const DnsSettings &settings, CommandRunner runner,
                                                         DnsDone done);
// Reverts and drops the backend; a failure is logged (teardown goes on
// whatever happens here), then `done` runs (when given).
void revertSystemDns(std::unique_ptr<DnsBackend> &backend, std::function<void()> done = {});

// The state record of DNS applied through `kind` for an interface, and its
// undoing by a later helper. undoSystemDns() gives `done` a line for the log,
// or nothing when the record names nothing it knows or the undo failed.
[[nodiscard]] QJsonObject systemDnsRecord(DnsBackendKind kind, const QString &interfaceName);
void undoSystemDns(const QJsonObject &record, const DnsTools &tools, CommandRunner runner,
                   std::function<void(const QString &line)> done);

} // namespace tunneld
