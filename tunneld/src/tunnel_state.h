// The tunnel's one state, as every client shows it: the stage, whether the leak protection is in
// force and for what, why (when a user needs to know) and what lifts a block.
//
// The helper publishes it in every `stage` reply, as a `state` event on every change, and in a
// small world-readable marker file that outlives the helper (see StateMarker), so that a client
// can tell "traffic is held while the service is not running" from "the service is not running"
// without asking anyone. decideTunnelState() is the one place that turns what the helper knows
// into that state; it is pure so its decisions can be checked without root.
//
// The rule it keeps above all: `protection` says what the kernel has. It is never "blocked"
// while no table of the helper's is in force, and a block always names what lifts it.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tunneld {

enum class Protection {
    Off,     // no table of ours: traffic flows as the machine routes it
    Tunnel,  // the table guards a tunnel that is up or coming up
    Blocked, // the table holds traffic and no tunnel carries it
};

// Why the protection is what it is, when a user needs to know. Codes of the protocol.
namespace state_reason {
inline constexpr auto tunnelFailed = "tunnel_failed"; // a tunnel ended without a stop
inline constexpr auto noHandshake = "no_handshake";   // never reached its server in the bound
inline constexpr auto keptTunnelFailed =
    "kept_tunnel_failed";                               // left by an earlier run, not brought back
inline constexpr auto helperStopped = "helper_stopped"; // the helper exited and kept it
inline constexpr auto helperExited = "helper_exited";   // the helper died and left it
inline constexpr auto alwaysRequire =
    "always_require"; // the owner wants no traffic without a tunnel
} // namespace state_reason

// What lifts a block. Codes of the protocol.
namespace state_lift {
inline constexpr auto connect = "connect";
inline constexpr auto disconnect = "disconnect";
inline constexpr auto startService = "start_service";
inline constexpr auto disableAlwaysRequire = "disable_always_require";
} // namespace state_lift

struct TunnelStateOwner {
    uint uid = 0;
    QString name;
    bool operator==(const TunnelStateOwner &) const = default;
};

struct TunnelState {
    std::optional<QString> stage;
    Protection protection = Protection::Off;
    QString reason;  // a state_reason code, empty when none
    QString message; // English, for logs and the CLI; empty with no reason
    QStringList lift;
    std::optional<TunnelStateOwner> owner;

    bool operator==(const TunnelState &) const = default;

    // The protocol's fields: stage, protection, reason, message, lift and, when known, owner.
    [[nodiscard]] QJsonObject toJson() const;
};

[[nodiscard]] QString protectionCode(Protection protection);

// What the helper knows at one moment, from its tunnel manager and its own record of why the
// last tunnel ended.
struct TunnelFacts {
    std::optional<QString> stage;
    // The table `inet merlon` is in force in the helper's network namespace.
    bool tableInForce = false;
    // A tunnel runs or is being set up (prepare, connecting, connected, reconnect).
    bool tunnelRunning = false;
    // The tunnel has been connecting for longer than the handshake bound.
    bool handshakeLate = false;
    // The helper is on its way out (SIGTERM, a broken socket): what it leaves in force stays
    // after it.
    bool helperStopping = false;
    // "Always require the VPN" is on: with no tunnel up, its blocking table holds traffic.
    bool alwaysRequire = false;
    // Why no tunnel runs although one was asked for (a state_reason code and the reason's
    // text): set when a tunnel fails or a kept one cannot be brought back, cleared by a start
    // or a stop.
    QString cause;
    QString causeText;
    std::optional<TunnelStateOwner> owner;
};

[[nodiscard]] TunnelState decideTunnelState(const TunnelFacts &facts);

// The marker's text: the state plus `"helper":"running"|"stopped"` and the helper's pid, one
// JSON object and a newline.
[[nodiscard]] QByteArray markerText(const TunnelState &state, bool helperRunning, qint64 pid);

} // namespace tunneld
