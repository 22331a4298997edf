// Why the helper is being ended, as its service manager sees it, asked when SIGTERM arrives.
//
// A restart (`systemctl restart`, an upgrade's restart in postinst) and the machine shutting down
// keep the leak protection and the kept tunnel: the next helper brings the tunnel back, and
// nothing leaks meanwhile. An administrator's deliberate `systemctl stop` (the package's removal
// stops the service that way too) leaves the machine online instead: nobody would otherwise lift
// the protection until the service starts again.
//
// systemd is asked over the system bus which job it is running on the helper's own unit
// (org.freedesktop.systemd1: GetUnitByPID, then the unit's Job and that job's JobType): a job of
// type "stop" while the manager is not shutting down (its SystemState is not "stopping") is a
// deliberate stop; "restart" and its kin are restarts. During a restart the job keeps its type
// "restart" while the old process is being stopped, so the two cannot be mistaken. Anything else
// (no service manager, a SIGTERM sent by hand with no job, no answer within the bound) is
// Unknown, which keeps the protection: when in doubt, nothing leaks.
#pragma once

#include <QDBusConnection>

namespace tunneld {

enum class StopReason {
    Restart,    // a restart of the service, or the machine going down: keep, come back
    Deliberate, // a stop of the service while the machine runs on
    Unknown,    // nobody says: treated as a restart
};

// Blocks for at most timeoutMs per call (a few calls, once, at exit).
[[nodiscard]] StopReason askWhyStopping(QDBusConnection bus, int timeoutMs);

// Whether the leak protection stays in force after the helper exits. `alwaysRequireVpn` is the
// user's choice that traffic never flows outside the tunnel, even with the service stopped.
[[nodiscard]] inline bool keepProtectionAtExit(StopReason reason, bool alwaysRequireVpn)
{
    return reason != StopReason::Deliberate || alwaysRequireVpn;
}

[[nodiscard]] const char *toString(StopReason reason);

} // namespace tunneld
