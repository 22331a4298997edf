// The machine-wide choices about traffic outside the tunnel, made by a member
// of the helper's group and kept by the helper itself, so that they hold at
// boot before anyone signs in, while no app runs and after an upgrade:
//
//  - allowLan: the local network (private and link-local ranges, the
//    multicast local discovery needs) stays reachable beside a full tunnel;
//  - alwaysRequire: traffic is blocked whenever no tunnel is up, except the
//    hosts signing in and registering the device need (pinned to the
//    addresses they had when the setting was applied) and DHCP/ND on the link;
//  - connectAtStartup: the tunnel kept from the last session comes back at
//    boot (also with alwaysRequire), and the app connects when it starts.
//
// Kept in `settings.json` (0600, root's) in the helper's state folder, written
// atomically and flushed; read back with the same distrust as every file there
// (no symlink, regular, root's, closed to others, bounded). A file that is not
// usable is reported and the defaults (all off) apply. A purge of the package
// removes the folder and with it the choices.
#pragma once

#include "firewall.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>

namespace tunneld {

// A host that stays reachable while "always require" blocks: a name or an
// address, and the TCP port the app talks to it on.
struct AllowedHost {
    QString host;
    uint16_t port = 443;

    [[nodiscard]] QString toString() const;
    bool operator==(const AllowedHost &) const = default;
};

// An address a host had when the setting was applied.
struct PinnedAddress {
    QHostAddress address;
    uint16_t port = 0;

    [[nodiscard]] QString toString() const;
    bool operator==(const PinnedAddress &) const = default;
};

struct HelperSettings {
    // Bounds on what a client may ask the helper to keep.
    static constexpr int kMaxHosts = 8;
    static constexpr int kMaxAddressesPerHost = 8;

    bool allowLan = false;
    bool alwaysRequire = false;
    bool connectAtStartup = false;
    QList<AllowedHost> hosts;    // as the client passed them
    QList<PinnedAddress> pinned; // what they resolved to
    // The same addresses by host (keyed by AllowedHost::toString()): the app connects to them
    // while the blocking table holds, as it cannot look the names up then.
    QMap<QString, QList<PinnedAddress>> pinnedHosts;

    [[nodiscard]] QJsonObject toJson() const;
    // What a `settings` reply shows (the same fields as stored).
    [[nodiscard]] static std::variant<HelperSettings, QString> fromJson(const QJsonObject &json);
    bool operator==(const HelperSettings &) const = default;
};

// One entry of `always_require_hosts` as a client sends it: "name", "name:port",
// "1.2.3.4", "1.2.3.4:port", "[v6]:port" or a bare IPv6 address. Nothing else is
// taken (no scheme, no path, no spaces), and a name follows DNS's syntax.
[[nodiscard]] std::optional<AllowedHost> parseAllowedHost(const QString &text);

// What the leak protection makes of the settings.
[[nodiscard]] TrafficPolicy trafficPolicyOf(const HelperSettings &settings);

class SettingsStore {
public:
    static constexpr qint64 kMaxBytes = 64 * 1024;

    // `stateDir` must be the StateStore's folder, already checked and locked.
    explicit SettingsStore(QString stateDir);

    // The kept settings, or the defaults when none are kept. A file the helper
    // would not have written is not used: the defaults apply and `problem`
    // says why.
    [[nodiscard]] HelperSettings load(QString *problem = nullptr) const;
    // Throws SystemError.
    void save(const HelperSettings &settings);

    [[nodiscard]] QString path() const;

private:
    QString m_dir;
};

} // namespace tunneld
